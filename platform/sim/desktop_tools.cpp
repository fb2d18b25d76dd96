/*
 * Simulated command-line tools registered into a CommandRunner, each returning a CommandResult
 * with exit status and output text instead of running a program. defaults reads, writes and
 * deletes keys of a UserDefaults domain, killall and pkill only check that a name is given, and a
 * fixed settings tool path always succeeds. launchctl is added through registerLaunchctl. defaults
 * first strips "-currentHost", maps the global-domain aliases and then dispatches on the verb.
 * Values for write are typed by an option such as -int or -dict.
 */
#include "hv/sim/desktop_tools.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "hv/sim/launch_agents.h"
#include "hv/user_defaults.h"

namespace hv::sim {
namespace {

constexpr const char* kActivateSettings =
    "/System/Library/PrivateFrameworks/SystemAdministration.framework/Resources/activateSettings";

// Builds the result that every simulated tool returns.
CommandResult result(int status, std::string out = {}, std::string err = {}) {
  CommandResult r;
  r.exitStatus = status;
  r.standardOutput = std::move(out);
  r.standardError = std::move(err);
  return r;
}

std::string lower(std::string text) {
  // The byte goes through unsigned char, which keeps tolower defined for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Case is ignored: "YES" gives true, and "maybe" gives nullopt.
std::optional<bool> parseBool(const std::string& text) {
  std::string t = lower(text);
  if (t == "yes" || t == "true" || t == "1") return true;
  if (t == "no" || t == "false" || t == "0") return false;
  return std::nullopt;
}

std::optional<long long> parseInteger(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // errno is reset so a range error seen below comes from this call; the end must reach the
  // terminator, so "12abc" fails, while strtoll's skipping of leading whitespace lets " 7" pass.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

std::optional<double> parseReal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // strtod also accepts forms such as "1e3" and "inf".
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0') return std::nullopt;
  return v;
}

// The value of a write: a type option and its text, or an untyped text (a string).
std::optional<Value> typedValue(const std::vector<std::string>& rest) {
  // A lone word is always stored as a string, so "5" stays text.
  if (rest.size() == 1) return Value(rest[0]);
  // -dict key value [key value ...]: a dictionary of strings.
  if (!rest.empty() && rest[0] == "-dict") {
    // Needs an odd size: ["-dict","a","1"] gives {a: "1"}, while four words would leave a key
    // without a value.
    if (rest.size() < 3 || rest.size() % 2 == 0) return std::nullopt;
    Dictionary dict;
    for (size_t i = 1; i + 1 < rest.size(); i += 2) dict.set(rest[i], Value(rest[i + 1]));
    return Value(std::move(dict));
  }
  if (rest.size() != 2) return std::nullopt;
  const std::string& type = rest[0];
  const std::string& text = rest[1];
  if (type == "-bool" || type == "-boolean") {
    if (auto b = parseBool(text)) return Value(*b);
  } else if (type == "-int" || type == "-integer") {
    if (auto i = parseInteger(text)) return Value(*i);
  } else if (type == "-float") {
    if (auto d = parseReal(text)) return Value(*d);
  } else if (type == "-string") {
    return Value(text);
  }
  // An unknown type option, or text that does not parse as its type, yields nullopt.
  return std::nullopt;
}

}  // namespace

CommandResult simulatedDefaults(const SimulatedInvocation& invocation) {
  std::vector<std::string> args = invocation.arguments;
  bool currentHost = false;
  if (!args.empty() && args[0] == "-currentHost") {
    currentHost = true;
    args.erase(args.begin());
  }
  if (args.size() < 2) return result(1, {}, "usage: defaults [-currentHost] read|write|delete <domain> [key] [value]\n");
  const std::string verb = args[0];
  std::string domain = args[1];
  // With -currentHost, "read foo" reads "ByHost.foo"; messages below still echo args[1] as the
  // caller typed it.
  if (domain == "NSGlobalDomain" || domain == "-g") domain = ".GlobalPreferences";
  if (currentHost) domain = "ByHost." + domain;
  UserDefaults prefs(domain);
  // UserDefaults marks a domain it rejects by giving it an empty path.
  if (prefs.path().empty()) return result(1, {}, "Invalid domain " + args[1] + "\n");

  if (verb == "read") {
    // Without a key, the whole domain is printed.
    if (args.size() == 2) return result(0, Value(prefs.persistentDomain()).description() + "\n");
    Value value = prefs.objectForKey(args[2]);
    if (value.isNull())
      return result(1, {}, "The domain/default pair of (" + args[1] + ", " + args[2] + ") does not exist\n");
    return result(0, value.description() + "\n");
  }
  if (verb == "write") {
    // write needs a key and at least one value word.
    if (args.size() < 4) return result(1, {}, "Command line interface to a user's defaults.\n");
    std::optional<Value> value = typedValue(std::vector<std::string>(args.begin() + 3, args.end()));
    if (!value) return result(1, {}, "Could not parse: the value does not match its type\n");
    return prefs.setObject(args[2], std::move(*value)) ? result(0) : result(1, {}, "Could not write domain\n");
  }
  if (verb == "delete" || verb == "remove") {
    // Without a key, the whole domain is removed; "remove" is taken as a synonym for "delete".
    if (args.size() == 2) return prefs.removePersistentDomain() ? result(0) : result(1, {}, "Domain not found\n");
    // A missing key is reported with the same message as read gives.
    if (prefs.objectForKey(args[2]).isNull())
      return result(1, {}, "The domain/default pair of (" + args[1] + ", " + args[2] + ") does not exist\n");
    return prefs.removeObject(args[2]) ? result(0) : result(1, {}, "Could not write domain\n");
  }
  return result(1, {}, "Unknown command " + verb + "\n");
}

CommandResult simulatedKillall(const SimulatedInvocation& invocation) {
  const std::vector<std::string>& args = invocation.arguments;
  // Any non-empty argument that does not start with '-' counts as a name: ["-9"] is a usage error,
  // while ["-9","app"] exits 0.
  bool named = std::any_of(args.begin(), args.end(), [](const std::string& a) { return !a.empty() && a[0] != '-'; });
  return named ? result(0) : result(1, {}, "usage: killall [-SIGNAL] name\n");
}

void registerDesktopTools(CommandRunner& runner) {
  registerLaunchctl(runner);
  runner.registerSimulated("defaults", simulatedDefaults);
  runner.registerSimulated("killall", simulatedKillall);
  runner.registerSimulated("pkill", simulatedKillall);
  // The settings tool exits 0 with no output, whatever its arguments.
  runner.registerSimulated(kActivateSettings, [](const SimulatedInvocation&) { return result(0); });
}

}  // namespace hv::sim
