// The switches with rules of their own: hot corners, Handoff, symbolic hot keys, the
// services menu, Dock auto-hide and the Touch Bar.
#include <fmt/format.h>

#include <cerrno>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/openstep_plist.h"
#include "hv/paths.h"
#include "hv/user_defaults.h"
#include "lockdown/HVSystemLockdown.h"
#include "restore/HVRestoreFile.h"

namespace {

// Builds the label that every log call here passes as its function name; for example, step
// "_restoreHandoff" gives "-[HVSystemLockdown(Private) _restoreHandoff]".
std::string privateFunction(const char* step) { return fmt::format("-[HVSystemLockdown(Private) {}]", step); }

// Restore key and Dock preference of each hot corner, in the order both ends use.
struct Corner {
  // Key under which the corner's old value is recorded and then looked up again on restore.
  const char* restoreKey;
  // Key in the com.apple.dock domain that holds the corner's number.
  const char* preference;
};
// The disable step pairs its read values with these rows by index, and the restore step finds them
// again by restoreKey, so both sides stay in step as long as each row keeps its two names
// together.
constexpr Corner kCorners[] = {{"topLeftValue", "wvous-tl-corner"},
                               {"topRightValue", "wvous-tr-corner"},
                               {"bottomRightValue", "wvous-br-corner"},
                               {"bottomLeftValue", "wvous-bl-corner"}};

// The one symbolic hot key that _disableHotKey and _restoreHotKey switch on its own. It also
// appears in the list that _disableExposeShortcuts writes.
constexpr int kLookUpHotKey = 184;

// Whether a hot corner's preference already holds the recorded number.
bool sameNumber(const hv::Value& current, const hv::Value& recorded) {
  // Compares as doubles, so a recorded 0 and a current 0.0 match. A current value that is missing
  // or not a number never matches, so the restore writes it.
  return (current.isInt() || current.isReal()) && current.doubleValue() == recorded.doubleValue();
}

// The system shortcuts the lockdown switches off: "32" to "48", then these.
std::vector<std::string> disabledSymbolicHotKeys() {
  // Keys are decimal strings because they index the AppleSymbolicHotKeys dictionary, whose keys
  // are strings.
  std::vector<std::string> keys;
  // Seventeen keys, "32" to "48" inclusive.
  for (int k = 32; k <= 48; ++k) keys.push_back(std::to_string(k));
  for (int k : {7,   10,  11, 12, 29, 30, 31, 52,  57, 64, 65, 98, 162, 184, 181, 182, 160, 163, 175,
                222, 179, 27, 13, 62, 63, 28, 190, 81, 79, 70, 8,  9,   118, 119, 60,  61,  66,  67})
    keys.push_back(std::to_string(k));
  // Every key in this list is written as disabled, whatever state the user had it in.
  return keys;
}

constexpr const char* kTouchBarDomain = "com.apple.touchbar.agent";
constexpr const char* kTouchBarPlist = "~/Library/Preferences/com.apple.touchbar.agent.plist";

}  // namespace

// ---- hot corners

void HVSystemLockdown::_disableExposeHotCorners() {
  // Runs under the Step label, with the verb and log level given in the braces.
  runStep({"_disableExposeHotCorners", "_disableExposeHotCorners", "Disabling", MLogLevelInfo}, [&] {
    hv::UserDefaults dock("com.apple.dock");
    std::vector<hv::Value> old;
    bool allZero = true;
    for (const Corner& corner : kCorners) {
      hv::Value value = dock.objectForKey(corner.preference);
      // A missing or non-numeric corner counts as 1, so it stops the all-zero shortcut below. It
      // is marked absent further down, so restore removes it instead of writing the 1.
      if (!value.isInt() && !value.isReal()) value = hv::Value(1);
      allZero = allZero && value.intValue() == 0;
      old.push_back(std::move(value));
    }
    // When all four corners already hold 0, nothing is recorded or written. The restore step then
    // finds no entries and leaves the corners alone.
    if (allZero) return;
    std::vector<Record> records;
    // old[i] belongs to kCorners[i] because both loops walk the same array in the same order.
    for (size_t i = 0; i < std::size(kCorners); ++i) {
      records.push_back({kCorners[i].restoreKey, old[i]});
      // The preference is read again here because old[i] has already been replaced by 1 when it
      // was missing.
      if (dock.objectForKey(kCorners[i].preference).isNull())
        records.back().absent = HVAbsentPreference{"com.apple.dock", kCorners[i].preference, false};
    }
    // The record is stored before any write, so a stop after a crash midway still knows the old
    // values.
    record(records);
    bool written = true;
    // setObject comes first in the && so that each corner is still written after an earlier one
    // fails. Written ends false if any write failed.
    for (const Corner& corner : kCorners) written = dock.setObject(corner.preference, hv::Value(0)) && written;
    // Set even when the writes fail, so the Dock is restarted and rereads whatever did change.
    needsDockRestart_ = true;
    if (!dock.synchronize() || !written) switchNotWritten("hot corners", "could not write the preferences");
  });
}

