#include "services/HVUnpackRecord.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

#include "core/MLog.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/process_table.h"

namespace {

// One record a run: "<process id>-<process start>-<number>", the process named for good
// (an id alone may be another process's by now).
constexpr const char* kRecordsFolderName = ".hvunpacking";

// The records' folder, in the application's folder, where the application may put anything
// under its name: reached from there without following a link, so that a link or anything
// but a folder there is refused (ELOOP, ENOTDIR) and no record elsewhere is read, removed or
// written. With `create`, made (0700) when missing.
hv::Result<hv::DirectoryBeneath> openRecordsFolder(bool create) {
  const hv::Result<hv::DirectoryBeneath> application =
      hv::DirectoryBeneath::open(hv::Paths::applicationSupport() + "/ORN", create, 0700);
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
// <path>", first the destination by its path, then each temporary by its path beneath it.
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

bool hasEnded(const RecordName& run) {
  return !hv::ProcessTable::isRunning(run.pid) || hv::ProcessTable::startTime(run.pid) != run.started;
}

// Whether `name` is what the unzip names a temporary of the process `pid`.
bool isTemporaryNameOf(std::string_view name, pid_t pid) {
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
  const size_t slash = entry.path.rfind('/');
  const std::string name = entry.path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!isTemporaryNameOf(name, pid)) return false;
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

// The entries of the open `record`: its destination first.
std::vector<Entry> entriesOf(const hv::OpenFile& record) {
  std::vector<Entry> entries;
  hv::Result<std::string> text = hv::files::readText(record.path());
  if (!text) return entries;
  // A last entry without its NUL was cut short by the run's end: it names nothing for sure.
  for (size_t start = 0, end = 0; (end = text->find('\0', start)) != std::string::npos; start = end + 1)
    if (std::optional<Entry> entry = parseEntry(std::string_view(*text).substr(start, end - start)))
      entries.push_back(std::move(*entry));
  return entries;
}

// What the open `record`, of the process `pid`, names and is still there as the run made it.
void removeRecorded(const hv::OpenFile& record, pid_t pid) {
  const std::vector<Entry> entries = entriesOf(record);
  if (entries.empty()) return;
  hv::Result<hv::DirectoryBeneath> destination = hv::DirectoryBeneath::open(entries.front().path);
  if (!destination) return;
  const hv::Result<hv::files::FileAttributes> held = destination->attributes();
  if (!held || !sameFile(*held, entries.front())) return;
  size_t removed = 0;
  for (size_t i = 1; i < entries.size(); ++i) removed += removeWhenSame(*destination, entries[i], pid) ? 1 : 0;
  if (removed > 0) HVLOG_INFO("Removed {} temporaries of a restore that ended half way", removed);
}

}  // namespace

HVUnpackRecord::HVUnpackRecord(const hv::DirectoryBeneath& destination) : destination_(destination.path()) {
  static std::atomic<unsigned> next{0};
  const pid_t self = hv::ProcessTable::currentPid();
  const std::optional<unsigned long long> started = hv::ProcessTable::startTime(self);
  const hv::Result<hv::files::FileAttributes> held = destination.attributes();
  if (!started || !held) return;
  device_ = held->device;
  inode_ = held->inode;
  name_ = fmt::format("{}-{}-{}", self, *started, next++);
  identified_ = true;
}

HVUnpackRecord::~HVUnpackRecord() {
  if (!file_) return;
  file_.reset();
  removeRecordFile(*records_, name_);
}

SSZipTemporaryNotice HVUnpackRecord::notice() {
  return [this](const std::string& relativePath, const hv::OpenFile& file) { note(relativePath, file); };
}

void HVUnpackRecord::note(const std::string& relativePath, const hv::OpenFile& temporary) {
  if (failed_) return;
  const hv::Status written = write(relativePath, temporary);
  if (written) return;
  // From here on the run's temporaries go unrecorded: left alone should the run end before
  // they are renamed.
  HVLOG_ERROR("restore record not written: {}", written.error().description);
  failed_ = true;
}

hv::Status HVUnpackRecord::write(const std::string& relativePath, const hv::OpenFile& temporary) {
  if (!identified_) return hv::Error{"HVUnpackRecord", 1, "the run has no identity"};
  const hv::Result<hv::files::FileAttributes> made = temporary.attributes();
  if (!made) return made.error();
  std::string entries;
  if (!file_) {
    // Without its folder the run goes on unrecorded: its files still come back, only its
    // temporaries stay should it end half way.
    const hv::Result<hv::DirectoryBeneath> records = openRecordsFolder(true);
    if (!records) return records.error();
    hv::Result<hv::OpenFile> opened =
        records->openFile(name_, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    if (!opened) return opened.error();
    records_ = *records;
    file_ = *opened;
    entries = entryOf(device_, inode_, destination_);
  }
  entries += entryOf(made->device, made->inode, relativePath);
  // One append: an entry cut short lacks its NUL and counts for nothing.
  return file_->write(entries);
}

void HVUnpackRecord::removeLeftoversOfEndedRuns() {
  const hv::Result<hv::DirectoryBeneath> records = openRecordsFolder(false);
  if (!records) {
    if (!hv::files::isNotFound(records.error()))
      HVLOG_ERROR("restore records not read: {}", records.error().description);
    return;
  }
  hv::Result<std::vector<std::string>> names = records->list();
  if (!names) return;
  for (const std::string& name : *names) {
    const std::optional<RecordName> run = parseRecordName(name);
    if (!run || !hasEnded(*run)) continue;
    const std::optional<hv::OpenFile> record = openRecord(*records, name);
    if (!record) continue;
    removeRecorded(*record, run->pid);
    removeRecordFile(*records, name);
  }
}

HVUnpackRecord::Temporaries HVUnpackRecord::temporariesOfRunningRuns() {
  Temporaries temporaries;
  const hv::Result<hv::DirectoryBeneath> records = openRecordsFolder(false);  // refusal logged by the clean-up
  if (!records) return temporaries;
  hv::Result<std::vector<std::string>> names = records->list();
  if (!names) return temporaries;
  for (const std::string& name : *names) {
    const std::optional<RecordName> run = parseRecordName(name);
    if (!run || hasEnded(*run)) continue;
    const std::optional<hv::OpenFile> record = openRecord(*records, name);
    if (!record) continue;
    const std::vector<Entry> entries = entriesOf(*record);
    for (size_t i = 1; i < entries.size(); ++i) temporaries.insert({entries[i].device, entries[i].inode});
  }
  return temporaries;
}

bool HVUnpackRecord::Temporaries::holds(const hv::DirectoryBeneath& working, const std::string& relativePath) const {
  if (identities_.empty()) return false;
  const size_t slash = relativePath.rfind('/');
  const std::string name = relativePath.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!name.starts_with(kSSZipTemporaryPrefix)) return false;
  const hv::Result<hv::files::FileAttributes> file = working.attributes(relativePath);
  return file && identities_.contains({file->device, file->inode});
}
