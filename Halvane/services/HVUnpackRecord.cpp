#include "services/HVUnpackRecord.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/MLog.h"
#include "hv/files.h"
#include "hv/process_table.h"
#include "services/HVApplicationFolder.h"

namespace {

// One record a run: "<process id>-<process start>-<number>", the process named for good
// (an id alone may be another process's by now).
constexpr const char* kRecordsFolderName = ".hvunpacking";

// The records' folder, in the application's folder, where the application may put anything
// under its name: reached from there without following a link, so that a link or anything
// but a folder there is refused (ELOOP, ENOTDIR) and no record elsewhere is read, removed or
// written. With `create`, made (0700) when missing.
hv::Result<hv::DirectoryBeneath> openRecordsFolder(bool create) {
  const hv::Result<hv::DirectoryBeneath> application = HVApplicationFolder::open(create, 0700);
  if (!application) return application.error();
  return application->openDirectory(kRecordsFolderName, create, 0700);
}

// Removes the record `name` in `records` as a file only: a folder put in its place stays with
// all it holds.
void removeRecordFile(const hv::DirectoryBeneath& records, const std::string& name) {
  if (hv::Status removed = records.removeFile(name); !removed && !hv::files::isNotFound(removed.error()))
    HVLOG_ERROR("restore record not removed: {}", removed.error().description);
}

// A record holds entries ended by a NUL (names may hold any other byte): "<device> <inode>
// <path>", first the destination by its path, then each temporary by its path beneath it:
// once just before it is made, with no identity yet (0 0), then once it is.
constexpr uint64_t kNotYetMade = 0;
std::string entryOf(uint64_t device, uint64_t inode, const std::string& path) {
  std::string entry = fmt::format("{} {} ", device, inode);
  entry += path;
  entry += '\0';
  return entry;
}

struct Entry {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  std::string path;
};

std::optional<Entry> parseEntry(std::string_view text) {
  Entry entry;
  const char* end = text.data() + text.size();
  auto [afterDevice, deviceError] = std::from_chars(text.data(), end, entry.device);
  if (deviceError != std::errc() || afterDevice == end || *afterDevice != ' ') return std::nullopt;
  auto [afterInode, inodeError] = std::from_chars(afterDevice + 1, end, entry.inode);
  if (inodeError != std::errc() || afterInode == end || *afterInode != ' ') return std::nullopt;
  entry.path.assign(afterInode + 1, end);
  return entry;
}

struct RecordName {
  pid_t pid = 0;
  unsigned long long started = 0;
};

// "<process id>-<process start>-<number>"; nullopt for a name that is no record's.
std::optional<RecordName> parseRecordName(std::string_view name) {
  unsigned long long fields[3] = {};
  const char* at = name.data();
  const char* end = name.data() + name.size();
  for (int i = 0; i < 3; ++i) {
    auto [next, error] = std::from_chars(at, end, fields[i]);
    if (error != std::errc() || next == at || (i < 2 ? next == end || *next != '-' : next != end)) return std::nullopt;
    at = next + 1;
  }
  const auto pid = static_cast<pid_t>(fields[0]);
  if (pid <= 0 || static_cast<unsigned long long>(pid) != fields[0]) return std::nullopt;
  return RecordName{pid, fields[1]};
}

// The last name of `path` ("sub/x" gives "x").
std::string_view lastName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1);
}