void HVSystemLockdown::_restoreExposeHotCornersIfNeeded() {
  runStep({"_restoreExposeHotCornersIfNeeded", "_restoreExposeHotCornersIfNeeded", "Restoring", MLogLevelVerbose}, [&] {
    hv::UserDefaults dock("com.apple.dock");
    bool written = true;
    // A corner is written only when it has an entry, had a value before the lockdown (absent ones
    // are removed by restoreAbsentPreferences), and does not already hold the recorded number.
    for (const Corner& corner : kCorners)
      if (const hv::Value* saved = entry(corner.restoreKey))
        if (!hadNoValue({"com.apple.dock", corner.preference, false}) &&
            !sameNumber(dock.objectForKey(corner.preference), *saved))
          written = dock.setObject(corner.preference, *saved) && written;
    // One failed write or sync marks all four corners as not restored under com.apple.dock.
    // restoreAbsentPreferences then keeps that domain's removals for a later try.
    if (!dock.synchronize() || !written) {
      for (const Corner& corner : kCorners) notRestored({corner.restoreKey}, "com.apple.dock");
      log(MLogLevelError, privateFunction("_restoreExposeHotCornersIfNeeded").c_str(),
          "failed to restore the hot corners: could not write the preferences");
    }
    // Set unconditionally, even when no corner needed writing.
    needsDockRestart_ = true;
  });
}

// ---- Handoff

void HVSystemLockdown::_disableHandoffIfNeeded() {
  // Both switches are looked up by restore key and dereferenced, so the lookups must find these
  // keys.
  const HVPreferenceSwitch& receiving = *HVPreferenceSwitchForRestoreKey("handoffEnabled1");
  const HVPreferenceSwitch& advertising = *HVPreferenceSwitchForRestoreKey("handoffEnabled2");
  // Both switches run as a single step, labelled by the receiving switch's disable Step.
  runStep(receiving.disable, [&] {
    const std::string fn = privateFunction("_disableHandoffIfNeeded");
    // The third argument is true here and in the absent record below, so the read, the write and
    // the later removal all use the same host setting.
    CommandOutcome readReceiving = run(HVDefaultsCommand::read(receiving.domain, receiving.key, true));
    if (!readReceiving.ok)
      log(MLogLevelDebug, fn.c_str(), fmt::format("Error reading ActivityReceivingAllowed: '{}'", readReceiving.error));
    CommandOutcome readAdvertising = run(HVDefaultsCommand::read(advertising.domain, advertising.key, true));
    if (!readAdvertising.ok)
      log(MLogLevelDebug, fn.c_str(),
          fmt::format("Error reading ActivityAdvertisingAllowed: '{}'", readAdvertising.error));

    std::vector<Record> records;
    // The old value is stored as a bool: true only when the read worked and gave 1. A failed read
    // stores false and marks the preference absent, so restore removes it rather than writing
    // false.
    for (auto [r, read] : {std::pair{&receiving, &readReceiving}, std::pair{&advertising, &readAdvertising}}) {
      records.push_back({r->restoreKey, hv::Value(read->ok && read->intValue() == 1)});
      if (!read->ok) records.back().absent = HVAbsentPreference{r->domain, r->key, true};
    }
    // Recorded before either write, so a crash between writes still leaves the record to restore
    // from.
    record(records);
    // Each switch is written on its own, and a failure on one does not stop the other.
    for (const HVPreferenceSwitch* r : {&receiving, &advertising}) {
      CommandOutcome written = run(HVDefaultsCommand::write(r->domain, r->key, r->lockType, r->lockValue, true));
      if (!written.ok) {
        log(MLogLevelDebug, fn.c_str(), fmt::format(fmt::runtime(r->disableFailure), written.error));
        switchNotWritten(r->restoreKey, written.error);
      }
    }
    log(MLogLevelInfo, fn.c_str(), "_disableHandoffIfNeeded end");
  });
}

