// The restore file: every desktop setting the lockdown switched off, with its old value,
// so that the browser's stop or, after a crash, the monitor can put it back.
// "~/Library/Application Support/ORN/restoreFile.plist", an XML property list holding one
// dictionary. Private (0600 in a 0700 folder) and written atomically.
//
// Depends on the platform layer only, so the monitor links it too.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.h"
#include "hv/value.h"

// What a restore-file entry must hold; anything else is skipped when the file is read.
enum class HVRestoreValueType {
  String,  // a short text
  Boolean,
  Integer,
  Real,           // a real or an integer
  Scalar,         // a short text or a number (the Touch Bar's function-key entry)
  Dictionary,     // any dictionary (the services menu, the Touch Bar's modes)
  AbsentList,     // "absentPreferences": the preferences that had no value before
  EmptyFileList,  // "emptyPreferenceFiles": the files that were there without a value
  ACAPreference,  // the page services' entry: a dictionary of short texts
};

// A preference the lockdown wrote where there was no value before: the stop removes it
// again after the restorers ran, so that "unset" comes back as unset.
struct HVAbsentPreference {
  std::string domain;
  std::string key;
  bool currentHost = false;
  bool operator==(const HVAbsentPreference&) const = default;
};

// A domain's file that was there before the run without a value in it (an empty dictionary,
// an empty file, one the desktop cannot read). The desktop's store removes a domain's file
// with its last value, so the stop makes it again as it was: its bytes and its mode.
struct HVEmptyPreferenceFile {
  std::string domain;
  bool currentHost = false;
  hv::Data bytes;
  mode_t mode = 0600;
};

class HVRestoreFile {
 public:
  static constexpr std::string_view kAbsentPreferencesKey = "absentPreferences";
  static constexpr std::string_view kACAPreferenceKey = "ACA_Preference";
  static constexpr std::string_view kRemoveMarker = "Remove";
  static constexpr std::string_view kEmptyPreferenceFilesKey = "emptyPreferenceFiles";
  // What the hot keys' backup holds: {"sha256": its bytes' digest in hex, "link": the text
  // of the link the user's file was, when it was one}. Recorded before the backup is made.
  static constexpr std::string_view kHotKeysBackupKey = "symbolicHotKeysBackup";
  // Bounds of what the file may hold.
  static constexpr uint64_t kMaxFileBytes = 1024 * 1024;
  static constexpr size_t kMaxTextBytes = 1024;
  static constexpr size_t kMaxEmptyFileBytes = 16 * 1024;

  // "~/Library/Application Support/ORN/restoreFile.plist", tilde expanded.
  static std::string path();
  // The copy of the user's symbolic-hot-keys preferences beside it.
  static std::string hotKeysBackupPath();
  // The user's symbolic-hot-keys preferences, which the lockdown changes.
  static std::string userHotKeysPath();

  // The type every known key must have; nullptr for a key the file may not hold.
  static const HVRestoreValueType* typeOfKey(std::string_view key);

  struct Contents {
    bool present = false;               // a file was there (readable or not)
    bool readable = false;              // it was a private-enough regular file with a dictionary
    hv::Dictionary entries;             // the entries that passed their checks
    std::vector<std::string> problems;  // one line per refused file or skipped entry
    // The entries that could not be read fully, as they are in the file: a restorer puts
    // none of them back and keeps them (and the relaunch guard) rather than guess. When the
    // absent-preference list is among them, so is every value that may have had no value
    // before (it cannot be told from a value the user had).
    hv::Dictionary refused;
    // The file's dictionary as read: the entries and the refused ones.
    hv::Dictionary whole() const;
    // A file was there and could not be read as a whole: it is the only record of the values
    // from before, so a restorer keeps it as it is (and the relaunch guard with it).
    bool keptUnread() const { return present && !readable; }
  };
  // Reads the file: a regular file (a link is refused), at most kMaxFileBytes, a
  // dictionary at the top; each entry of a known key with its type and within the
  // bounds, the others skipped with a problem line.
  static Contents read(const std::string& path = HVRestoreFile::path());
  // Writes the dictionary atomically (0600; the folder is made 0700 when missing): a
  // temporary file, synced, renamed over the file, then the folder synced.
  static hv::Status write(const hv::Dictionary& entries, const std::string& path = HVRestoreFile::path());
  // Removes the temporary files that atomic writes of a run killed half-way left where the
  // lockdown and its restore file write (regular files of this user, named as such
  // temporaries; the file of a running write would go too, so only while no other run can
  // write there). Returns the names removed.
  static std::vector<std::string> removeWriteLeftovers(const std::string& path = HVRestoreFile::path());

