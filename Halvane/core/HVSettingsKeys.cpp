// The settings keys: the generic typed reads over the key table (core/HVSettingsKeys.def),
// the plain accessors it generates, and the accessors written by hand for their special
// cases.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "core/HVChildProcesses.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "hv/command_runner.h"
#include "hv/event.h"
#include "hv/system_log.h"

using namespace hvsettings;
using k::RowCount;

namespace {

// Looks up the table row for a key id. `at()` throws std::out_of_range for an id outside kRows, so
// every typed read below stops with an exception instead of reading past the table.
const Row& row(int id) { return kRows.at(static_cast<size_t>(id)); }

// The strings of a list value, in order; other entries are skipped.
std::vector<std::string> stringsOf(const hv::Value& list) {
  std::vector<std::string> out;
  // A value that is not an array gives an empty vector. For example, the list ["a", 3, "b"] gives
  // {"a", "b"}.
  if (const hv::Array* a = list.asArray())
    for (const hv::Value& v : *a)
      if (const std::string* s = v.asString()) out.push_back(*s);
  return out;
}

// The linear scan keeps the order in which names were first seen and drops repeats. The cost grows
// with the square of the list length, which suits the short name lists it is used on.
void appendUnique(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// Blank here means only spaces and tabs. The empty string counts as blank because
// find_first_not_of returns npos. " \t" is blank, but " \n" is not.
bool isBlankForString(const std::string& s) { return s.find_first_not_of(" \t") == std::string::npos; }

// A wider notion of blank that also counts line breaks, vertical tab and form feed. "\r\n" is
// blank here but not under isBlankForString.
bool isBlankWithNewlines(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// Names a value type for the warning and debug messages. The return after the switch covers a type
// value outside the listed enumerators.
const char* typeName(hv::Value::Type t) {
  switch (t) {
    case hv::Value::Type::Null: return "null";
    case hv::Value::Type::Bool: return "boolean";
    case hv::Value::Type::Int: return "integer";
    case hv::Value::Type::Real: return "real";
    case hv::Value::Type::String: return "string";
    case hv::Value::Type::Data: return "data";
    case hv::Value::Type::Date: return "date";
    case hv::Value::Type::Array: return "array";
    case hv::Value::Type::Dictionary: return "dictionary";
  }
  return "unknown";
}

}  // namespace

// ---- generic reads --------------------------------------------------------------------

const hv::Value* HVSettings::rawValue(std::string_view key, bool inProperties) const {
  // With inProperties false, the key is looked up at the top level of settings_. Otherwise it is
  // looked up inside the nested "Properties" dictionary. The result is nullptr when the key is
  // missing, when "Properties" is missing, or when "Properties" is not a dictionary.
  if (!inProperties) return settings_.find(key);
  const hv::Value* props = settings_.find("Properties");
  if (!props) return nullptr;
  const hv::Dictionary* d = props->asDictionary();
  return d ? d->find(key) : nullptr;
}

void HVSettings::noteWrongType(int id, const hv::Value& value, const char* expected) const {
  // The per-row flag vector is sized to RowCount on first use, so each key logs its wrong-type
  // warning at most once per HVSettings object. Later mismatches on the same key stay silent.
  if (wrongTypeLogged_.size() < RowCount) wrongTypeLogged_.resize(RowCount, false);
  if (wrongTypeLogged_[id]) return;
  wrongTypeLogged_[id] = true;
  HVLOG_WARNING("Setting {} holds a {} where a {} is expected", row(id).key, typeName(value.type()), expected);
}

bool HVSettings::readBool(int id) const {
  const Row& r = row(id);
  // The offline literal comes first: when the row has one and the app is not online, it is
  // returned without looking at stored settings. After that, a missing key gives the absent
  // literal.
  if (r.offline.isSet() && !isOnline()) return r.offline.b;
  const hv::Value* v = rawValue(r.key, r.where == Where::Properties);
  if (!v) return r.absent.b;
  // Numbers and strings are accepted and converted by boolValue. Any other type logs the once-only
  // warning and still goes through boolValue, so the result is whatever boolValue makes of it.
  if (!v->isNumber() && !v->isString()) noteWrongType(id, *v, "boolean");
  return v->boolValue();
}

int64_t HVSettings::readInteger(int id) const {
  const Row& r = row(id);
  // Same order as readBool: offline literal, then absent literal, then the stored value through
  // intValue. Strings are accepted without a warning.
  if (r.offline.isSet() && !isOnline()) return r.offline.i;
  const hv::Value* v = rawValue(r.key, r.where == Where::Properties);
  if (!v) return r.absent.i;
  if (!v->isNumber() && !v->isString()) noteWrongType(id, *v, "number");
  return v->intValue();
}

int32_t HVSettings::readInt32(int id) const {
  // Kept as a 32-bit value, cut as the platform's intValue cuts it.
  return static_cast<int32_t>(readInteger(id));
}

double HVSettings::readDouble(int id) const {
  const Row& r = row(id);
  // Same order as readBool, with doubleValue doing the conversion of numbers and strings.
  if (r.offline.isSet() && !isOnline()) return r.offline.d;
  const hv::Value* v = rawValue(r.key, r.where == Where::Properties);
  if (!v) return r.absent.d;
  if (!v->isNumber() && !v->isString()) noteWrongType(id, *v, "number");
  return v->doubleValue();
}

std::optional<std::string> HVSettings::readStringForKey(std::string_view key, bool inProperties) const {
  // This is an untyped read by raw key. A missing key, a non-string value and a blank string all
  // give nullopt. A non-string is reported only at debug level here, not through noteWrongType.
  // For example, "  " gives nullopt and "x" gives "x".
  const hv::Value* v = rawValue(key, inProperties);
  if (!v) return std::nullopt;
  const std::string* s = v->asString();
  if (!s) {
    HVLOG_DEBUG("Use _readStringForKey: only if expect to get a string back ({} is a {})", std::string(key),
                typeName(v->type()));
    return std::nullopt;
  }
  if (isBlankForString(*s)) return std::nullopt;
  return *s;
}

std::optional<std::string> HVSettings::readString(int id) const {
  const Row& r = row(id);
  // The wrong-type warning is raised here because readStringForKey logs only at debug level. A
  // number stored under a string row logs once and then reads as absent. Unlike the other typed
  // reads, no offline literal is consulted for strings.
  if (const hv::Value* v = rawValue(r.key, r.where == Where::Properties); v && !v->isString())
    noteWrongType(id, *v, "string");  // read as absent
  std::optional<std::string> s = readStringForKey(r.key, r.where == Where::Properties);
  // The absent literal covers every nullopt case: a missing key, a wrong type or a blank string.
  // If the row's absent literal is not of string kind, the result stays nullopt.
  if (!s && r.absent.kind == Lit::S) return std::string(r.absent.s);
  return s;
}

hv::Value HVSettings::readObject(int id) const {
  const Row& r = row(id);
  if (r.offline.isSet() && !isOnline()) return r.offline.value();
  const hv::Value* v = rawValue(r.key, r.where == Where::Properties);
  // The stored value is returned as a copy of whatever type it holds; there is no type check or
  // conversion. Both the offline and the absent literals are turned into values through value().
  return v ? *v : r.absent.value();
}

void HVSettings::writeValue(int id, hv::Value value) {
  const Row& r = row(id);
  // A null value deletes the key instead of storing null, so a later read sees the key as absent
  // and gets the row's absent literal.
  if (r.where == Where::Top) {
    if (value.isNull())
      settings_.remove(r.key);
    else
      settings_.set(r.key, std::move(value));
    return;
  }
  // operator[] creates "Properties" when it is missing. A "Properties" entry that is not a
  // dictionary is replaced by an empty dictionary, which discards its old content.
  hv::Value& props = settings_["Properties"];
  if (!props.isDictionary()) props = hv::Value(hv::Dictionary());
  if (value.isNull())
    props.asDictionary()->remove(r.key);
  else
    props.asDictionary()->set(r.key, std::move(value));
}

template <Type T>
ValueOfT<T> HVSettings::readRow(int id) const {
  // Picks the typed reader at compile time from the row's Type. Unsigned reads a signed 64-bit
  // value and then casts it. Every type not matched above, including objects, goes through
  // readObject.
  if constexpr (T == Type::Bool)
    return readBool(id);
  else if constexpr (T == Type::Integer)
    return readInteger(id);
  else if constexpr (T == Type::Int32)
    return readInt32(id);
  else if constexpr (T == Type::Unsigned)
    return static_cast<uint64_t>(readInteger(id));
  else if constexpr (T == Type::Number)
    return readDouble(id);
  else if constexpr (T == Type::String)
    return readString(id);
  else
    return readObject(id);
}

// Each HV_SETTING entry in the .def file expands to a const accessor, named by its last field,
// that calls readRow with the entry's type and id. HV_SETTING_KEY entries expand to nothing here,
// so those keys are reached only through the hand-written accessors below.
#define HV_SETTING(id, key, where, type, absent, offline, accessor) \
  ValueOfT<Type::type> HVSettings::accessor() const { return readRow<Type::type>(k::id); }
#define HV_SETTING_KEY(id, key, where, type, absent, offline)
#include "core/HVSettingsKeys.def"
#undef HV_SETTING
#undef HV_SETTING_KEY

// ---- pages, service and identity --------------------------------------------------------

bool HVSettings::hasSettings() const { return loaded_ && homePage().has_value(); }
// A nullopt is logged and ignored, so this setter can never clear the key. Any string, including
// an empty one, is stored.
void HVSettings::setAlternateHomePage(std::optional<std::string> page) {
  if (!page) {
    HVLOG_DEBUG("Did not set alternate home page because was given nil value.");
    return;
  }
  writeValue(k::AlternateHomePage, hv::Value(std::move(*page)));
}
std::string HVSettings::userAgentAppName() const {
  const hv::Value* v = rawValue(row(k::UserAgentAppName).key);
  // A stored string is used only when it has a character other than whitespace, where newlines
  // also count as whitespace. Otherwise the result falls back to realAppName(), and a wrong-typed
  // value is logged once on the way.
  if (v && v->isString() && !isBlankWithNewlines(*v->asString())) return *v->asString();
  if (v && !v->isString()) noteWrongType(k::UserAgentAppName, *v, "string");
  return realAppName();
}
hv::Value HVSettings::saltValue() const {
  hv::Value v = readObject(k::HashSalt);
  // A stored salt of any non-null type wins. A null Value is returned only when neither the
  // setting nor the shipped value exists.
  if (!v.isNull()) return v;
  // The shipped shared secret stands in for an absent salt.
  if (auto secret = shippedSecret(kSharedSecretKey)) return hv::Value(*secret);
  return hv::Value();
}
void HVSettings::setProgramID(hv::Value value) {
  // Each identity setter passes the value to updatedHalvanePlist under its own key name before it
  // is moved into writeValue. Reversing the two calls would hand updatedHalvanePlist a moved-from
  // value.
  updatedHalvanePlist("programId", value);
  writeValue(k::Programid, std::move(value));
}
void HVSettings::setEnvironment(hv::Value value) {
  updatedHalvanePlist("environment", value);
  writeValue(k::Environment, std::move(value));
}
// Reads the same row that setInstitution and setInstitutionID write. setInstitution skips the
// plist update that setInstitutionID makes.
hv::Value HVSettings::institution() const { return readObject(k::Institutionid); }
void HVSettings::setInstitution(hv::Value value) { writeValue(k::Institutionid, std::move(value)); }
void HVSettings::setInstitutionID(hv::Value value) {
  updatedHalvanePlist("institutionId", value);
  writeValue(k::Institutionid, std::move(value));
}
void HVSettings::setInstitutionCode(hv::Value value) { writeValue(k::InstitutionCode, std::move(value)); }
void HVSettings::setCandidate(hv::Value value) {
  updatedHalvanePlist("candidateID", value);
  writeValue(k::Candidateid, std::move(value));
}
void HVSettings::setLanguage(hv::Value value) { writeValue(k::Language, std::move(value)); }
void HVSettings::setVersion(hv::Value value) { writeValue(k::Version, std::move(value)); }
void HVSettings::setFingerPrint(hv::Value value) { writeValue(k::Fingerprint, std::move(value)); }
void HVSettings::setisUpgrade(bool upgrade) { writeValue(k::IsUpgrade, hv::Value(upgrade)); }
// Writes the DataFileLocation row.
void HVSettings::setLanPristine(hv::Value value) { writeValue(k::DataFileLocation, std::move(value)); }
std::optional<std::string> HVSettings::exitcodeFilePath() const {
  std::optional<std::string> p = readString(k::ExitLog);
  // The tilde is expanded on read only, so the stored path keeps its "~". A blank or missing path
  // gives nullopt unless the row has a string absent literal.
  return p ? std::optional<std::string>(expandTilde(*p)) : std::nullopt;
}
void HVSettings::setExitCodeFilePath(std::optional<std::string> path) {
  // nullopt becomes a null Value, which writeValue turns into removal of the key.
  writeValue(k::ExitLog, path ? hv::Value(std::move(*path)) : hv::Value());
}
void HVSettings::setTestCompleteLogPath(std::optional<std::string> path) {
  // Same clearing rule as setExitCodeFilePath: nullopt removes the key.
  writeValue(k::TestCompleteLog, path ? hv::Value(std::move(*path)) : hv::Value());
}
void HVSettings::setDisplayMessages(hv::Value value) { writeValue(k::DisplayMessages, std::move(value)); }

// ---- applications and processes ---------------------------------------------------------

bool HVSettings::quitFinderOnLaunch() const { return !disableQuitFinderOnLaunch_ && readBool(k::QuitFinderOnLaunch); }
// This flag is held in memory only and never written to settings_. While it is true,
// quitFinderOnLaunch returns false whatever the stored setting says.
void HVSettings::disableFinder(bool disable) { disableQuitFinderOnLaunch_ = disable; }

// An entry of the form "App:::mid:::unix" splits into the text before the first ":::" and the text
// after the last one; anything between is dropped. For "Foo:::x:::foo", the mapping records
// foo→Foo and the output gets "foo" or "Foo" depending on addUnixNameToConfigList. Entries without
// ":::" pass through unchanged. Non-string entries are skipped.
std::vector<std::string> HVSettings::getAppListWithUnixIDAppName(const hv::Value& list, bool addUnixNameToConfigList) {
  static constexpr std::string_view kSep = ":::";
  std::vector<std::string> out;
  for (const std::string& entry : stringsOf(list)) {
    size_t first = entry.find(kSep);
    if (first == std::string::npos) {
      out.push_back(entry);
      continue;
    }
    size_t last = entry.rfind(kSep);
    std::string appName = entry.substr(0, first);
    std::string unixName = entry.substr(last + kSep.size());
    // The mapping member persists across calls, and a later entry with the same unix name
    // overwrites the app name recorded earlier.
    appnameToUnixNameMapping_[unixName] = appName;
    out.push_back(addUnixNameToConfigList ? unixName : appName);
  }
  return out;
}

// Builds the list from HideApplicationWhitelist (only while isAssementEnabled_ is false) and then
// PermittedApplications, reduced to unix names. It then adds accessibility process names and the
// bundle executable. Duplicates are not removed. The method is non-const because it fills the name
// mapping and refreshes processlist_.
std::vector<std::string> HVSettings::permittedApplications() {
  hv::Array base;
  auto appendList = [&](int id) {
    // A missing key adds nothing. A value that is not an array adds nothing and logs a once-only
    // warning.
    if (const hv::Value* v = rawValue(row(id).key)) {
      if (const hv::Array* a = v->asArray())
        base.insert(base.end(), a->begin(), a->end());
      else
        noteWrongType(id, *v, "array");
    }
  };
  if (!isAssementEnabled_) appendList(k::HideApplicationWhitelist);
  appendList(k::PermittedApplications);
  std::vector<std::string> out = getAppListWithUnixIDAppName(hv::Value(std::move(base)), true);
  // accessibilityProcesses also refreshes the processlist_ cache as a side effect.
  for (const std::string& name : accessibilityProcesses()) out.push_back(name);
  std::string executable = bundleInfoString("CFBundleExecutable").value_or("");
  if (!executable.empty()) {
    out.push_back(executable);
    static constexpr std::string_view kSvc = "-SVC";
    // An executable name ending in "-SVC" also adds the name cut at its last hyphen. For example,
    // "Tool-SVC" adds both "Tool-SVC" and "Tool".
    if (executable.size() >= kSvc.size() && executable.compare(executable.size() - kSvc.size(), kSvc.size(), kSvc) == 0)
      out.push_back(executable.substr(0, executable.rfind('-')));
  }
  return out;
}

// Replaces the whole stored list.
void HVSettings::setPermittedApplications(hv::Value list) { writeValue(k::PermittedApplications, std::move(list)); }

// Works on the top level of settings_ and changes the array in place. A missing key starts a
// one-element array and returns true. A non-array value logs the assertion text and returns false
// without change. A name already present returns false. Otherwise the name is appended and the
// result is true.
bool HVSettings::addToList(int id, const std::string& name, const char* assertion) {
  hv::Value* v = settings_.find(row(id).key);
  if (!v) {
    // Nothing configured yet: the first name starts the list.
    settings_.set(row(id).key, hv::Value(hv::Array{hv::Value(name)}));
    return true;
  }
  hv::Array* a = v->asArray();
  if (!a) {
    HVLOG_ERROR("{}", assertion);
    return false;
  }
  for (const hv::Value& e : *a)
    if (e.asString() && *e.asString() == name) return false;
  a->push_back(hv::Value(name));
  return true;
}

void HVSettings::addToPermittedApplications(const std::string& name) {
  addToList(k::PermittedApplications, name, "The permitted apps array should already be mutable");
}

// For each permitted name, runs osascript through runServingTheLoop, one child process per name in
// turn. Names whose run fails or exits unsuccessfully are skipped.
std::vector<std::string> HVSettings::permittedApplicationsBundleID() {
  std::vector<std::string> ids;
  for (const std::string& name : permittedApplications()) {
    // The name goes into a script text: escape backslash, then double quote.
    std::string escaped;
    // For example, the name a"b becomes a\"b, giving the script `id of app "a\"b"`. Backslashes
    // are escaped the same way.
    for (char c : name) {
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    std::string script = "id of app \"" + escaped + "\"";
    hv::Result<hv::CommandResult> run =
        HVChildProcesses::runServingTheLoop(hv::Command("/usr/bin/osascript", {"-e", script}));
    if (!run.ok() || !run->succeeded()) continue;
    std::string id = run->standardOutput;
    // CR and LF characters are removed from anywhere in the output. Only results of at least two
    // characters are kept, so empty output is dropped.
    id.erase(std::remove_if(id.begin(), id.end(), [](char c) { return c == '\n' || c == '\r'; }), id.end());
    if (id.size() >= 2) ids.push_back(id);
  }
  std::string joined;
  // The identifiers are joined with ", " with no leading separator, for the two log lines below.
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  hv::SystemLog::log("({})", joined);
  HVLOG_INFO("Bundle Identifiers: ({})", joined);
  return ids;
}

// Returns, as decimal strings, the pids of running processes whose name matches any glob in
// HideApplicationWhitelist. Results come pattern by pattern, and a process matching two patterns
// appears twice.
std::vector<std::string> HVSettings::hideButAllow() const {
  std::vector<std::string> pids;
  const hv::Value* v = rawValue(row(k::HideApplicationWhitelist).key);
  if (!v) return pids;
  std::vector<std::string> patterns = stringsOf(*v);
  if (patterns.empty()) return pids;
  // runningProcesses is a callable that may be empty; without it the list is empty and no pids are
  // returned.
  std::vector<HVRunningProcess> running =
      host().runningProcesses ? host().runningProcesses() : std::vector<HVRunningProcess>{};
  for (const std::string& pattern : patterns)
    for (const HVRunningProcess& p : running)
      if (nb::globMatches(pattern, p.name)) pids.push_back(std::to_string(p.pid));
  return pids;
}

// Entries without '*' are taken literally, whether or not such a process runs. Entries with '*'
// are globs matched against running process names, which are fetched at most once per call and
// only when a glob entry exists. Names are unique and kept in first-seen order.
std::vector<std::string> HVSettings::accessibilityProcesses() {
  const hv::Value* v = rawValue(row(k::AccessibilityProcesses).key);
  if (!v) return {};
  std::vector<HVRunningProcess> running;
  bool runningRead = false;
  std::vector<std::string> names;
  for (const std::string& entry : stringsOf(*v)) {
    if (entry.find('*') == std::string::npos) {
      appendUnique(names, entry);
      continue;
    }
    if (!runningRead && host().runningProcesses) running = host().runningProcesses();
    // The flag is set even when there is no provider, so the provider is not checked again during
    // this call.
    runningRead = true;
    for (const HVRunningProcess& p : running)
      if (nb::globMatches(entry, p.name)) appendUnique(names, p.name);
  }
  // The cache is set even to an empty vector, which then counts as already computed for
  // accessibilityProcessesList.
  processlist_ = names;
  return names;
}

std::vector<std::string> HVSettings::accessibilityProcessesList() {
  // The cache is computed only on first use. A later change to the setting is seen only after
  // accessibilityProcesses runs again, for example through permittedApplications.
  if (!processlist_) accessibilityProcesses();
  std::vector<std::string> out;
  if (!processlist_ || processlist_->empty()) return out;
  std::vector<HVRunningProcess> running =
      host().runningProcesses ? host().runningProcesses() : std::vector<HVRunningProcess>{};
  // Keeps only configured names that exactly match the name of a currently running process.
  for (const std::string& name : *processlist_)
    if (std::any_of(running.begin(), running.end(), [&](const HVRunningProcess& p) { return p.name == name; }))
      out.push_back(name);
  return out;
}

std::vector<std::string> HVSettings::processesToQuitOnLaunch() {
  const hv::Value* v = rawValue(row(k::ProcessesToQuitOnLaunch).key);
  // Uses the same ":::" parsing as permittedApplications but keeps app names; it still records the
  // unix-name mapping.
  return v ? getAppListWithUnixIDAppName(*v, false) : std::vector<std::string>{};
}
void HVSettings::setProcessesToQuitOnLaunch(hv::Value list) { writeValue(k::ProcessesToQuitOnLaunch, std::move(list)); }
// Removes every string entry equal to the name. A missing key is a no-op, and a non-array value
// logs an error. Matching is on the whole entry text, so an "App:::x:::unix" entry is not removed
// by "App" alone.
void HVSettings::removeFromProcessesToQuitOnLaunch(const std::string& name) {
  hv::Value* v = settings_.find(row(k::ProcessesToQuitOnLaunch).key);
  if (!v) return;
  hv::Array* a = v->asArray();
  if (!a) {
    HVLOG_ERROR("The quit processes array should already be mutable");
    return;
  }
  a->erase(
      std::remove_if(a->begin(), a->end(), [&](const hv::Value& e) { return e.asString() && *e.asString() == name; }),
      a->end());
}

void HVSettings::setKillOnExit(hv::Value list) { writeValue(k::KillOnExitList, std::move(list)); }
void HVSettings::addToKillOnExitApplications(const std::string& name) {
  // Same rules as addToPermittedApplications: first name creates the list, duplicates return
  // false.
  addToList(k::KillOnExitList, name, "The kill on exit apps array should already be mutable");
}
uint64_t HVSettings::securityLevel() const {
  int64_t level = readInteger(k::SecurityLevel);
  // A level of 0, whether stored or taken from the absent literal, reads as 1, so the result is
  // never 0. A stored 3 stays 3.
  return level == 0 ? 1 : static_cast<uint64_t>(level);
}

// ---- browser, navigation and certificates --------------------------------------------------

void HVSettings::setDomainsToWhitelist(hv::Value list) { writeValue(k::DomainsToWhitelist, std::move(list)); }
bool HVSettings::DomainCertificateCheckEnabled() const {
  // The check is forced on whenever ExitOnDomainCertificateCheck is on, whatever this row holds.
  return ExitOnDomainCertificateCheck() || readBool(k::DomainCertificateCheckEnabled);
}

// With lockdown off, the rule reads false while any configured accessibility process is running.
// With offlineGate set, it also reads false while offline. With lockdown on, the setting is read
// directly. The method may fill the processlist_ cache.
bool HVSettings::accessibilityRule(int id, bool offlineGate) {
  if (!accessibilityLockdownOn()) {
    if (!accessibilityProcessesList().empty()) return false;
    if (offlineGate && !isOnline()) return false;
  }
  return readBool(id);
}

// The clipboard rule uses the offline gate.
bool HVSettings::internalClipBoard() { return accessibilityRule(k::InternalClipboard, true); }

// ---- keyboard and admin quit ----------------------------------------------------------------

void HVSettings::setAllowRefreshFromKeyboard(bool allow) {
  // Stores a plain boolean.
  writeValue(k::AllowRefreshKeyboardShortcuts, hv::Value(allow));
}

std::optional<PTHHotKey> HVSettings::adminQuitHotKey() {
  // The decoded key is cached in adminQuitHotKey_. A later change to the stored data is not seen
  // once a decode has succeeded.
  if (adminQuitHotKey_) return adminQuitHotKey_;
  const hv::Value* v = rawValue(row(k::AdminQuitHotKeyData).key);
  if (!v) return std::nullopt;
  std::string why;
  std::optional<PTHHotKey> key = decodeHotKey(*v, &why);
  // A decode failure is logged and not cached, so the next call tries to decode again.
  if (!key) {
    HVLOG_INFO("Invalid admin hot key data, ignoring. Exception in adminQuitHotKey: {} ", why);
    return std::nullopt;
  }
  adminQuitHotKey_ = key;
  return adminQuitHotKey_;
}

std::string HVSettings::adminQuitKeyMessageAlertTitle() const {
  // Catalogue text wins. The row read is dereferenced directly, so it needs a non-blank stored
  // string or a string absent literal.
  if (auto text = catalogueText("AdminQuitKeyMessageAlertTitle")) return *text;
  return *readString(k::AdminQuitKeyMessageAlertTitle);
}
std::string HVSettings::adminQuitKeyMessageAlertBody() const {
  if (auto text = catalogueText("AdminQuitKeyMessageAlertBody")) return *text;
  return *readString(k::AdminQuitKeyMessageAlertBody);
}

// ---- capture, permissions and assessment -------------------------------------------------------

bool HVSettings::blockScreenCapturesAndRecordings() {
  // Blocking uses no offline gate, while exiting on capture uses one.
  return accessibilityRule(k::BlockScreenCapturesAndRecordings, false);
}
bool HVSettings::exitOnScreenCapturesAndRecordings() {
  return accessibilityRule(k::ExitOnScreenCapturesAndRecordings, true);
}
// Only a string whose lowercase form is "true" counts. A stored boolean gives false, because
// asString fails on it. The length check rejects other strings early, so "TRUE" gives true and
// "yes" gives false.
bool HVSettings::getExitOnGateKeeperNotarized() const {
  hv::Value v = readObject(k::ExitOnGateKeeperNotarized);
  const std::string* s = v.asString();
  if (!s || s->size() != 4) return false;
  std::string lower = *s;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "true";
}

// ---- services ----------------------------------------------------------------------------------

hv::Value HVSettings::properties() const {
  // Returns a copy of the Properties dictionary, or a null Value when it is missing or not a
  // dictionary.
  const hv::Value* v = settings_.find("Properties");
  return v && v->isDictionary() ? *v : hv::Value();
}

// The ApexVersions value in Properties holds JSON text, which is parsed on every call. The result
// is the first non-null entry of the array under the given name. A missing, non-string or
// unparsable text, or a non-array or empty list, gives null. For {"x":[null,"2"]} and name "x",
// the result is "2".
hv::Value HVSettings::getApexVersion(const std::string& name) const {
  const hv::Value* text = rawValue(row(k::ApexVersions).key, true);
  if (!text || !text->isString()) return hv::Value();
  hv::Result<hv::Value> parsed = hv::Value::fromJSON(*text->asString());
  if (!parsed.ok()) {
    HVLOG_WARNING("MAC-APEX-Versions is no JSON: {}", parsed.error().description);
    return hv::Value();
  }
  const hv::Value& list = (*parsed)[name];
  const hv::Array* a = list.asArray();
  if (!a || a->empty()) return hv::Value();
  for (const hv::Value& e : *a)
    if (!e.isNull()) return e;
  // Reached only when every entry is null, so the null last entry is returned.
  return a->back();
}

// ---- catalogue texts ----------------------------------------------------------------------------

std::optional<std::string> HVSettings::startupMessage() const {
  // While offline, a fixed placeholder is returned without a catalogue lookup.
  if (!isOnline()) return std::string("Loading...");
  return catalogueText("StartupMessage");
}
std::optional<std::string> HVSettings::osNotSupportedMessage() const { return catalogueText("OSNotSupportedBody"); }
std::optional<std::string> HVSettings::applicationBusyTitle() const { return catalogueText("ApplicationBusyTitle"); }
std::optional<std::string> HVSettings::applicationBusyMessage() const {
  return catalogueText("ApplicationBusyMessage");
}
std::optional<std::string> HVSettings::restartButton() const { return catalogueText("RestartButtonName"); }
std::optional<std::string> HVSettings::customWarnOnCertificateErrorMessage() const {
  return catalogueText("CustomWarnOnCertificateErrorMessage");
}
std::optional<std::string> HVSettings::LaptopLidCloseMessage() const { return catalogueText("LaptopClosed"); }
std::optional<std::string> HVSettings::DisablingAccessibilityMessage() const {
  return catalogueText("DisablingAccessibility");
}

// ---- hot keys ------------------------------------------------------------------------------------

namespace {

// Indexes hotKeySwitches_. The values run: close 0, last 1, previous 2, next 3, tabs 4 to 11, back
// 12, forward 13, giving SwitchCount 14.
enum HotKeySwitch : int {
  NoSwitch = -1,
  CloseTabSwitch,
  FocusLastTabSwitch,
  PreviousTabSwitch,
  NextTabSwitch,
  FocusTab1Switch,  // ... through FocusTab1Switch + 7
  GoingBackSwitch = FocusTab1Switch + 8,
  GoingForwardSwitch,
  SwitchCount
};

// Indexes kHotKeys and hotKeys_. Refresh is 0 through next-tab-2 at 9, tabs 10 to 17, back 18,
// forward 19, reload 20, zoom 21 to 23, giving HotKeyCount 24.
enum HotKeySlot : int {
  RefreshKey,
  RedoKey,
  FullScreenAppPickerKey,
  EmojiKey,
  CloseTabKey,
  FocusLastTabKey,
  PreviousTabKey1,
  PreviousTabKey2,
  NextTabKey1,
  NextTabKey2,
  FocusTab1Key,
  GoingBackKey = FocusTab1Key + 8,
  GoingForwardKey,
  ReloadTabKey,
  ZoomInKey,
  ZoomOutKey,
  ResetZoomKey,
  HotKeyCount
};

// A row with characters has keyCode 0. A row with nullptr characters uses the key code. A switchId
// of NoSwitch means the key is always on.
struct HotKeyRow {
  const char* chars;  // nullptr: the key code alone
  uint16_t keyCode;
  uint32_t modifiers;
  int switchId;
};

// Row i belongs to slot i, so the rows must stay in HotKeySlot order. The two previous-tab rows
// and the two next-tab rows each share one switch, so one switch turns on both keys.
constexpr std::array<HotKeyRow, HotKeyCount> kHotKeys{{
    {"r", 0, hv::ModifierFlag::Command, NoSwitch},                                     // refresh
    {"y", 0, hv::ModifierFlag::Command, NoSwitch},                                     // redo (gated by a setting)
    {"w", 0, hv::ModifierFlag::Function, NoSwitch},                                    // full-screen application picker
    {"e", 0, hv::ModifierFlag::Function, NoSwitch},                                    // emoji
    {"w", 0, hv::ModifierFlag::Command, CloseTabSwitch},                               // close tab
    {"9", 0, hv::ModifierFlag::Command, FocusLastTabSwitch},                           // focus last tab
    {"{", 0, hv::ModifierFlag::Command | hv::ModifierFlag::Shift, PreviousTabSwitch},  // previous tab
    {nullptr, 48, hv::ModifierFlag::Control | hv::ModifierFlag::Shift, PreviousTabSwitch},
    {"}", 0, hv::ModifierFlag::Command | hv::ModifierFlag::Shift, NextTabSwitch},  // next tab
    {nullptr, 48, hv::ModifierFlag::Control, NextTabSwitch},
    {"1", 0, hv::ModifierFlag::Command, FocusTab1Switch + 0},
    {"2", 0, hv::ModifierFlag::Command, FocusTab1Switch + 1},
    {"3", 0, hv::ModifierFlag::Command, FocusTab1Switch + 2},
    {"4", 0, hv::ModifierFlag::Command, FocusTab1Switch + 3},
    {"5", 0, hv::ModifierFlag::Command, FocusTab1Switch + 4},
    {"6", 0, hv::ModifierFlag::Command, FocusTab1Switch + 5},
    {"7", 0, hv::ModifierFlag::Command, FocusTab1Switch + 6},
    {"8", 0, hv::ModifierFlag::Command, FocusTab1Switch + 7},
    {"[", 0, hv::ModifierFlag::Command, GoingBackSwitch},
    {"]", 0, hv::ModifierFlag::Command, GoingForwardSwitch},
    {"r", 0, hv::ModifierFlag::Command, NoSwitch},  // reload tab
    {"=", 0, hv::ModifierFlag::Command, NoSwitch},  // zoom in
    {"-", 0, hv::ModifierFlag::Command, NoSwitch},  // zoom out
    {"0", 0, hv::ModifierFlag::Command, NoSwitch},  // reset zoom
}};

}  // namespace

// The caches are sized on first use. A slot is on when it has no switch or its switch is set, but
// the redo key follows allowEditKeyboardShortcuts instead. A disabled slot drops its cached key,
// and an enabled slot builds its key once and reuses it. The refresh and reload-tab slots hold
// equal keys in separate cache entries.
std::optional<PTHHotKey> HVSettings::hotKey(int slot) {
  if (hotKeys_.size() < HotKeyCount) hotKeys_.resize(HotKeyCount);
  if (hotKeySwitches_.size() < SwitchCount) hotKeySwitches_.resize(SwitchCount, false);
  const HotKeyRow& r = kHotKeys.at(static_cast<size_t>(slot));
  bool on = r.switchId == NoSwitch ? true : hotKeySwitches_[r.switchId];
  if (slot == RedoKey) on = allowEditKeyboardShortcuts();
  if (!on) {
    hotKeys_[slot].reset();
    return std::nullopt;
  }
  if (!hotKeys_[slot]) hotKeys_[slot] = PTHHotKey(r.keyCode, r.chars ? r.chars : "", r.modifiers);
  return hotKeys_[slot];
}

// Only the flag changes here. The cached key is built or dropped on the next hotKey call for that
// slot.
void HVSettings::setSwitch(int switchId, bool on) {
  if (hotKeySwitches_.size() < SwitchCount) hotKeySwitches_.resize(SwitchCount, false);
  hotKeySwitches_[switchId] = on;
}

// Each accessor reads one slot. FocusTab1Key + n, for n from 0 to 7, covers the first to the
// eighth tab.
std::optional<PTHHotKey> HVSettings::refreshHotKey() { return hotKey(RefreshKey); }
std::optional<PTHHotKey> HVSettings::redoHotKey() { return hotKey(RedoKey); }
std::optional<PTHHotKey> HVSettings::fullScreenAppPickerHotKey() { return hotKey(FullScreenAppPickerKey); }
std::optional<PTHHotKey> HVSettings::emojiHotKey() { return hotKey(EmojiKey); }
std::optional<PTHHotKey> HVSettings::closeTabHotKey() { return hotKey(CloseTabKey); }
std::optional<PTHHotKey> HVSettings::focusLastTabHotKey() { return hotKey(FocusLastTabKey); }
std::optional<PTHHotKey> HVSettings::previousTabHotKey1() { return hotKey(PreviousTabKey1); }
std::optional<PTHHotKey> HVSettings::previousTabHotKey2() { return hotKey(PreviousTabKey2); }
std::optional<PTHHotKey> HVSettings::nextTabHotKey1() { return hotKey(NextTabKey1); }
std::optional<PTHHotKey> HVSettings::nextTabHotKey2() { return hotKey(NextTabKey2); }
std::optional<PTHHotKey> HVSettings::focusFirstTabHotKey() { return hotKey(FocusTab1Key + 0); }
std::optional<PTHHotKey> HVSettings::focusSecondTabHotKey() { return hotKey(FocusTab1Key + 1); }
std::optional<PTHHotKey> HVSettings::focusThirdTabHotKey() { return hotKey(FocusTab1Key + 2); }
std::optional<PTHHotKey> HVSettings::focusFourthTabHotKey() { return hotKey(FocusTab1Key + 3); }
std::optional<PTHHotKey> HVSettings::focusFifthTabHotKey() { return hotKey(FocusTab1Key + 4); }
std::optional<PTHHotKey> HVSettings::focusSixthTabHotKey() { return hotKey(FocusTab1Key + 5); }
std::optional<PTHHotKey> HVSettings::focusSeventhTabHotKey() { return hotKey(FocusTab1Key + 6); }
std::optional<PTHHotKey> HVSettings::focusEighthTabHotKey() { return hotKey(FocusTab1Key + 7); }
std::optional<PTHHotKey> HVSettings::goingBack1() { return hotKey(GoingBackKey); }
std::optional<PTHHotKey> HVSettings::goingForward() { return hotKey(GoingForwardKey); }
std::optional<PTHHotKey> HVSettings::reloadTab() { return hotKey(ReloadTabKey); }
std::optional<PTHHotKey> HVSettings::zoomIn() { return hotKey(ZoomInKey); }
std::optional<PTHHotKey> HVSettings::zoomOut() { return hotKey(ZoomOutKey); }
std::optional<PTHHotKey> HVSettings::resetZoomLevel() { return hotKey(ResetZoomKey); }

// Each pair sets one switch. The previous-tab and next-tab switches each cover two slots.
void HVSettings::enableCloseTabSupport() { setSwitch(CloseTabSwitch, true); }
void HVSettings::disableCloseTabSupport() { setSwitch(CloseTabSwitch, false); }
void HVSettings::enableFocusLastTabSupport() { setSwitch(FocusLastTabSwitch, true); }
void HVSettings::disableFocusLastTabSupport() { setSwitch(FocusLastTabSwitch, false); }
void HVSettings::enablePreviousTabSupport() { setSwitch(PreviousTabSwitch, true); }
void HVSettings::disablePreviousTabSupport() { setSwitch(PreviousTabSwitch, false); }
void HVSettings::enableNextTabSupport() { setSwitch(NextTabSwitch, true); }
void HVSettings::disableNextTabSupport() { setSwitch(NextTabSwitch, false); }
void HVSettings::enableFocusFirstTabSupport() { setSwitch(FocusTab1Switch + 0, true); }
void HVSettings::disableFocusFirstTabSupport() { setSwitch(FocusTab1Switch + 0, false); }
void HVSettings::enableFocusSecondTabSupport() { setSwitch(FocusTab1Switch + 1, true); }
void HVSettings::disableFocusSecondTabSupport() { setSwitch(FocusTab1Switch + 1, false); }
void HVSettings::enableFocusThirdTabSupport() { setSwitch(FocusTab1Switch + 2, true); }
void HVSettings::disableFocusThirdTabSupport() { setSwitch(FocusTab1Switch + 2, false); }
void HVSettings::enableFocusFourthTabSupport() { setSwitch(FocusTab1Switch + 3, true); }
void HVSettings::disableFocusFourthTabSupport() { setSwitch(FocusTab1Switch + 3, false); }
void HVSettings::enableFocusFifthTabSupport() { setSwitch(FocusTab1Switch + 4, true); }
void HVSettings::disableFocusFifthTabSupport() { setSwitch(FocusTab1Switch + 4, false); }
void HVSettings::enableFocusSixthTabSupport() { setSwitch(FocusTab1Switch + 5, true); }
void HVSettings::disableFocusSixthTabSupport() { setSwitch(FocusTab1Switch + 5, false); }
void HVSettings::enableFocusSeventhTabSupport() { setSwitch(FocusTab1Switch + 6, true); }
void HVSettings::disableFocusSeventhTabSupport() { setSwitch(FocusTab1Switch + 6, false); }
void HVSettings::enableFocusEighthTabSupport() { setSwitch(FocusTab1Switch + 7, true); }
void HVSettings::disableFocusEighthTabSupport() { setSwitch(FocusTab1Switch + 7, false); }
void HVSettings::enableGoingBack() { setSwitch(GoingBackSwitch, true); }
void HVSettings::disableGoingBack() { setSwitch(GoingBackSwitch, false); }
void HVSettings::enableGoingForward() { setSwitch(GoingForwardSwitch, true); }
void HVSettings::disableGoingForward() { setSwitch(GoingForwardSwitch, false); }
