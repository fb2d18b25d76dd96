// The system lockdown: switches desktop features off at the start of a test, recording
// each old value in the restore file before changing it, and puts every value back at
// the stop, then removes the file. A crash leaves the file for the next stop (of this
// program or of the monitor).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/PTHHotKey.h"
#include "hv/error.h"
#include "hv/event.h"
#include "hv/value.h"
#include "restore/HVLockdownSwitchTable.h"

class HVSystemLockdown {
 public:
  using Factory = std::function<std::shared_ptr<HVSystemLockdown>()>;
  static std::shared_ptr<HVSystemLockdown> create();
  static void setFactory(Factory factory);

  HVSystemLockdown();
  virtual ~HVSystemLockdown();
  HVSystemLockdown(const HVSystemLockdown&) = delete;
  HVSystemLockdown& operator=(const HVSystemLockdown&) = delete;

  // Switches nothing off unless the restore file can be written first; a start whose file
  // cannot take a record stops there and puts back what it switched off (startFailure()).
  virtual void startLockdown();
  virtual void stopLockdown();
  // Whether the last stop put every value back. When it could not (a full disk), the
  // restore file holds only what is left and the relaunch guard is to stay, so that the
  // monitor or the next start tries again.
  virtual bool restoreComplete() const { return restoreComplete_; }
  // Why the last start did not lock down (the restore file's write error, or the switch
  // that could not be written); nullopt after a start that did.
  const std::optional<std::string>& startFailure() const { return startFailure_; }
  enum class StartFailureCause { RestoreFile, Switch };
  StartFailureCause startFailureCause() const { return startFailureCause_; }

  // Sets restoreFilePath() to the restore file's path.
  void creatingRestoreFilePath();
  // Writes the restore dictionary to the restore file (private, atomic).
  void checkRestoreFileWriteNeeded();
  // The key-event filter: true drops a key event with Control, Option or Command that
  // matches none of the allowed hot keys.
  bool shouldIgnoreCGEvent(const hv::SystemKeyEvent& event) const;
  void setAllowedHotKeys(std::vector<PTHHotKey> hotKeys) { allowedHotKeys_ = std::move(hotKeys); }

  const std::string& restoreFilePath() const { return restoreFilePath_; }
  // What must be put back; nullopt until a sequence set it.
  const std::optional<hv::Dictionary>& restoreSystemSettings() const { return restoreSystemSettings_; }
  bool needsDockRestart() const { return needsDockRestart_; }

 private:
  // One step of a sequence: its start line, and a guard that reports an exception and
  // lets the sequence go on.
  using Step = HVStepNames;
  struct CommandOutcome {
    bool ok = false;
    std::string text;   // standard output without its line end
    std::string error;  // a description of the failure
    int32_t intValue() const;
  };

  void runStep(const Step& step, const std::function<void()>& body);
  CommandOutcome run(const hv::Command& command) const;
  void log(int32_t level, const char* function, std::string_view message) const;
  bool osAtLeast(const hv::OSVersion& version) const;