void HVSystemLockdown::_restoreHandoff() {
  const HVPreferenceSwitch& receiving = *HVPreferenceSwitchForRestoreKey("handoffEnabled1");
  const HVPreferenceSwitch& advertising = *HVPreferenceSwitchForRestoreKey("handoffEnabled2");
  runStep(receiving.restore, [&] {
    const std::string fn = privateFunction("_restoreHandoff");
    // The advertising value goes back only together with the receiving one.
    if (!entry(receiving.restoreKey)) return;
    for (const HVPreferenceSwitch* r : {&receiving, &advertising}) {
      const hv::Value* saved = entry(r->restoreKey);
      // A preference recorded as absent is skipped here; restoreAbsentPreferences removes it
      // instead.
      if (!saved || hadNoValue({r->domain, r->key, r->currentHost})) continue;
      CommandOutcome written = run(*HVDefaultsCommand::restore(*r, *saved));
      // A failed write counts only when the preference does not already hold the saved value.
      if (!written.ok && !HVDefaultsCommand::holds(*r, *saved)) {
        notRestored({r->restoreKey}, r->domain);
        log(MLogLevelDebug, fn.c_str(), fmt::format(fmt::runtime(r->restoreFailure), written.error));
      }
    }
  });
}

// ---- symbolic hot key 184

void HVSystemLockdown::_disableHotKey() {
  runStep({"_disableHotKey", "_disableHotKey", "Disabling", MLogLevelInfo}, [&] {
    // Cleared first so that an early return leaves the flag false, and restore then relies on the
    // file entry alone.
    hotKeyDisabled_ = false;
    // When the key is already off, nothing is recorded and restore has nothing to switch back on.
    if (!hv::SymbolicHotKeys::shared().isEnabled(kLookUpHotKey)) return;
    // Recorded before the switch, so the file already tells the story if the process dies right
    // after it.
    record("CGSIsSymbolicHotKeyEnabled", hv::Value("YES"));
    if (!hv::SymbolicHotKeys::shared().setEnabled(kLookUpHotKey, false))
      switchNotWritten("CGSIsSymbolicHotKeyEnabled", "could not switch the hot key off");
    hotKeyDisabled_ = true;
  });
}

void HVSystemLockdown::_restoreHotKey() {
  runStep({"_restoreHotKey", "_restoreHotKey", "Restoring", MLogLevelVerbose}, [&] {
    // After a crash only the file tells that the hot key was switched off.
    const hv::Value* saved = entry("CGSIsSymbolicHotKeyEnabled");
    // Only the string "YES" counts; a missing or differently typed entry does not.
    bool recorded = saved && saved->asString() && *saved->asString() == "YES";
    // The key is switched on only when it is off now. A failed switch is marked not restored with
    // an empty domain.
    if ((hotKeyDisabled_ || recorded) && !hv::SymbolicHotKeys::shared().isEnabled(kLookUpHotKey) &&
        !hv::SymbolicHotKeys::shared().setEnabled(kLookUpHotKey, true))
      notRestored({"CGSIsSymbolicHotKeyEnabled"}, "");
  });
}

// ---- symbolic hot keys

void HVSystemLockdown::_disableExposeShortcuts() {
  runStep({"_disableExposeShortcuts", "_disableExposeShortcuts", "Disabling", MLogLevelInfo}, [&] {
    const std::string fn = privateFunction("_disableExposeShortcuts");
    hv::UserDefaults hotKeys("com.apple.symbolichotkeys");
    // Read before the backup and before any write, so the disabled dictionary below starts from
    // the user's current shortcuts.
    std::optional<hv::Dictionary> current = hotKeys.dictionaryForKey("AppleSymbolicHotKeys");

    // backUpHotKeys returns an EEXIST error when a backup already exists, which is the case the
    // check below lets through.
    if (hv::files::existsNoFollow(HVRestoreFile::userHotKeysPath())) {
      if (hv::Status copied = backUpHotKeys(); !copied) {
        log(MLogLevelError, fn.c_str(),
            fmt::format("Failed to copy original plist file: {}", copied.error().description));
        // The copy is what puts the shortcuts back; an earlier run's copy (EEXIST) holds
        // them from before that run and does instead.
        if (!hv::files::hasErrno(copied.error(), EEXIST)) stopSwitching(copied.error().description);
      }
    } else {
      // With no user file there is nothing to copy. Recording the key as absent makes the restore
      // remove the AppleSymbolicHotKeys value written below.
      log(MLogLevelError, fn.c_str(), "Original plist file does not exist");
      recordAbsent("", {"com.apple.symbolichotkeys", "AppleSymbolicHotKeys", false});
    }

    // Shortcuts not in the list keep their entries. Each listed key's entry is replaced as a whole
    // by {enabled = false}, dropping any other fields it held.
    hv::Dictionary disabled = current.value_or(hv::Dictionary{});
    for (const std::string& key : disabledSymbolicHotKeys())
      disabled.set(key, hv::Value(hv::Dictionary{{"enabled", hv::Value(false)}}));
    const bool written = hotKeys.setObject("AppleSymbolicHotKeys", hv::Value(std::move(disabled)));
    if (!hotKeys.synchronize() || !written) switchNotWritten("AppleSymbolicHotKeys", "could not write the preferences");
    // Called after the write, whether or not it worked.
    refreshMapping();
  });
}

