// The lockdown's switches as data: one row per desktop preference that the lockdown
// switches off through the defaults tool, with when it acts, what it records in the
// restore file, how the value is put back and the texts it logs. The browser's lockdown
// runs the rows; the monitor uses the same rows to put values back after a crash.
//
// Depends on the platform layer only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/command_runner.h"
#include "hv/desktop_services.h"
#include "restore/HVRestoreFile.h"

// When a switch acts, from what its "defaults read" gave (a failed read counts as 0).
enum class HVSwitchActsWhen {
  NotOne,           // the value is not 1 (also after a failed read)
  One,              // the read worked and gave 1
  FailedOrOne,      // the read failed or gave 1
  FailedOrNotZero,  // the read failed or gave anything but 0
  NotZero,          // the read worked and gave anything but 0
  TextNotFile,      // the text read is not "file" (also after a failed read)
  Custom,           // the lockdown's own code decides (Handoff, Dock auto-hide)
};

// What an acting switch records under its restore key.
enum class HVSwitchRecord {
  RemoveMarker,  // "Remove": the stop deletes the preference
  Yes,           // boolean YES
  ValueRead,     // the integer read (0 after a failed read)
  TextRead,      // the text read; nothing when the read failed
  Custom,
};

// How the stop puts the recorded value back.
enum class HVSwitchRestore {
  DeleteWhenMarked,     // the entry is "Remove": delete the preference
  WriteBoolean,         // write the entry as -boolean YES/NO
  WriteInteger,         // write the entry as -int
  WriteReal,            // write the entry as -float
  WriteTextUnlessFile,  // write the entry as -string unless it is "file"
};

// Work that follows a change (flags).
enum HVSwitchFollowUp : unsigned {
  kFollowNothing = 0,
  kFollowDockRestart = 1,       // the Dock must be restarted at the end of the sequence
  kFollowKillDockFirst = 2,     // the Dock is killed before the switch reads anything
  kFollowActivateSettings = 4,  // the settings activation command runs once itself
  kFollowRestartSystemAdministration = 8,
  kFollowRestartTextInputSwitcher = 16,
};

// The names a step logs and reports: its start line "<step> start" at `level`, and on an
// exception a crash report with `reason`, the tag list {tag} and {"Method": method}, then
// "<exceptionName> exception - ..." at `exceptionLevel`.
struct HVStepNames {
  const char* step;
  const char* method;
  const char* reason;
  int32_t level;
  const char* exceptionName = nullptr;  // nullptr: `method`
  const char* tag = "";
  int32_t exceptionLevel = 7;
  bool reports = true;  // false: the exception is only logged
};

struct HVPreferenceSwitch {
  HVStepNames disable;
  HVStepNames restore;
  hv::OSVersion minimumOS;
  const char* domain;
  const char* readDomain;  // the domain as the read names it
  const char* key;
  bool currentHost;
  const char* restoreKey;
  HVRestoreValueType valueType;
  HVSwitchActsWhen actsWhen;
  HVSwitchRecord record;
  const char* lockType;  // the typed write of the locked value
  const char* lockValue;
  HVSwitchRestore restoreRule;
  unsigned afterDisable;
  unsigned afterRestore;
  // Log texts ({} is the error); nullptr: no line.
  const char* disableFailure;
  const char* disableSuccess;
  const char* restoreFailure;
  const char* restoreSuccess;
};

// Every row, in the order of the start sequence's table (Handoff's two preferences and
// the Dock's three auto-hide preferences are rows with Custom rules: their values and
// restore commands are here, their decisions in the lockdown's code).
const std::vector<HVPreferenceSwitch>& HVPreferenceSwitches();
// The row of a restore key, or of a disabling or restoring step's name.
const HVPreferenceSwitch* HVPreferenceSwitchForRestoreKey(std::string_view restoreKey);
const HVPreferenceSwitch* HVPreferenceSwitchForStep(std::string_view step);

// Whether the lockdown itself ever writes this preference (the only ones an
// "absentPreferences" entry may name).
bool HVLockdownWritesPreference(const HVAbsentPreference& preference);

struct HVPreferenceDomain {
  std::string domain;
  bool currentHost = false;
};
// Every domain the lockdown writes a preference of, once each; and whether it writes one of
// this domain (the only files an "emptyPreferenceFiles" entry may name).
std::vector<HVPreferenceDomain> HVLockdownDomains();
bool HVLockdownWritesDomain(std::string_view domain, bool currentHost);

// The defaults tool's commands, as argument vectors.
namespace HVDefaultsCommand {
hv::Command read(std::string_view domain, std::string_view key, bool currentHost = false);
hv::Command write(std::string_view domain, std::string_view key, std::string_view type, std::string_view value,
                  bool currentHost = false);
hv::Command remove(std::string_view domain, std::string_view key, bool currentHost = false);
// Whether the preference has a value (its read through the defaults tool worked; a tool
// that cannot be run at all counts as yes, so that the removal is tried and its failure told).
bool hasValue(std::string_view domain, std::string_view key, bool currentHost = false);
// Whether the preference already holds what restore(row, entry) puts back (read through the
// defaults tool): a stop counts a value that was never changed as put back.
bool holds(const HVPreferenceSwitch& row, const hv::Value& entry);
// Whether the preference's value reads as this text.
bool holdsText(std::string_view domain, std::string_view key, std::string_view text, bool currentHost = false);
// The write that puts a checked restore entry back for its row (nullopt when the rule
// writes nothing for this value: no "Remove" marker, a marked preference that has no value
// any more, or the target "file").
std::optional<hv::Command> restore(const HVPreferenceSwitch& row, const hv::Value& entry);
}  // namespace HVDefaultsCommand

// The restarts that make the desktop read changed preferences again.
namespace HVRestartCommand {
inline constexpr const char* kActivateSettingsPath =
    "/System/Library/PrivateFrameworks/SystemAdministration.framework/Resources/activateSettings";
hv::Command dock();               // /usr/bin/killall Dock
hv::Command preferencesDaemon();  // killall -HUP cfprefsd
hv::Command activateSettings();   // activateSettings -u
hv::Command textInputSwitcher();  // launchctl kickstart -k gui/<this uid>/com.apple.TextInputSwitcher
hv::Command touchBarAgent();      // pkill "Touch Bar Agent"
hv::Command controlStrip();       // killall ControlStrip
}  // namespace HVRestartCommand

// The value as the restore commands write it: "YES"/"NO" for a boolean, decimal for an
// integer, the shortest text for a real.
std::string HVRestoreArgument(const hv::Value& value);
