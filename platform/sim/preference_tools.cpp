/*
 * Simulates the defaults, killall/pkill and settings-activation tools against real preference
 * files, so the program's commands run without a live desktop. The defaults handler maps a domain
 * to a property-list path, reads it into a Dictionary, builds typed or old-style values from the
 * remaining arguments, and writes the file back in its earlier text or binary form. The killall
 * and activation handlers signal nothing; they only append names to a restart log. That log is
 * kept per home directory under a mutex, and restartedProcesses and clearRestartedProcesses read
 * and reset it. registerPreferenceTools binds each tool name to its handler on a CommandRunner.
 */
#include "hv/sim/preference_tools.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>

#include "hv/files.h"
#include "hv/openstep_plist.h"
#include "hv/paths.h"
#include "hv/sim/launch_agents.h"
#include "hv/strings.h"
#include "hv/user_defaults.h"

namespace hv::sim {

namespace {

// Upper bound on bytes read from one preference file. It is used both when loading a domain and
// when sniffing its format before a write.
constexpr uint64_t kMaxPreferenceFile = 16 * 1024 * 1024;

// Every handler returns through this helper: an exit status plus optional standard output and
// error text.
CommandResult result(int status, std::string out = {}, std::string err = {}) {
  CommandResult r;
  r.exitStatus = status;
  r.standardOutput = std::move(out);
  r.standardError = std::move(err);
  return r;
}

// Restart names are keyed by the home directory current when they were recorded, so runs that
// change Paths::home keep separate lists.
struct RestartLog {
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> byHome;
};

RestartLog& restartLog() {
  // Allocated once and never deleted, so it stays usable by code that runs during static
  // destruction.
  static auto* log = new RestartLog;
  return *log;
}

// ---- domain files

std::optional<Dictionary> readDomain(const std::string& path) {
  // A missing or non-regular file, or a failed read, yields nullopt, which callers report as a
  // domain that does not exist.
  if (!files::isRegularFile(path)) return std::nullopt;
  Result<Data> bytes = files::readFile(path, kMaxPreferenceFile);
  if (!bytes.ok()) return std::nullopt;
  Result<Value> value = Value::fromPropertyList(*bytes);
  // A file that does not parse, or whose root is not a dictionary, counts as an existing empty
  // domain, so a later write replaces its contents with only the written key.
  if (!value.ok() || !value->asDictionary()) return Dictionary{};
  return *value->asDictionary();
}

// A new file is written with mode 0600 and any missing parent directories are created; an existing
// regular file overrides these options below.
bool writeDomain(const std::string& path, const Dictionary& values) {
  files::WriteOptions options;
  options.mode = 0600;
  options.createParents = true;
  // A file keeps its mode, owner and form (text or binary), as the program's own writes keep
  // them: a value put back leaves the file as it was, byte for byte.
  bool binary = false;
  if (Result<files::FileAttributes> old = files::attributes(path, false);
      old.ok() && old->type == files::FileType::Regular) {
    // Masking with 0777 keeps only the permission bits, so mode 0100644 becomes 0644.
    options.mode = old->mode & 0777;
    options.owner = old->ownerId;
    options.group = old->groupId;
    // A binary property list starts with this magic. Any other content, including a file too large
    // or unreadable here, is written back as XML.
    static constexpr std::string_view kBinary = "bplist";
    Result<Data> bytes = files::readFile(path, kMaxPreferenceFile);
    binary = bytes.ok() && bytes->size() >= kBinary.size() &&
             std::string_view(reinterpret_cast<const char*>(bytes->data()), kBinary.size()) == kBinary;
  }
  const Value value(values);
  return (binary ? files::writeFile(path, value.toBinaryPropertyList(), options)
                 : files::writeFile(path, value.toXMLPropertyList(), options))
      .ok();
}

// ---- typed values of "defaults write"

std::optional<bool> parseBool(std::string_view text) {
  // Matching ignores case: "YES", "True" and "1" give true. Any word outside the six listed gives
  // nullopt.
  std::string t = lowered(text);
  if (t == "yes" || t == "true" || t == "1") return true;
  if (t == "no" || t == "false" || t == "0") return false;
  return std::nullopt;
}

// Converts text according to the type flag. An unknown flag, or text that does not convert in
// full, gives nullopt.
std::optional<Value> typedValue(std::string_view type, const std::string& text) {
  if (type == "-string") return Value(text);
  if (type == "-int" || type == "-integer") {
    long long n = 0;
    // from_chars must consume the whole text. "12" gives 12, but "12x", "" and "+5" fail, and an
    // out-of-range number sets ec and fails.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return Value(n);
  }
  if (type == "-float") {
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    // strtod stops at the first unusable character, so "1.5abc" is rejected. The emptiness check
    // is needed because strtod on "" also leaves end at the end of the text.
    if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
    return Value(d);
  }
  if (type == "-bool" || type == "-boolean") {
    if (auto b = parseBool(text)) return Value(*b);
    return std::nullopt;
  }
  return std::nullopt;
}

// These flags each take exactly one following value. The list lets a dictionary entry tell a typed
// value from an untyped one.
bool isTypeFlag(std::string_view arg) {
  return arg == "-string" || arg == "-int" || arg == "-integer" || arg == "-float" || arg == "-bool" ||
         arg == "-boolean";
}

// An untyped value: old-style text when it looks like one, else the text itself.
Value untypedValue(const std::string& text) {
  // Only text starting with {, (, < or " is tried as an old-style property list. If parsing fails,
  // the raw text is kept, so "(oops" is stored as a string.
  if (!text.empty() && (text[0] == '{' || text[0] == '(' || text[0] == '<' || text[0] == '"'))
    if (Result<Value> parsed = openstep::parse(text); parsed.ok()) return parsed.value();
  return Value(text);
}

// The value of a "write" after domain and key; nullopt on a malformed command line.
std::optional<Value> writeValue(const std::vector<std::string>& args, size_t at, const Dictionary* current,
                                const std::string& key) {
  // at indexes the first argument after the key. Running out of arguments there is malformed.
  if (at >= args.size()) return std::nullopt;
  const std::string& type = args[at];
  if (type == "-dict" || type == "-dict-add") {
    Dictionary dict;
    // -dict-add starts from the key's existing dictionary, if any, so entries merge and same-named
    // entries are overwritten; -dict starts empty.
    if (type == "-dict-add" && current)
      if (const Dictionary* old = current->get(key).asDictionary()) dict = *old;
    // Entries come as key/value pairs, and a typed value consumes both flag and text. For example,
    // "a -int 3 b x" gives {a = 3; b = "x"}, while a trailing key with no value fails the whole
    // command.
    for (size_t i = at + 1; i < args.size();) {
      const std::string& entryKey = args[i++];
      if (i >= args.size()) return std::nullopt;
      if (isTypeFlag(args[i])) {
        if (i + 1 >= args.size()) return std::nullopt;
        std::optional<Value> v = typedValue(args[i], args[i + 1]);
        if (!v) return std::nullopt;
        dict.set(entryKey, std::move(*v));
        i += 2;
      } else {
        dict.set(entryKey, untypedValue(args[i++]));
      }
    }
    return Value(std::move(dict));
  }
  if (type == "-array") {
    Array items;
    // Array elements are always untyped: "-array 1 (2)" stores the string "1" and an element
    // parsed from "(2)".
    for (size_t i = at + 1; i < args.size(); ++i) items.push_back(untypedValue(args[i]));
    return Value(std::move(items));
  }
  if (isTypeFlag(type)) {
    // A typed scalar needs exactly the flag and one value. Extra arguments make the command
    // malformed.
    if (at + 2 != args.size()) return std::nullopt;
    return typedValue(type, args[at + 1]);
  }
  // An unknown flag such as "-x" is malformed, but "-5" passes as an untyped value because a digit
  // follows the dash.
  if (type[0] == '-' && type.size() > 1 && !std::isdigit(static_cast<unsigned char>(type[1]))) return std::nullopt;
  if (at + 1 != args.size()) return std::nullopt;
  return untypedValue(type);
}

std::string displayDomain(const std::string& domain) {
  // The global domain's file name is shown under a label; every other domain is shown as typed.
  return domain == ".GlobalPreferences" ? "Apple Global Domain" : domain;
}

}  // namespace

// Exit status is 255 with the usage text on bad syntax, 1 on a missing domain or key or a failed
// file operation, and 0 on success.
CommandResult simulatedDefaults(const SimulatedInvocation& invocation) {
  std::vector<std::string> args = invocation.arguments;
  bool currentHost = false;
  // -currentHost is recognised only as the very first argument. It makes preferenceFilePath pick
  // the per-host file.
  if (!args.empty() && args[0] == "-currentHost") {
    currentHost = true;
    args.erase(args.begin());
  }
  if (args.empty()) return result(255, {}, "Command line interface to a user's defaults.\n");
  const std::string verb = args[0];
  if (verb != "read" && verb != "write" && verb != "delete" && verb != "remove")
    return result(255, {}, "Command line interface to a user's defaults.\n");
  if (args.size() < 2) {
    if (verb == "read") return result(1, {}, "Reading every domain is not simulated\n");
    return result(255, {}, "Command line interface to a user's defaults.\n");
  }

  const std::string& domainArg = args[1];
  const std::string path = preferenceFilePath(domainArg, currentHost);
  // An empty path means the domain name could not be mapped to a file.
  if (path.empty()) return result(1, {}, "Domain " + domainArg + " does not exist\n");
  std::optional<Dictionary> domain = readDomain(path);
  // NSGlobalDomain and .GlobalPreferences both display under the global label.
  const std::string shown = displayDomain(domainArg == "NSGlobalDomain" ? ".GlobalPreferences" : domainArg);

  if (verb == "read") {
    if (!domain) return result(1, {}, "\nDomain " + shown + " does not exist\n");
    // With no key, the whole domain is printed in old-style format.
    if (args.size() == 2) return result(0, openstep::format(Value(*domain)) + "\n");
    const Value* value = domain->find(args[2]);
    // Any argument after the key is reported as a missing domain/key pair rather than as a usage
    // error.
    if (!value || args.size() > 3)
      return result(1, {}, "\nThe domain/default pair of (" + shown + ", " + args[2] + ") does not exist\n");
    return result(0, openstep::format(*value) + "\n");
  }

  if (verb == "write") {
    // A write needs the verb, a domain, a key and at least one value argument.
    if (args.size() < 4) return result(255, {}, "Command line interface to a user's defaults.\n");
    std::optional<Value> value = writeValue(args, 3, domain ? &*domain : nullptr, args[2]);
    // The error quotes the last argument, whichever argument actually failed to parse.
    if (!value) return result(1, {}, "Could not parse: " + args.back() + ".  Try single-quoting it.\n");
    // Writing to a domain with no file creates it holding just this key.
    Dictionary updated = domain.value_or(Dictionary{});
    updated.set(args[2], std::move(*value));
    if (!writeDomain(path, updated)) return result(1, {}, "Could not write domain " + shown + "; exiting\n");
    return result(0);
  }

  // delete (and the "remove" spelling some scripts use)
  if (!domain) return result(1, {}, "Domain (" + shown + ") not found.\nDefaults have not been changed.\n");
  // Deleting with no key removes the whole domain file.
  if (args.size() == 2) {
    if (!files::remove(path).ok()) return result(1, {}, "Could not delete domain " + shown + "\n");
    return result(0);
  }
  // remove returns false when the key is absent, and that case gets the same message as a missing
  // domain.
  if (!domain->remove(args[2]))
    return result(1, {}, "Domain (" + shown + ") not found.\nDefaults have not been changed.\n");
  // As the desktop's store does, a domain left without values keeps no file: a domain that
  // had none before a run has none after it. A removal needs no space on the disk.
  if (domain->empty()) {
    if (!files::removeIfExists(path).ok()) return result(1, {}, "Could not write domain " + shown + "; exiting\n");
    return result(0);
  }
  // Any keys that remain are written back in the file's earlier form and mode.
  if (!writeDomain(path, *domain)) return result(1, {}, "Could not write domain " + shown + "; exiting\n");
  return result(0);
}

// Arguments starting with '-' are treated as options or signals and skipped. Only names in the
// fixed desktop-process list are recorded, and no process is signalled.
CommandResult simulatedKillall(const SimulatedInvocation& invocation) {
  static const std::vector<std::string> desktopProcesses = {"Dock",           "Finder",       "cfprefsd",
                                                            "SystemUIServer", "ControlStrip", "Touch Bar Agent"};
  std::vector<std::string> names;
  for (const std::string& arg : invocation.arguments)
    if (arg.empty() || arg[0] != '-') names.push_back(arg);
  // Taking the last path component lets the usage line name the tool as it was invoked, killall or
  // pkill.
  const std::string tool = lastPathComponent(invocation.program);
  if (names.empty()) return result(64, {}, "usage: " + tool + " [-signal] name\n");
  bool any = false;
  for (const std::string& name : names) {
    if (std::find(desktopProcesses.begin(), desktopProcesses.end(), name) == desktopProcesses.end()) continue;
    recordRestart(name);
    any = true;
  }
  if (any) return result(0);
  // When nothing matched, pkill exits 1 with no message, while killall also prints one.
  if (tool == "pkill") return result(1);
  return result(1, {}, "No matching processes belonging to you were found\n");
}

CommandResult simulatedActivateSettings(const SimulatedInvocation& invocation) {
  // Every call records the same name, whatever its arguments.
  recordRestart("activateSettings");
  return result(0);
}

void registerPreferenceTools(CommandRunner& runner) {
  runner.registerSimulated("defaults", simulatedDefaults);
  runner.registerSimulated("killall", simulatedKillall);
  runner.registerSimulated("pkill", simulatedKillall);
  // The activation tool is registered under both its full path and its bare name, so either
  // spelling finds it.
  runner.registerSimulated(kActivateSettingsPath, simulatedActivateSettings);
  runner.registerSimulated("activateSettings", simulatedActivateSettings);
  registerLaunchctl(runner);
}

std::vector<std::string> restartedProcesses() {
  RestartLog& log = restartLog();
  std::lock_guard lock(log.mutex);
  // operator[] inserts an empty list for a home seen for the first time; the caller gets a copy.
  return log.byHome[Paths::home()];
}

void recordRestart(std::string what) {
  RestartLog& log = restartLog();
  std::lock_guard lock(log.mutex);
  // Names are appended in call order, and duplicates are kept.
  log.byHome[Paths::home()].push_back(std::move(what));
}

void clearRestartedProcesses() {
  RestartLog& log = restartLog();
  std::lock_guard lock(log.mutex);
  // Only the current home's entries are cleared.
  log.byHome.erase(Paths::home());
}

}  // namespace hv::sim
