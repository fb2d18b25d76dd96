// A restore writes each file beside its place under a temporary name first and renames it over
// the old file once whole; a run killed half way leaves that temporary in the application's
// folder, where a file of the application's own may carry the same name. So each run records
// the temporaries it makes (which folder, which file), and only what a run that has ended
// recorded, still there as the same file, is ever removed.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/SSZipArchive.h"
#include "hv/directory_beneath.h"

class HVUnpackRecord {
 public:
  // The record of one run unpacking into `destination`; written from the start, in the
  // program's own folder (reached without following a link), and removed with the object (the
  // run is over).
  explicit HVUnpackRecord(const hv::DirectoryBeneath& destination);
  ~HVUnpackRecord();
  HVUnpackRecord(const HVUnpackRecord&) = delete;
  HVUnpackRecord& operator=(const HVUnpackRecord&) = delete;

  // For the unzip: notes each temporary as it is made.
  SSZipTemporaryNotice notice();

  // Removes what the runs of processes that have ended left, and their records; those of a
  // run whose process id a run of this program holds now wait until that one has ended too
  // (it names its temporaries as the ended run did).
  static void removeLeftoversOfEndedRuns();

  // The temporaries runs still going have recorded, by file identity.
  class Temporaries {
   public:
    // Whether the file at `relativePath` beneath `working` is one of them: named as a
    // temporary is and that very file (an application file of that name is none).
    bool holds(const hv::DirectoryBeneath& working, const std::string& relativePath) const;
    void insert(std::pair<unsigned long long, unsigned long long> identity) { identities_.insert(identity); }

   private:
    std::set<std::pair<unsigned long long, unsigned long long>> identities_;  // device, inode
  };
  // Of records named for a running process of this program only: any other process's no
  // restore wrote.
  static Temporaries temporariesOfRunningRuns();

  // What one clean-up, or one look at the running runs, reads of records, all together, and
  // how many processes it looks up; records beyond either are left unread (logged). A run
  // records its destination and then one entry per temporary: one for each archive of the
  // backup it restores, each backed-up file having an archive of its own, in some tens of bytes
  // and the file's path. No application backs up the tens of thousands of files this holds:
  // the records beyond it were written by someone else, and unbounded they would cost a
  // restore the memory and time of all. Each record opened counts at least 4096 bytes.
  static constexpr uint64_t kOtherRunsRecordsLimit = 4u << 20;
  static constexpr size_t kOtherRunsNamesLimit = kOtherRunsRecordsLimit / 4096;
  // The names listed in the records folder at one look, whatever they are. Names that are no
  // record's, and folders, cost the listing alone: up to this many of them keep no record
  // behind them from being read (the application can put anything there).
  static constexpr size_t kRecordsFolderNamesLimit = 64 * kOtherRunsNamesLimit;

 private:
  // Logs a failed write; the run's temporaries go unrecorded from then on.
  void record(const hv::Status& written);
  // Opens the record and writes its destination first.
  hv::Status open();
  // Appends the temporary's entry: its name alone before it is made (no file), then its identity.
  hv::Status write(const std::string& relativePath, const hv::OpenFile* temporary);

  std::string destination_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  bool identified_ = false;                      // the destination's and this process's identity are known
  std::string name_;                             // the record's, in the records folder
  std::optional<hv::DirectoryBeneath> records_;  // the folder the record was made in
  std::optional<hv::OpenFile> file_;             // open from the start
  bool failed_ = false;                          // could not be written (logged once)
};