void HVSystemLockdown::_restoreExposeShortcutsIfNeeded() {
  // The step is labelled "_restoreExposeShortcuts", not by this method's name.
  Step step{"_restoreExposeShortcuts", "_restoreExposeShortcuts", "Restoring", MLogLevelInfo};
  runStep(step, [&] {
    const std::string fn = privateFunction("_restoreExposeShortcutsIfNeeded");
    const std::string backup = HVRestoreFile::hotKeysBackupPath();
    // When the restore file could not be read, the backup is kept and nothing is put back.
    if (hv::files::existsNoFollow(backup) && restoreFileUnread_) {
      // Its record (a link of the user's, its digest) is in the file that cannot be read.
      hotKeysBackupLeft_ = true;
      return;
    }
    if (hv::files::existsNoFollow(backup)) {
      // Put back by rename over the user's file: it is never left empty or half written, and
      // a damaged backup leaves it as it is.
      if (hv::Status copied = HVRestoreFile::putBackHotKeys(entry(HVRestoreFile::kHotKeysBackupKey)); !copied) {
        // The backup may be the only copy of the user's shortcuts: it stays for the next try
        // (or a person), and so do the restore file and the relaunch guard.
        hotKeysBackupLeft_ = true;
        notRestored({HVRestoreFile::kHotKeysBackupKey}, "com.apple.symbolichotkeys");
        log(MLogLevelError, fn.c_str(),
            fmt::format("Failed to copy backup plist file: {}", copied.error().description));
        return;
      }
      // A backup that cannot be removed is only logged. The next backUpHotKeys then sees it and
      // returns EEXIST.
      if (hv::Status removed = hv::files::remove(backup); !removed)
        log(MLogLevelError, fn.c_str(),
            fmt::format("Failed to remove backup plist file: {}", removed.error().description));
      // A failed sync ends the step before refreshPlist and refreshMapping run.
      if (!hv::UserDefaults("com.apple.symbolichotkeys").synchronize()) {
        log(MLogLevelError, fn.c_str(), "Failed to synchronize preferences");
        return;
      }
      refreshPlist();
    } else {
      log(MLogLevelError, fn.c_str(), "Backup plist file does not exist");
    }
    refreshMapping();
    log(MLogLevelInfo, fn.c_str(), "_restoreExposeShortcuts completed successfully");
  });
}

// Reads the user's shortcuts file, records what the copy holds, then writes the copy. On any
// failure it returns the error and leaves the caller to decide.
hv::Status HVSystemLockdown::backUpHotKeys() {
  // An earlier run's backup holds the shortcuts from before that run.
  if (hv::files::existsNoFollow(HVRestoreFile::hotKeysBackupPath()))
    return hv::files::posixError(EEXIST, "copy", HVRestoreFile::hotKeysBackupPath());
  hv::Result<HVRestoreFile::HotKeysCopy> copy = HVRestoreFile::readUserHotKeys();
  // A failed read returns before anything is recorded, so no entry points at a backup that was
  // never made.
  if (!copy.ok()) return copy.error();
  // What the backup holds is on record before the backup is made; an inherited record
  // without its backup vouches for nothing.
  inheritedKeys_.erase(std::string(HVRestoreFile::kHotKeysBackupKey));
  record(std::string(HVRestoreFile::kHotKeysBackupKey), HVRestoreFile::hotKeysBackupEntry(*copy));
  // Writes the same copy that was just recorded, so the entry and the backup describe one file.
  return HVRestoreFile::backUpHotKeys(*copy);
}

// ---- services menu

void HVSystemLockdown::_disablePbsPlist() {
  runStep({"_disablePbsPlist", "_disablePbsPlist", "Disabling", MLogLevelInfo}, [&] {
    hv::UserDefaults pbs("pbs");
    std::optional<hv::Dictionary> status = pbs.dictionaryForKey("NSServicesStatus");
    // With no NSServicesStatus there is nothing to switch off. A stale "pbs" entry is dropped
    // unless it was inherited from an earlier run's file, which must still be able to restore it.
    if (!status) {
      if (!inheritedKeys_.count("pbs")) removeEntry("pbs");
      return;
    }
    // The whole dictionary, as it was, is recorded before any change.
    record("pbs", hv::Value(*status));
    hv::Dictionary services = *status;
    // Each service gets both menu flags and both presentation modes set to false. A service whose
    // value is not a dictionary is replaced by one holding only these flags.
    for (const std::string& service : services.keys()) {
      hv::Value item = services.get(service);
      if (!item.isDictionary()) item = hv::Value(hv::Dictionary{});
      item["enabled_services_menu"] = hv::Value(false);
      item["enabled_context_menu"] = hv::Value(false);
      hv::Value modes = item["presentation_modes"];
      if (!modes.isDictionary()) modes = hv::Value(hv::Dictionary{});
      modes["ContextMenu"] = hv::Value(false);
      modes["ServicesMenu"] = hv::Value(false);
      item["presentation_modes"] = std::move(modes);
      services.set(service, std::move(item));
      // The dictionary is written again after each service, so the last pass writes every change.
      // With no services, nothing is written.
      const bool written = pbs.setObject("NSServicesStatus", hv::Value(services));
      if (!pbs.synchronize() || !written) switchNotWritten("pbs", "could not write the preferences");
    }
  });
}

