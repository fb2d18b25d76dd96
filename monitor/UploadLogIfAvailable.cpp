/*
 * Uploads the zipped browser logs. monitoringForLogZip reads the identity file, checks the
 * endpoint URL and appName, and starts a watch on the log folder. Each reported zip then flows
 * through presentedSubitemDidChangeAtURL, schedule, a timer, scheduledUploadFired (which puts the
 * upload off while the file grows), uploadZipFile, an asynchronous request and finally
 * uploadCompleted. uploadCompleted deletes the archive on status 200 or schedules a retry with a
 * doubling pause. Per-archive flags live in archives_, keyed by path, and timers_ and tasks_ hold
 * the pending work that the destructor cancels. The callbacks hold weak_from_this(), so the object
 * must be owned by a shared_ptr, or every callback finds nothing to lock and does nothing.
 */
#include "UploadLogIfAvailable.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "core/CompanionLog.h"
#include "core/SSZipArchive.h"
#include "hv/clock.h"
#include "hv/files.h"
#include "hv/folder_watch.h"
#include "hv/http_client.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "hv/url.h"

namespace {

// The upper bound handed to readFile for the identity file.
constexpr uint64_t kIdentityFileLimit = 256 * 1024;

std::string identityFilePath() { return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/halvane.plist"); }

bool hasExtension(const std::string& name, std::string_view extension) {
  const std::string suffix = "." + std::string(extension);
  // The name must be longer than the suffix, so ".zip" on its own does not count, but "a.zip"
  // does. The match is case-sensitive, so "a.ZIP" is not a zip here.
  return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Dot-files are left out of listings and of the emptiness check.
bool isHidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

std::optional<uint64_t> sizeOf(const std::string& path) {
  hv::Result<hv::files::FileAttributes> attributes = hv::files::attributes(path, false);
  // A missing, unreadable or non-regular entry gives nullopt. A regular empty file gives 0, which
  // is a value, not nullopt.
  if (!attributes.ok() || attributes->type != hv::files::FileType::Regular) return std::nullopt;
  return attributes->size;
}

// A positive decimal that fits the limit's type; anything else keeps the default, so a
// broken value cannot turn every archive into one "above the limit".
int32_t sizeLimitFrom(const std::optional<std::string>& text) {
  if (!text || text->empty()) return UploadLogIfAvailable::kDefaultZipFileSize;
  // strtoll sets errno only on a range error, so errno must be cleared first for the check below
  // to mean anything.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text->c_str(), &end, 10);
  // For example, "2048" gives 2048. "2k" stops parsing at 'k', "0" and "-5" are not positive, and
  // "3000000000" exceeds INT32_MAX, so each of these keeps the default 1048576.
  if (errno != 0 || *end != '\0' || value <= 0 || value > INT32_MAX) return UploadLogIfAvailable::kDefaultZipFileSize;
  return static_cast<int32_t>(value);
}

std::optional<std::string> stringIn(const hv::Dictionary& dict, std::string_view key) {
  const hv::Value* v = dict.find(key);
  const std::string* s = v ? v->asString() : nullptr;
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

}  // namespace

UploadLogIfAvailable::UploadLogIfAvailable(std::string salt) : salt_(std::move(salt)) {}

UploadLogIfAvailable::~UploadLogIfAvailable() {
  for (auto& [id, timer] : timers_) timer->invalidate();
  for (auto& [path, task] : tasks_) task->cancel();
  if (watch_) watch_->stop();
}

void UploadLogIfAvailable::monitoringForLogZip() {
  CLOG_INFO("monitoringForLogZip called");
  // A missing or unreadable identity file leaves this dictionary empty. Every look-up then yields
  // nullopt, and set-up stops at the endpoint check.
  hv::Dictionary identity;
  const std::string file = identityFilePath();
  if (hv::files::isRegularFile(file)) {
    hv::Result<hv::Data> bytes = hv::files::readFile(file, kIdentityFileLimit);
    hv::Result<hv::Value> value =
        bytes.ok() ? hv::Value::fromPropertyList(*bytes) : hv::Result<hv::Value>(bytes.error());
    if (value.ok() && value->asDictionary())
      identity = *value->asDictionary();
    else
      CLOG_ERROR("Cannot read the identity file: {}", value.ok() ? "not a dictionary" : value.error().description);
  }
  // Missing identity entries become empty strings, and the request builder receives them as they
  // are.
  identity_.programId = stringIn(identity, "programId").value_or("");
  identity_.environment = stringIn(identity, "environment").value_or("");
  identity_.institutionId = stringIn(identity, "institutionId").value_or("");
  identity_.candidateId = stringIn(identity, "candidateId").value_or("");
  identity_.halvaneType = stringIn(identity, "halvaneType").value_or("");
  appName_ = stringIn(identity, "appName");
  endPointURL_ = stringIn(identity, "endPointURL");
  zipFileSize_ = stringIn(identity, "zipFileSize");

  if (!endPointURL_ || endPointURL_->empty()) {
    CLOG_ERROR("Upload aborted: endPointURL is nil or empty");
    return;
  }
  zipFileSizeInBytes_ = sizeLimitFrom(zipFileSize_);
  // ts_ is taken once per run, so every request of the run carries the same ts.
  ts_ = LogUploadRequest::secondsSinceReboot(hv::Clock::shared().now());

  std::optional<hv::Url> url = hv::Url::parse(*endPointURL_);
  const std::string scheme = url ? url->schemeLower() : std::string();
  if (!url || !url->host() || url->host()->empty() || (scheme != "https" && scheme != "http")) {
    CLOG_ERROR("endPointURL is not a valid URL: {}", *endPointURL_);
    return;
  }
  // The application name names a folder of the log folder, never a path.
  if (!appName_ || !hv::files::isPlainFileName(*appName_)) {
    CLOG_ERROR("appName is not a folder name: {}", appName_.value_or("(null)"));
    return;
  }
  const std::string folder = hv::Paths::join(hv::Paths::logs(), *appName_);
  // The browser makes its log folder; one that is not there yet is made so the watch can start.
  if (!hv::files::isDirectory(folder)) (void)hv::files::createDirectory(folder, 0755, true);
  // Through the weak pointer, a change reported after the object is gone is dropped.
  std::weak_ptr<UploadLogIfAvailable> weak = weak_from_this();
  hv::Result<std::shared_ptr<hv::FolderWatch>> watch =
      hv::FolderWatch::start(folder, hv::RunLoop::main(), [weak](const std::string& item) {
        if (auto self = weak.lock()) self->presentedSubitemDidChangeAtURL(item);
      });
  if (!watch.ok()) {
    CLOG_ERROR("Cannot watch the log folder: {}", watch.error().description);
    return;
  }
  watch_ = *watch;
  watchDirectoryURL_ = folder;
  if (!zipFileURL_) CLOG_INFO("No zip file found in directory: {}", folder);
}

void UploadLogIfAvailable::presentedSubitemDidChangeAtURL(const std::optional<std::string>& path) {
  // Items that are not zips are ignored without a log entry. A null path falls through to the
  // existence check and is logged.
  if (path && !hasExtension(hv::files::nameOf(*path), "zip")) return;
  if (!path || !hv::files::existsNoFollow(*path)) {
    CLOG_INFO("Zip file no longer exists at path: {}", path.value_or("unknown"));
    return;
  }
  // Only the latest path is remembered here. An older archive reported again gets past this check,
  // but the flags in schedule stop a second upload.
  if (zipFileURL_ == *path) {
    CLOG_INFO("Zip file moved or renamed to path: {}", *path);
    return;
  }
  std::optional<uint64_t> size = sizeOf(*path);
  if (!size || *size == 0) {
    CLOG_ERROR("Detected empty zip file, will not upload: {}", *path);
    return;
  }
  CLOG_INFO("Zip file found (Size: {} bytes): {}", *size, *path);
  zipFileURL_ = *path;
  schedule(*path, timing_.uploadDelay);
}

void UploadLogIfAvailable::schedule(const std::string& path, double delay) {
  // operator[] creates a fresh entry on the first sight of a path. The entry stays until the
  // upload succeeds, the archive is dropped, or the object goes.
  Archive& archive = archives_[path];
  // These flags make scheduling idempotent. A path that is waiting on a timer, being sent or given
  // up is not queued again.
  if (archive.inFlight || archive.gaveUp || archive.scheduled) return;
  archive.scheduled = true;
  // This is the baseline that scheduledUploadFired compares against to tell whether the archive is
  // still growing. A file that cannot be measured records 0.
  archive.seenSize = sizeOf(path).value_or(0);
  // Ids are unique within the object, so a fired timer removes only its own entry.
  const uint64_t id = ++nextTimer_;
  std::weak_ptr<UploadLogIfAvailable> weak = weak_from_this();
  timers_[id] = hv::RunLoop::main().scheduleTimer(delay, false, [weak, path, id](hv::Timer&) {
    auto self = weak.lock();
    if (!self) return;
    self->timers_.erase(id);
    self->scheduledUploadFired(path);
  });
}

void UploadLogIfAvailable::scheduledUploadFired(const std::string& path) {
  Archive& archive = archives_[path];
  // The flag is cleared first; otherwise schedule would refuse the put-off below.
  archive.scheduled = false;
  std::optional<uint64_t> size = sizeOf(path);
  // Still being written: put off while it grows (a bounded number of times).
  if (size && *size != archive.seenSize && archive.putOffs < kMaximumPutOffs) {
    ++archive.putOffs;
    CLOG_INFO("Zip file still changing, upload put off: {}", path);
    schedule(path, timing_.uploadDelay);
    return;
  }
  uploadZipFile(path);
}

void UploadLogIfAvailable::uploadZipFile(const std::string& path) {
  if (!endPointURL_ || endPointURL_->empty()) {
    CLOG_ERROR("Upload aborted: endPointURL is nil or empty");
    return;
  }
  Archive& archive = archives_[path];
  // This refuses a second send of the same path while a request is still open.
  if (archive.inFlight) return;
  std::optional<uint64_t> size = sizeOf(path);
  if (!size || *size == 0) {
    CLOG_ERROR("Cannot upload empty zip file: {}", path);
    // Only an empty regular file is deleted. A path that has vanished is just forgotten.
    if (size) (void)hv::files::remove(path);
    archives_.erase(path);
    return;
  }
  // With the default limit of 1048576, a 1048577-byte archive is deleted unsent, while one of
  // exactly 1048576 bytes is uploaded.
  if (checkZipfileSize(path)) {
    if (hv::files::remove(path))
      CLOG_INFO("The ZIP file is greater than {} bytes so deleted the file.", zipFileSizeInBytes_);
    else
      CLOG_ERROR("Failed to delete the ZIP file");
    archives_.erase(path);
    return;
  }
  CLOG_INFO("FinalURL {}?ts={}&environment={}&program-id={}&halvane-type={}&institution-id={}&candidate-id={}",
            *endPointURL_, ts_, identity_.environment, identity_.programId, identity_.halvaneType,
            identity_.institutionId, identity_.candidateId);
  std::optional<std::string> url = LogUploadRequest::requestUrl(*endPointURL_, identity_, ts_, salt_);
  // The archive is left unscheduled and not in flight, and nothing reschedules it from here.
  if (!url) {
    CLOG_ERROR("Invalid URL created: {}", *endPointURL_);
    return;
  }
  // An archive that cannot be read is not sent: a request without it would be answered
  // 200 and the archive deleted unsent. It counts as a failed attempt and is kept.
  hv::Result<hv::Data> bytes = hv::files::readFile(path, static_cast<uint64_t>(zipFileSizeInBytes_));
  if (!bytes.ok()) {
    CLOG_INFO("Error reading file: {}", bytes.error().description);
    // Status 0 sends the failure through the retry path and counts as one attempt.
    uploadCompleted(path, 0, bytes.error().description);
    return;
  }

  // Set before sending, so uploadZipFile and schedule both refuse this path until uploadCompleted
  // clears the flag.
  archive.inFlight = true;
  std::weak_ptr<UploadLogIfAvailable> weak = weak_from_this();
  hv::HttpRequest request =
      LogUploadRequest::request(*url, LogUploadRequest::body(hv::files::nameOf(path), std::move(*bytes)));
  // The task is kept under its path so the destructor can cancel it. The callback erases the entry
  // before handling the result.
  tasks_[path] = hv::HttpClient::shared().sendAsync(std::move(request), hv::RunLoop::main(),
                                                    [weak, path](hv::Result<hv::HttpResponse> response) {
                                                      auto self = weak.lock();
                                                      if (!self) return;
                                                      self->tasks_.erase(path);
                                                      if (response.ok())
                                                        self->uploadCompleted(path, response->status, std::nullopt);
                                                      else
                                                        self->uploadCompleted(path, 0, response.error().description);
                                                    });
}

void UploadLogIfAvailable::uploadCompleted(const std::string& path, long status,
                                           const std::optional<std::string>& error) {
  Archive& archive = archives_[path];
  archive.inFlight = false;
  // Only exactly 200 counts as success, so 201 or 204 are treated as failures and retried.
  if (status == 200) {
    CLOG_INFO("Success");
    // The state is dropped before the file is removed, so a later listing sees a file that failed
    // to delete as having no state.
    archives_.erase(path);
    if (hv::files::remove(path)) {
      CLOG_INFO("Log file deleted: {}", path);
      if (watchedFolderIsEmpty()) CLOG_INFO("All files uploaded successfully");
    }
  } else if (++archive.attempts >= kMaximumAttempts) {
    archive.gaveUp = true;
    CLOG_ERROR("Upload failed {} times, the archive is kept for a later run: {}", archive.attempts, path);
  } else {
    // With firstRetryPause at 1, the pauses after the first four failures are 1, 2, 4 and 8
    // seconds.
    const double pause = timing_.firstRetryPause * std::pow(2.0, archive.attempts - 1);
    CLOG_INFO("Upload failed, retrying in {} seconds: {}", pause, path);
    schedule(path, pause);
  }
  // Status 0 means no HTTP response arrived and is logged as "(null)".
  CLOG_INFO("Response {}", status ? std::to_string(status) : std::string("(null)"));
  CLOG_INFO("Error {}", error.value_or("(null)"));
}

bool UploadLogIfAvailable::checkZipfileSize(const std::optional<std::string>& path) {
  if (!path) {
    CLOG_INFO("Path URL is nil in checkZipfileSize:");
    return false;
  }
  hv::Result<hv::files::FileAttributes> attributes = hv::files::attributes(*path, false);
  if (!attributes.ok()) {
    CLOG_INFO("Error getting file attributes: {}", attributes.error().description);
    return false;
  }
  // The comparison is strict, so a file exactly at the limit is not too large.
  return attributes->size > static_cast<uint64_t>(zipFileSizeInBytes_);
}

std::vector<std::string> UploadLogIfAvailable::itemsOfWatchedFolder(std::string_view extension) const {
  std::vector<std::string> paths;
  // Before set-up has chosen a folder, nothing is listed.
  if (!watchDirectoryURL_) return paths;
  hv::Result<std::vector<std::string>> names = hv::files::listDirectory(*watchDirectoryURL_);
  if (!names.ok()) return paths;
  for (const std::string& name : *names)
    if (!isHidden(name) && hasExtension(name, extension)) paths.push_back(hv::Paths::join(*watchDirectoryURL_, name));
  return paths;
}

bool UploadLogIfAvailable::isZipAvailable() { return !uploadableArchives().empty(); }

std::vector<std::string> UploadLogIfAvailable::uploadableArchives() {
  std::vector<std::string> paths;
  for (const std::string& path : itemsOfWatchedFolder("zip"))
    if (isUploadable(path)) paths.push_back(path);
  return paths;
}

bool UploadLogIfAvailable::isUploadable(const std::string& path) {
  auto known = archives_.find(path);
  // Only an archive that can still go counts: not one given up, not a folder or link.
  return sizeOf(path) && !(known != archives_.end() && known->second.gaveUp);
}

void UploadLogIfAvailable::stopWatching() {
  // Archives that are already scheduled or in flight carry on. Only new change reports stop.
  if (watch_) watch_->stop();
  watch_.reset();
}

void UploadLogIfAvailable::scheduleRemainingArchives() { scheduleArchives(itemsOfWatchedFolder("zip")); }

void UploadLogIfAvailable::scheduleArchives(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::optional<uint64_t> size = sizeOf(path);
    // Missing or non-regular entries are skipped without any log entry.
    if (!size) continue;
    if (*size == 0) {
      CLOG_ERROR("Detected empty zip file, will not upload: {}", path);
      (void)hv::files::remove(path);
      continue;
    }
    // Only paths with no state yet are scheduled, at zero delay. Paths that are retrying, in
    // flight or given up are left alone.
    if (!archives_.count(path)) schedule(path, 0);
  }
}

bool UploadLogIfAvailable::isFileStable(const std::string& path, double delay) {
  hv::Result<hv::files::FileAttributes> before = hv::files::attributes(path, false);
  if (!before.ok()) {
    CLOG_ERROR("Error getting initial file attributes: {}", before.error().description);
    return false;
  }
  // The current loop keeps running during the wait, so timers and upload callbacks of this object
  // can fire before it returns.
  hv::RunLoop::current().runFor(delay);
  hv::Result<hv::files::FileAttributes> after = hv::files::attributes(path, false);
  if (!after.ok()) {
    CLOG_ERROR("Error getting final file attributes: {}", after.error().description);
    return false;
  }
  // Only the size is compared, so a rewrite that keeps the same length counts as stable.
  if (before->size == after->size) {
    CLOG_INFO("File stable: {} (Size: {} bytes)", path, after->size);
    return true;
  }
  CLOG_INFO("File still changing: {} (Size: {} -> {} bytes)", path, before->size, after->size);
  return false;
}

void UploadLogIfAvailable::zipLogFiles() {
  for (const std::string& path : itemsOfWatchedFolder("log")) {
    // Only plain files are zipped: never a folder, a link (whose target lies elsewhere) or a pipe.
    if (!hv::files::isRegularFile(path)) {
      CLOG_ERROR("Invalid log file path: {}", path);
      continue;
    }
    if (!isFileStable(path, timing_.stableDelay)) {
      CLOG_INFO("Log file still being written, skipping: {}", path);
      continue;
    }
    std::optional<uint64_t> size = sizeOf(path);
    if (!size || *size == 0) {
      CLOG_WARNING("Log file is empty, will not zip: {}", path);
      if (hv::Status removed = hv::files::remove(path); !removed)
        CLOG_INFO("Error removing empty log file: {}", removed.error().description);
      continue;
    }
    // An archive of that name still waiting for upload is never overwritten.
    std::string zipPath = path + ".zip";
    // For example, a.log becomes a.log.zip. If that is taken, the name moves on to a.log.2.zip,
    // a.log.3.zip and so on, up to a.log.999.zip.
    for (int n = 2; hv::files::existsNoFollow(zipPath) && n < 1000; ++n)
      zipPath = path + "." + std::to_string(n) + ".zip";
    // When all of those names exist, this log file is left unzipped.
    if (hv::files::existsNoFollow(zipPath)) {
      CLOG_INFO("Failed to create output file path");
      continue;
    }
    const bool made = SSZipArchive::createZipFileAtPath(zipPath, {path});
    if (!made) CLOG_INFO("Failed to create zip file from: {}", path);
    std::optional<uint64_t> zipped = sizeOf(zipPath);
    // The log file goes only once a whole archive of it is there.
    if (made && zipped && *zipped > 0) {
      CLOG_INFO("Successfully created zip: {} (Size: {} bytes)", zipPath, *zipped);
      if (hv::Status removed = hv::files::remove(path); !removed)
        CLOG_INFO("Error removing log file: {}", removed.error().description);
    } else {
      CLOG_INFO("Created zip file is empty: {}", zipPath);
      (void)hv::files::removeIfExists(zipPath);
    }
  }
}

bool UploadLogIfAvailable::watchedFolderIsEmpty() const {
  // With no watched folder there is nothing left, so the folder counts as empty.
  if (!watchDirectoryURL_) return true;
  hv::Result<std::vector<std::string>> names = hv::files::listDirectory(*watchDirectoryURL_);
  // A listing error counts as not empty, so "All files uploaded" is not logged on a guess.
  if (!names.ok()) return false;
  for (const std::string& name : *names)
    if (!isHidden(name)) return false;
  return true;
}