// Whether `path` ends in what the unzip names a temporary of the process `pid`.
bool isTemporaryPathOf(std::string_view path, pid_t pid) {
  const std::string_view name = lastName(path);
  const std::string prefix = fmt::format("{}{}-", kSSZipTemporaryPrefix, pid);
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool sameFile(const hv::files::FileAttributes& file, const Entry& entry) {
  return file.device == entry.device && file.inode == entry.inode;
}

// Removes the temporary `entry` names beneath `destination` when it is named as the run's
// temporaries are and still the file the run made there; true when it went. A record damaged
// or written by anyone else names no other file.
bool removeWhenSame(const hv::DirectoryBeneath& destination, const Entry& entry, pid_t pid) {
  if (!isTemporaryPathOf(entry.path, pid)) return false;
  const hv::Result<hv::files::FileAttributes> file = destination.attributes(entry.path);
  if (!file || file->type != hv::files::FileType::Regular || !sameFile(*file, entry)) return false;
  // A file only: a folder swapped in since the check stays with all it holds.
  return destination.removeFile(entry.path).ok();
}

// The record `name` in `records` when it is a regular file (a pipe there must not hold the
// reader, a link leads elsewhere).
std::optional<hv::OpenFile> openRecord(const hv::DirectoryBeneath& records, const std::string& name) {
  hv::Result<hv::OpenFile> record = records.openFile(name, O_RDONLY | O_NONBLOCK);
  if (!record) return std::nullopt;
  const hv::Result<hv::files::FileAttributes> attributes = record->attributes();
  if (!attributes || attributes->type != hv::files::FileType::Regular) return std::nullopt;
  return *record;
}

// Each record opened counts at least a page against the bound, so that a folder of empty
// records costs no open each without end.
constexpr uint64_t kLeastRecordCost = 4096;

// Whether the running process `pid` runs this program: records named for any other process
// (the application's own, say) no restore of this program wrote.
bool processRunsThisProgram(pid_t pid) {
  static const std::string own = [] {
    const std::optional<hv::ProcessEntry> self = hv::ProcessTable::find(hv::ProcessTable::currentPid());
    return self ? self->executablePath : std::string();
  }();
  const std::optional<hv::ProcessEntry> process = hv::ProcessTable::find(pid);
  return !own.empty() && process && process->executablePath == own;
}

// What a record's name says of its run now.
enum class RunState {
  Running,      // its process still runs
  Ended,        // its process has ended, and its id is free or another program's
  EndedIdInUse  // ended, and a run of this program holds its id now: one that may be making
                // temporaries of the very names the ended run recorded
};

// Goes through the records folder's names up to the bounds all together: the names listed,
// the processes looked up (once each) and the records opened and read (each costing at least
// a page of the bytes). Names that are no record's cost the listing alone and folders one look
// at their type, so that no number of them below its bound keeps a record behind them from
// being read. Beyond a bound the rest are left (logged once a process).
class RecordReading {
 public:
  explicit RecordReading(hv::DirectoryBeneath records) : records_(std::move(records)) {}

  // Calls `visit` with each name that is a record's, with its run and whether a regular file
  // lies there, until a bound is met or `visit` answers false; folders under such names are
  // passed over.
  void forEachRecordName(
      const std::function<bool(const std::string& name, const RecordName& run, bool isFile)>& visit) {
    size_t listed = 0;
    const hv::Status read = records_.forEachName({}, [&](std::string_view name) {
      if (++listed > HVUnpackRecord::kRecordsFolderNamesLimit) return stop();
      const std::optional<RecordName> run = parseRecordName(name);
      if (!run) return true;
      // A folder stays with all it holds, and costs no look-up.
      const hv::Result<hv::files::FileAttributes> item = records_.attributes(name);
      if (!item || item->type == hv::files::FileType::Directory) return true;
      return visit(std::string(name), *run, item->type == hv::files::FileType::Regular);
    });
    if (!read && !hv::files::isNotFound(read.error()))
      HVLOG_ERROR("restore records not read: {}", read.error().description);
  }

  // Looks the run's process up, once a process; nullopt beyond the bound.
  std::optional<RunState> stateOf(const RecordName& run) {
    auto known = processes_.find(run.pid);
    if (known == processes_.end()) {
      if (processes_.size() >= HVUnpackRecord::kOtherRunsNamesLimit) {
        stop();
        return std::nullopt;
      }
      Process process;
      if (hv::ProcessTable::isRunning(run.pid)) process.started = hv::ProcessTable::startTime(run.pid);
      known = processes_.emplace(run.pid, process).first;
    }
    if (known->second.started == run.started) return RunState::Running;
    if (!known->second.started) return RunState::Ended;
    return runsThisProgram(run.pid) ? RunState::EndedIdInUse : RunState::Ended;
  }
  // Whether the process `pid`, looked up by stateOf and running, runs this program.
  bool runsThisProgram(pid_t pid) {
    std::optional<bool>& thisProgram = processes_[pid].thisProgram;
    if (!thisProgram) thisProgram = processRunsThisProgram(pid);
    return *thisProgram;
  }

  // Whether what is left lets one more record be opened; counts it.
  bool opensAnother() {
    if (left_ < kLeastRecordCost) return stop();
    left_ -= kLeastRecordCost;
    return true;
  }
  // The open `record`'s text; nullopt when it cannot be read or is larger than what is left.
  std::optional<std::string> read(const hv::OpenFile& record) {
    hv::Result<std::string> text = hv::files::readText(record.path(), left_);
    if (!text) {
      if (text.error().code == EFBIG) stop();
      return std::nullopt;
    }
    left_ -= text->size();
    return std::move(*text);
  }

 private:
  struct Process {
    std::optional<unsigned long long> started;  // none: not running
    std::optional<bool> thisProgram;            // asked only when needed
  };
  // Answers false: the walk stops here.
  static bool stop() {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
      HVLOG_ERROR(
          "restore records left unread: together beyond {} names, {} processes or {} bytes, which runs of this "
          "program never make",
          HVUnpackRecord::kRecordsFolderNamesLimit, HVUnpackRecord::kOtherRunsNamesLimit,
          HVUnpackRecord::kOtherRunsRecordsLimit);
    return false;
  }

  hv::DirectoryBeneath records_;
  std::map<pid_t, Process> processes_;
  uint64_t left_ = HVUnpackRecord::kOtherRunsRecordsLimit;
};

// Calls `visit` with each entry of the record `text`, its destination first.
void forEachEntry(std::string_view text, const std::function<void(const Entry&)>& visit) {
  // A last entry without its NUL was cut short by the run's end: it names nothing for sure.
  for (size_t start = 0, end = 0; (end = text.find('\0', start)) != std::string_view::npos; start = end + 1)
    if (std::optional<Entry> entry = parseEntry(text.substr(start, end - start))) visit(*entry);
}

bool isNotYetMade(const Entry& entry) { return entry.device == kNotYetMade && entry.inode == kNotYetMade; }

// The temporary named last, before it was made, by a run that ended: made and never written
// to, or never made (an entry named but not made is followed by the next name). Removed when
// it is there, named as the run's temporaries are, and still an empty file.
bool removeWhenNeverWritten(const hv::DirectoryBeneath& destination, const Entry& entry, pid_t pid) {
  if (!isTemporaryPathOf(entry.path, pid)) return false;
  const hv::Result<hv::files::FileAttributes> file = destination.attributes(entry.path);
  if (!file || file->type != hv::files::FileType::Regular || file->size != 0) return false;
  return destination.removeFile(entry.path).ok();
}

// What the record `text`, of the process `pid`, names and is still there as the run made it.
void removeRecorded(std::string_view text, pid_t pid) {
  std::optional<hv::DirectoryBeneath> destination;
  bool first = true;
  size_t removed = 0;
  std::optional<Entry> last;
  forEachEntry(text, [&](const Entry& entry) {
    if (std::exchange(first, false)) {
      hv::Result<hv::DirectoryBeneath> opened = hv::DirectoryBeneath::open(entry.path);
      const hv::Result<hv::files::FileAttributes> held =
          opened ? opened->attributes() : hv::Result<hv::files::FileAttributes>(opened.error());
      if (held && sameFile(*held, entry)) destination = *opened;
    } else if (destination) {
      removed += !isNotYetMade(entry) && removeWhenSame(*destination, entry, pid) ? 1 : 0;
      last = entry;
    }
  });
  if (last && isNotYetMade(*last) && removeWhenNeverWritten(*destination, *last, pid)) ++removed;
  if (removed > 0) HVLOG_INFO("Removed {} temporaries of a restore that ended half way", removed);
}

}  // namespace