  // The restore dictionary. Entries inherited from a file left by an earlier run win
  // over what this start reads (that run saw the values before any change); every
  // record is written to the file at once, before the change it prepares.
  // A value to record under `key` (none: only the mark), and the preference it was read
  // from when that had no value (the stop removes it again). A value and its mark go to
  // the file in one write: a value without its mark would be put back as a value the user
  // never had.
  struct Record {
    std::string key;
    std::optional<hv::Value> value;
    std::optional<HVAbsentPreference> absent = {};
  };
  void record(const std::vector<Record>& records);
  void record(const std::string& key, hv::Value value);
  void recordAbsent(const std::string& ownerKey, const HVAbsentPreference& preference);
  void removeEntry(const std::string& key);
  // Whether the restore dictionary lists the preference as one that had no value: its
  // recorded value is not written back, the removal of the absent preferences puts it back.
  bool hadNoValue(const HVAbsentPreference& preference) const;
  // Records what the hot keys' backup will hold, then writes it (EEXIST: an earlier run's
  // backup is there).
  [[nodiscard]] hv::Status backUpHotKeys();
  const hv::Value* entry(std::string_view key) const;
  [[nodiscard]] hv::Status persist();
  // Writes the dictionary with a new record; when that fails the record is dropped (the
  // dictionary goes back to `before`) and the start stops.
  void keepRecord(hv::Dictionary before);
  // Ends the switching of a start: the step that asks is left before its change.
  [[noreturn]] void stopSwitching(std::string reason, StartFailureCause cause = StartFailureCause::RestoreFile);
  // A switch whose change could not be written: the run would not be locked down, so the
  // start ends there.
  [[noreturn]] void switchNotWritten(std::string_view what, std::string_view error);
  void loadRestoreFile(bool forStart);
  // Removes the temporary files that atomic writes of an earlier run left where the
  // lockdown writes (a kill during the write): no other run is under way at a start, nor
  // at a stop that puts back an ended run's settings (under the lock of every lockdown).
  void removeWriteLeftovers();
  // A value of `domain` that could not be put back: its entry stays in the restore file,
  // and the domain's absent preferences are left for the next try too.
  void notRestored(std::initializer_list<std::string_view> keys, std::string_view domain);
  // After the restorers: removes the restore file, or rewrites it with what is left.
  void finishRestoreFile(const hv::Dictionary& before);
  void switchFeaturesOff();

  // Table-driven switches.
  void disableSwitch(const HVPreferenceSwitch& row);
  void restoreSwitch(const HVPreferenceSwitch& row);
  void followUp(const HVPreferenceSwitch& row, unsigned work, bool atStop);

  // Switches with their own rules.
  void _disableExposeHotCorners();
  void _restoreExposeHotCornersIfNeeded();
  void _disableHandoffIfNeeded();
  void _restoreHandoff();
  void _disableHotKey();
  void _restoreHotKey();
  void _disableExposeShortcuts();
  void _restoreExposeShortcutsIfNeeded();
  void _disablePbsPlist();
  void _restorePbsPlist();
  void _disableDockAutohide();
  void _restoreAutoHideIfNeeded();
  void _disableTouchBar();
  void _storeTouchBarSettings();
  void _storeFnModesSettings();
  void _setTouchBarToFunctionKeys();
  void _configureTouchBarFnModes();
  void _restoreTouchBar();
  void restoreAbsentPreferences();

  void _killallDock();
  void refreshMapping();
  void refreshPlist();
  void _restartSystemAdministrationFramework();
  void _restartTextInputSwitcher();
  bool restartTouchBarProcesses(const char* failureText, const char* successText);

  std::string restoreFilePath_;
  std::optional<hv::Dictionary> restoreSystemSettings_;
  std::set<std::string> inheritedKeys_;
  // Entries of the file that could not be read fully: kept as they are, never put back.
  hv::Dictionary refusedEntries_;
  // The file was there and could not be read at all: it stays as it is.
  bool restoreFileUnread_ = false;
  // What the running stop could not put back.
  std::set<std::string, std::less<>> notRestoredKeys_;
  std::set<std::string, std::less<>> notRestoredDomains_;
  std::vector<HVAbsentPreference> absentLeft_;
  bool hotKeysBackupLeft_ = false;
  bool restoreComplete_ = true;
  std::optional<std::string> startFailure_;
  StartFailureCause startFailureCause_ = StartFailureCause::RestoreFile;
  bool switchingOff_ = false;
  bool needsDockRestart_ = false;
  bool hotKeyDisabled_ = false;
  std::vector<PTHHotKey> allowedHotKeys_;
  // Touch Bar state of this start.
  std::string touchBarPlistPath_;
  bool plistExist_ = false;
  std::optional<std::string> currentPresentationModeGlobal_;
};

// The event-tap callback: the event, or nothing when the lockdown drops it.
std::optional<hv::SystemKeyEvent> eventTapCallback(const HVSystemLockdown* lockdown, const hv::SystemKeyEvent& event);