void HVSystemLockdown::_restorePbsPlist() {
  runStep({"_restorePbsPlist", "_restorePbsPlist", "Restoring", MLogLevelVerbose}, [&] {
    const hv::Value* saved = entry("pbs");
    if (!saved) return;
    hv::UserDefaults pbs("pbs");
    // When the current value already equals the recorded one, there is no write, so a repeated
    // restore does nothing.
    const bool held = pbs.objectForKey("NSServicesStatus") == *saved;
    if (!held && (!pbs.setObject("NSServicesStatus", *saved) || !pbs.synchronize())) {
      notRestored({"pbs"}, "pbs");
      log(MLogLevelError, privateFunction("_restorePbsPlist").c_str(),
          "failed to restore the services menu: could not write the preferences");
    }
    // The entry is removed whether or not the write worked.
    removeEntry("pbs");
    refreshMapping();
  });
}

// ---- Dock auto-hide

void HVSystemLockdown::_disableDockAutohide() {
  // With the system panel hidden and switching allowed the Dock is how the user switches.
  HVSettings& settings = HVSettings::settings();
  // When the Dock is the user's way to switch apps, none of its settings are changed or recorded.
  if (!settings.showSystemPanel() && settings.allowUsersToSwitchBetweenWhitelistApps()) return;

  runStep({"_disableDockAutohide", "_disableDockAutohide", "Disabling", MLogLevelInfo}, [&] {
    const std::string fn = privateFunction("_disableDockAutohide");
    // Indexed the same way as rows, so readFailures[i] names the read of rows[i].
    const char* readFailures[] = {"failed to read autohide: '{}'", "failed to read autohide_delay: '{}'",
                                  "failed to read no_bounching: '{}'"};
    const HVPreferenceSwitch* rows[] = {HVPreferenceSwitchForRestoreKey("autohide"),
                                        HVPreferenceSwitchForRestoreKey("autohide-delay"),
                                        HVPreferenceSwitchForRestoreKey("no-bouncing")};
    std::vector<CommandOutcome> reads;
    for (size_t i = 0; i < 3; ++i) {
      // Unlike the Handoff reads, these pass no host flag, matching the false in their absent
      // records below.
      reads.push_back(run(HVDefaultsCommand::read(rows[i]->domain, rows[i]->key)));
      if (!reads.back().ok)
        log(MLogLevelDebug, fn.c_str(), fmt::format(fmt::runtime(readFailures[i]), reads.back().error));
    }
    // autohide and no-bouncing are stored as bools (true only for a read of 1). The delay is
    // parsed from the read text as a double, and a failed read stores 0.0.
    std::vector<Record> records = {
        {"autohide", hv::Value(reads[0].ok && reads[0].intValue() == 1)},
        {"autohide-delay", hv::Value(reads[1].ok ? hv::Value(reads[1].text).doubleValue() : 0.0)},
        {"no-bouncing", hv::Value(reads[2].ok && reads[2].intValue() == 1)}};
    // Each failed read is marked absent, so restore removes that preference rather than writing
    // the placeholder.
    for (size_t i = 0; i < 3; ++i)
      if (!reads[i].ok) records[i].absent = HVAbsentPreference{rows[i]->domain, rows[i]->key, false};
    record(records);

    // Each write that worked is followed by a Dock restart.
    for (const HVPreferenceSwitch* r : rows) {
      // The restart below runs after each of the three writes, and its result is ignored.
      CommandOutcome written = run(HVDefaultsCommand::write(r->domain, r->key, r->lockType, r->lockValue));
      if (!written.ok) {
        log(MLogLevelDebug, fn.c_str(), fmt::format(fmt::runtime(r->disableFailure), written.error));
        switchNotWritten(r->restoreKey, written.error);
      }
      (void)run(HVRestartCommand::dock());
    }
  });
}