  // The user's hot-key preferences as the backup will hold them: the bytes (through a link
  // to a regular file: the link's text is kept), the mode and the owner.
  struct HotKeysCopy {
    hv::Data bytes;
    mode_t mode = 0600;
    uid_t owner = 0;
    gid_t group = 0;
    std::string link;               // empty: the user's file is a regular file
    bool linkLeadsNowhere = false;  // a link to no file: no bytes, nothing to make at its end
  };
  static hv::Result<HotKeysCopy> readUserHotKeys();
  // The entry under kHotKeysBackupKey that vouches for a backup of `copy`.
  static hv::Value hotKeysBackupEntry(const HotKeysCopy& copy);
  // Writes the backup the way the file is written, with the user's file's mode and owner:
  // while the run lasts the backup is the only whole copy of the user's shortcuts. An
  // existing backup (an earlier run's, from before that run) is kept: EEXIST.
  static hv::Status backUpHotKeys(const HotKeysCopy& copy);
  // Puts the backup back over the user's file, the same way, with the backup's mode and
  // owner. With its entry (`entry`: the kHotKeysBackupKey value, or nullptr) the backup is
  // put back byte for byte when its digest matches, whatever it holds (a file that was
  // empty or broken before comes back as it was), and a link comes back as the link, the
  // bytes going to its target (a link that led to no file comes back alone). Without one (an earlier version's backup)
  // only a backup holding a property-list dictionary is put back. Else an error, and the user's file and the backup
  // stay as they are. The backup is not removed.
  static hv::Status putBackHotKeys(const hv::Value* entry);

  // The absent preferences listed in checked entries (only preferences the lockdown
  // itself writes pass the read's checks).
  static std::vector<HVAbsentPreference> absentPreferences(const hv::Dictionary& entries);
  static hv::Value absentPreferenceValue(const HVAbsentPreference& preference);
  // Whether the entries list the preference as one that had no value: a value recorded for
  // it is not written back (the removal after the restorers puts it back).
  static bool recordedAbsent(const hv::Dictionary& entries, const HVAbsentPreference& preference);

  // Adds to the entries each file of a domain the lockdown writes that holds no value now
  // (a regular file of at most kMaxEmptyFileBytes). A file the entries list already (an
  // earlier run's record, from before that run) keeps its record.
  static void recordEmptyPreferenceFiles(hv::Dictionary& entries);
  static std::vector<HVEmptyPreferenceFile> emptyPreferenceFiles(const hv::Dictionary& entries);
  // Makes again each listed file that is missing now, except in a domain that still holds
  // values of the run (one not put back, or an absent preference left to remove). False
  // when a file is left for the next try; `failures` gets the reasons of the failed writes.
  static bool putBackEmptyPreferenceFiles(const hv::Dictionary& entries,
                                          const std::set<std::string, std::less<>>& notRestoredDomains,
                                          const std::vector<HVAbsentPreference>& absentLeft,
                                          std::vector<std::string>& failures);

  // What a stop that could not put everything back keeps for the next try: the entries of
  // `entries` named in `keys`, the absent preferences still to remove, and the entries
  // refused when the file was read, as they were.
  static hv::Dictionary remainder(const hv::Dictionary& entries, const std::set<std::string, std::less<>>& keys,
                                  const std::vector<HVAbsentPreference>& absent, const hv::Dictionary& refused = {});
};