HVUnpackRecord::HVUnpackRecord(const hv::DirectoryBeneath& destination) : destination_(destination.path()) {
  static std::atomic<unsigned> next{0};
  const pid_t self = hv::ProcessTable::currentPid();
  const std::optional<unsigned long long> started = hv::ProcessTable::startTime(self);
  const hv::Result<hv::files::FileAttributes> held = destination.attributes();
  if (started && held) {
    device_ = held->device;
    inode_ = held->inode;
    name_ = fmt::format("{}-{}-{}", self, *started, next++);
    identified_ = true;
  }
  // Open before the run makes any temporary: each one it can leave is named in it.
  record(open());
}

HVUnpackRecord::~HVUnpackRecord() {
  if (!file_) return;
  file_.reset();
  removeRecordFile(*records_, name_);
}

SSZipTemporaryNotice HVUnpackRecord::notice() {
  return [this](const std::string& relativePath, const hv::OpenFile* file) {
    if (!failed_) record(write(relativePath, file));
  };
}

void HVUnpackRecord::record(const hv::Status& written) {
  if (written) return;
  // From here on the run's temporaries go unrecorded: left alone should the run end before
  // they are renamed.
  HVLOG_ERROR("restore record not written: {}", written.error().description);
  failed_ = true;
}

hv::Status HVUnpackRecord::open() {
  if (!identified_) return hv::Error{"HVUnpackRecord", 1, "the run has no identity"};
  // Without its folder the run goes on unrecorded: its files still come back, only its
  // temporaries stay should it end half way.
  const hv::Result<hv::DirectoryBeneath> records = openRecordsFolder(true);
  if (!records) return records.error();
  hv::Result<hv::OpenFile> opened = records->openFile(name_, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (!opened) return opened.error();
  records_ = *records;
  file_ = *opened;
  return file_->write(entryOf(device_, inode_, destination_));
}

hv::Status HVUnpackRecord::write(const std::string& relativePath, const hv::OpenFile* temporary) {
  if (!temporary) return file_->write(entryOf(kNotYetMade, kNotYetMade, relativePath));
  const hv::Result<hv::files::FileAttributes> made = temporary->attributes();
  if (!made) return made.error();
  // One append: an entry cut short lacks its NUL and counts for nothing.
  return file_->write(entryOf(made->device, made->inode, relativePath));
}

void HVUnpackRecord::removeLeftoversOfEndedRuns() {
  const hv::Result<hv::DirectoryBeneath> records = openRecordsFolder(false);
  if (!records) {
    if (!hv::files::isNotFound(records.error()))
      HVLOG_ERROR("restore records not read: {}", records.error().description);
    return;
  }
  RecordReading reading(*records);
  reading.forEachRecordName([&](const std::string& name, const RecordName& run, bool isFile) {
    const std::optional<RunState> state = reading.stateOf(run);
    if (!state) return false;  // the rest wait for a later clean-up
    if (*state == RunState::Running) return true;
    // A run of this program holding the id now names its temporaries as the ended run did:
    // the record and what it names wait until that run has ended too.
    const bool waits = *state == RunState::EndedIdInUse;
    if (isFile && waits) return true;
    if (!reading.opensAnother()) return false;
    const std::optional<hv::OpenFile> record = openRecord(*records, name);
    if (!record) {
      // No record: a pipe or the like goes; a folder stays with all it holds.
      (void)records->removeFile(name);
      return true;
    }
    if (waits) return true;  // a record put there since it was looked at
    // One too large to read goes too: the temporaries it names stay, as those of a run that
    // could not write its record do.
    if (const std::optional<std::string> text = reading.read(*record)) removeRecorded(*text, run.pid);
    removeRecordFile(*records, name);
    return true;
  });
}

HVUnpackRecord::Temporaries HVUnpackRecord::temporariesOfRunningRuns() {
  Temporaries temporaries;
  const hv::Result<hv::DirectoryBeneath> records = openRecordsFolder(false);  // refusal logged by the clean-up
  if (!records) return temporaries;
  RecordReading reading(*records);
  reading.forEachRecordName([&](const std::string& name, const RecordName& run, bool isFile) {
    if (!isFile) return true;
    const std::optional<RunState> state = reading.stateOf(run);
    if (!state) return false;
    if (*state != RunState::Running || !reading.runsThisProgram(run.pid)) return true;
    if (!reading.opensAnother()) return false;
    const std::optional<hv::OpenFile> record = openRecord(*records, name);
    const std::optional<std::string> text = record ? reading.read(*record) : std::nullopt;
    if (!text) return true;
    // The run's temporaries only, named as they are: each entry kept costs memory.
    bool destination = true;
    forEachEntry(*text, [&](const Entry& entry) {
      if (!std::exchange(destination, false) && !isNotYetMade(entry) && isTemporaryPathOf(entry.path, run.pid))
        temporaries.insert({entry.device, entry.inode});
    });
    return true;
  });
  return temporaries;
}

bool HVUnpackRecord::Temporaries::holds(const hv::DirectoryBeneath& working, const std::string& relativePath) const {
  if (identities_.empty()) return false;
  if (!lastName(relativePath).starts_with(kSSZipTemporaryPrefix)) return false;
  const hv::Result<hv::files::FileAttributes> file = working.attributes(relativePath);
  return file && identities_.contains({file->device, file->inode});
}