void HVSystemLockdown::_restoreAutoHideIfNeeded() {
  const HVPreferenceSwitch& first = *HVPreferenceSwitchForRestoreKey("autohide");
  // All three preferences restore under the autohide row's Step.
  runStep(first.restore, [&] {
    const std::string fn = privateFunction("_restoreAutoHideIfNeeded");
    // In order; the first missing entry ends the step.
    for (const char* key : {"autohide", "autohide-delay", "no-bouncing"}) {
      const HVPreferenceSwitch& r = *HVPreferenceSwitchForRestoreKey(key);
      const hv::Value* saved = entry(key);
      if (!saved) return;
      // Absent preferences are left for restoreAbsentPreferences to remove.
      if (hadNoValue({r.domain, r.key, r.currentHost})) continue;
      CommandOutcome written = run(*HVDefaultsCommand::restore(r, *saved));
      // A failed write counts only when the preference does not already hold the saved value.
      if (!written.ok && !HVDefaultsCommand::holds(r, *saved)) {
        notRestored({key}, r.domain);
        log(MLogLevelDebug, fn.c_str(), fmt::format(fmt::runtime(r.restoreFailure), written.error));
      }
    }
  });
}

// ---- Touch Bar

void HVSystemLockdown::_disableTouchBar() {
  Step step{"_disableTouchBar", "_disableTouchBar", "Disabling", MLogLevelInfo};
  // Tagged "TouchBar" and set to log exceptions as errors, matching _restoreTouchBar.
  step.tag = "TouchBar";
  step.exceptionLevel = MLogLevelError;
  runStep(step, [&] {
    touchBarPlistPath_ = kTouchBarPlist;
    // Checked on the expanded path, because the stored path starts with "~".
    plistExist_ = hv::files::exists(hv::Paths::expandTilde(touchBarPlistPath_));
    // Recorded before any write; _restoreTouchBar decides everything from this entry.
    record("TouchBarPlistExisted", hv::Value(plistExist_));
    // Must run before the two writes so that it reads the user's values, not the locked ones.
    _storeTouchBarSettings();
    _setTouchBarToFunctionKeys();
    _configureTouchBarFnModes();
  });
}

void HVSystemLockdown::_storeTouchBarSettings() {
  const std::string fn = privateFunction("_storeTouchBarSettings");
  // With no plist, no mode is recorded, and restore deletes the file that the writes below create.
  if (!plistExist_) {
    log(MLogLevelDebug, fn.c_str(), "Touch Bar plist does not exist, creating new one");
    return;
  }
  CommandOutcome mode = run(HVDefaultsCommand::read(kTouchBarDomain, "PresentationModeGlobal"));
  if (mode.ok) {
    // Kept in memory so _storeFnModesSettings can look up the fn mode that belongs to this global
    // mode.
    currentPresentationModeGlobal_ = mode.text;
    record("PresentationModeGlobal", hv::Value(mode.text));
    log(MLogLevelDebug, fn.c_str(), fmt::format("Stored current Touch Bar mode: {}", mode.text));
  } else {
    log(MLogLevelDebug, fn.c_str(), fmt::format("Error reading PresentationModeGlobal: '{}'", mode.error));
    // Recorded as absent, so restore removes the value written by _setTouchBarToFunctionKeys.
    recordAbsent("PresentationModeGlobal", {kTouchBarDomain, "PresentationModeGlobal", false});
  }
  _storeFnModesSettings();
  log(MLogLevelDebug, fn.c_str(), "Using existing Touch Bar plist");
}

void HVSystemLockdown::_storeFnModesSettings() {
  const std::string fn = privateFunction("_storeFnModesSettings");
  CommandOutcome modes = run(HVDefaultsCommand::read(kTouchBarDomain, "PresentationModeFnModes"));
  if (!modes.ok) {
    log(MLogLevelDebug, fn.c_str(), fmt::format("Error reading PresentationModeFnModes: '{}'", modes.error));
    recordAbsent("PresentationModeFnModes", {kTouchBarDomain, "PresentationModeFnModes", false});
    return;
  }
  log(MLogLevelDebug, fn.c_str(), fmt::format("Raw dictionary string: {}", modes.text));
  // The command's text output is parsed as an OpenStep property list. It is used only to find the
  // entry for the current global mode.
  hv::Result<hv::Value> parsed = hv::openstep::parse(modes.text);
  // When the text is not a dictionary, neither the whole dictionary nor the function-keys entry is
  // recorded.
  if (!parsed.ok() || !parsed->asDictionary()) {
    log(MLogLevelDebug, fn.c_str(),
        fmt::format("Property list parsing error: {}", parsed.ok() ? "not a dictionary" : parsed.error().description));
    return;
  }
  // The whole dictionary with its types, so that the stop puts every mode back.
  hv::Value typed = hv::UserDefaults(kTouchBarDomain).objectForKey("PresentationModeFnModes");
  if (typed.isDictionary()) record("PresentationModeFnModes", typed);

  // Looks up the dictionary entry keyed by the stored global mode; for example, global "X" with
  // dictionary {X = Y} records Y. When no global mode was stored, there is no lookup.
  const hv::Value* found =
      currentPresentationModeGlobal_ ? parsed->asDictionary()->find(*currentPresentationModeGlobal_) : nullptr;
  if (found) {
    log(MLogLevelDebug, fn.c_str(), fmt::format("Function keys value found: {}", found->description()));
    record("PresentationModeFnModes_functionKeys", *found);
  } else {
    log(MLogLevelDebug, fn.c_str(),
        fmt::format("Function keys value not found in dictionary: {}", parsed->description()));
  }
}

// Returns true only when the ControlStrip restart worked.
bool HVSystemLockdown::restartTouchBarProcesses(const char* failureText, const char* successText) {
  const std::string fn = privateFunction("_restartTouchBarProcesses");
  // Both run, as "pkill 'Touch Bar Agent'; killall ControlStrip" would; the last decides.
  (void)run(HVRestartCommand::touchBarAgent());
  CommandOutcome restarted = run(HVRestartCommand::controlStrip());
  if (!restarted.ok) {
    log(MLogLevelError, fn.c_str(), fmt::format(fmt::runtime(failureText), restarted.error));
  } else {
    log(MLogLevelInfo, fn.c_str(), successText);
  }
  return restarted.ok;
}

void HVSystemLockdown::_setTouchBarToFunctionKeys() {
  const std::string fn = privateFunction("_setTouchBarToFunctionKeys");
  CommandOutcome written =
      run(HVDefaultsCommand::write(kTouchBarDomain, "PresentationModeGlobal", "-string", "functionKeys"));
  if (!written.ok) {
    log(MLogLevelError, fn.c_str(), fmt::format("Failed to set Touch Bar mode: {}", written.error));
    switchNotWritten("PresentationModeGlobal", written.error);
  }
  const std::string success = fmt::format(
      "Successfully disabled Touch Bar and set to function keys (Plist existed: {})", plistExist_ ? "Yes" : "No");
  restartTouchBarProcesses("Failed to restart Touch Bar processes: {}", success.c_str());
}

void HVSystemLockdown::_configureTouchBarFnModes() {
  const std::string fn = privateFunction("_configureTouchBarFnModes");
  // A -dict write replaces the whole PresentationModeFnModes value with this one pair. That is why
  // _storeFnModesSettings records the full dictionary for restore.
  CommandOutcome written = run(hv::Command("defaults", {"write", kTouchBarDomain, "PresentationModeFnModes", "-dict",
                                                        "functionKeys", "-string", "functionKeys"}));
  if (!written.ok) {
    log(MLogLevelError, fn.c_str(), fmt::format("Failed to set Touch Bar function keys mode: {}", written.error));
    switchNotWritten("PresentationModeFnModes", written.error);
  }
  restartTouchBarProcesses("Failed to restart Touch Bar processes: {}",
                           "Successfully set Touch Bar function keys mode");
}

void HVSystemLockdown::_restoreTouchBar() {
  Step step{"_restoreTouchBar", "_restoreTouchBar", "Restoring", MLogLevelInfo};
  step.tag = "TouchBar";
  step.exceptionLevel = MLogLevelError;
  runStep(step, [&] {
    const std::string fn = privateFunction("_restoreTouchBar");
    // Decided by the file's entries, so that a stop after a crash does the same; without
    // an entry nothing was changed and the user's file is left alone.
    const hv::Value* existed = entry("TouchBarPlistExisted");
    // A missing or non-bool entry means nothing is done.
    if (!existed || !existed->isBool()) return;
    // Any one failure marks all four Touch Bar keys as not restored in its domain.
    auto failed = [&] {
      notRestored({"TouchBarPlistExisted", "PresentationModeGlobal", "PresentationModeFnModes",
                   "PresentationModeFnModes_functionKeys"},
                  kTouchBarDomain);
    };
    // The file did not exist before the lockdown, so it is removed and no values are rewritten or
    // processes restarted. A file that is already gone counts as success.
    if (!existed->boolValue()) {
      const std::string path = hv::Paths::expandTilde(kTouchBarPlist);
      if (hv::Status removed = hv::files::removeIfExists(path); !removed) {
        failed();
        log(MLogLevelError, fn.c_str(),
            fmt::format("Failed to remove Touch Bar plist: {}", removed.error().description));
      } else {
        log(MLogLevelDebug, fn.c_str(), "Successfully removed Touch Bar plist as it didn't exist originally");
      }
      return;
    }

    const hv::Value* mode = entry("PresentationModeGlobal");
    const hv::Value* allModes = entry("PresentationModeFnModes");
    const hv::Value* functionKeys = entry("PresentationModeFnModes_functionKeys");
    // The full typed dictionary is preferred. It is written only when the current value differs
    // from it.
    if (allModes) {
      log(MLogLevelDebug, fn.c_str(), fmt::format("Restoring PresentationModeFnModes to {}", allModes->description()));
      hv::UserDefaults touchBar(kTouchBarDomain);
      if (touchBar.objectForKey("PresentationModeFnModes") == *allModes ||
          (touchBar.setObject("PresentationModeFnModes", *allModes) && touchBar.synchronize())) {
        log(MLogLevelDebug, fn.c_str(),
            fmt::format("Successfully restored PresentationModeFnModes to {}", allModes->description()));
      } else {
        failed();
        log(MLogLevelError, fn.c_str(), "Failed to restore PresentationModeFnModes: could not write the preferences");
      }
    } else if (functionKeys && mode) {
      const std::string value = functionKeys->stringValue().value_or("");
      log(MLogLevelDebug, fn.c_str(), fmt::format("Restoring PresentationModeFnModes to {}", value));
      CommandOutcome written = run(hv::Command("defaults", {"write", kTouchBarDomain, "PresentationModeFnModes",
                                                            "-dict", *mode->asString(), "-string", value}));
      if (!written.ok) {
        failed();
        log(MLogLevelError, fn.c_str(), fmt::format("Failed to restore PresentationModeFnModes: {}", written.error));
      } else {
        log(MLogLevelDebug, fn.c_str(), fmt::format("Successfully restored PresentationModeFnModes to {}", value));
      }
    }
    if (mode) {
      CommandOutcome written =
          run(HVDefaultsCommand::write(kTouchBarDomain, "PresentationModeGlobal", "-string", *mode->asString()));
      // A failed write counts only when the domain does not already hold the recorded text.
      if (!written.ok && !HVDefaultsCommand::holdsText(kTouchBarDomain, "PresentationModeGlobal", *mode->asString())) {
        failed();
        log(MLogLevelError, fn.c_str(), fmt::format("Failed to restore Touch Bar mode: {}", written.error));
      } else {
        log(MLogLevelInfo, fn.c_str(), fmt::format("Successfully restored Touch Bar mode to: {}", *mode->asString()));
      }
    }
    // Runs after every restore that reaches here, whether or not any write failed.
    restartTouchBarProcesses("Failed to restart Touch Bar processes: {}", "Successfully restarted Touch Bar processes");
  });
}

// ---- preferences that had no value

void HVSystemLockdown::restoreAbsentPreferences() {
  runStep({"_restoreAbsentPreferences", "_restoreAbsentPreferences", "Restoring", MLogLevelVerbose}, [&] {
    const std::string fn = privateFunction("_restoreAbsentPreferences");
    // Without restore settings, there are no absent preferences to work through.
    if (!restoreSystemSettings_) return;
    bool touchBar = false;
    for (const HVAbsentPreference& preference : HVRestoreFile::absentPreferences(*restoreSystemSettings_)) {
      // A domain whose values are not all back keeps its removals for the same next try; a
      // preference that has no value (a run that ended before its change) needs none.
      if (notRestoredDomains_.count(preference.domain)) {
        absentLeft_.push_back(preference);
        continue;
      }
      // Preferences with no current value are skipped, and absentLeft_ does not get them.
      if (!HVDefaultsCommand::hasValue(preference.domain, preference.key, preference.currentHost)) continue;
      // Uses the same host flag that was recorded with the preference.
      CommandOutcome removed =
          run(HVDefaultsCommand::remove(preference.domain, preference.key, preference.currentHost));
      if (!removed.ok) {
        absentLeft_.push_back(preference);
        log(MLogLevelDebug, fn.c_str(),
            fmt::format("failed to remove {} {}: '{}'", preference.domain, preference.key, removed.error));
      }
      // The flags are set for any preference that had a value in these domains, even when its
      // removal failed.
      if (preference.domain == "com.apple.dock") needsDockRestart_ = true;
      if (preference.domain == kTouchBarDomain) touchBar = true;
    }
    // Restarted once after the loop, however many Touch Bar preferences were removed.
    if (touchBar)
      restartTouchBarProcesses("Failed to restart Touch Bar processes: {}",
                               "Successfully restarted Touch Bar processes");

    // A file that held no value went with its domain's last value: it comes back as it was.
    std::vector<std::string> failures;
    // Handed the domains and preferences still outstanding, and fills failures with one text per
    // file that could not be put back.
    if (!HVRestoreFile::putBackEmptyPreferenceFiles(*restoreSystemSettings_, notRestoredDomains_, absentLeft_,
                                                    failures))
      notRestored({HVRestoreFile::kEmptyPreferenceFilesKey}, "");
    // Failures are only logged here; the overall result was marked not restored above.
    for (const std::string& failure : failures)
      log(MLogLevelError, fn.c_str(), fmt::format("failed to put back a preference file: {}", failure));
  });
}
