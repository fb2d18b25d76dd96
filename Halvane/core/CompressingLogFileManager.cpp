/*
 * Zips archived log files in the background and starts each new log file with a signature line. A
 * timer five seconds after create runs the first search; compressNextLogFile walks the sorted file
 * list from its end and starts at most one zip, whose success runs the next search, so files are
 * zipped one at a time, while a failure retries after 900 seconds. didArchiveLogFile zips directly
 * only after a search has finished, and otherwise makes the running search look again. mutex_
 * guards the searching and rescan flags and the set of paths being zipped.
 */
#include "core/CompressingLogFileManager.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "core/HVPage.h"
#include "core/HVSettings.h"
#include "core/SSZipArchive.h"
#include "hv/bundle.h"
#include "hv/clock.h"
#include "hv/crypto.h"
#include "hv/date_format.h"
#include "hv/dispatch.h"
#include "hv/files.h"
#include "hv/host_info.h"
#include "hv/locale.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"

namespace {

std::string pathExtension(const std::string& name) {
  auto dot = name.find_last_of('.');
  // A dot at the start marks a hidden name, not an extension: ".zip" has none, "a.log.zip" has
  // "zip".
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// An object's text as a format's "%@" shows it.
std::string objectText(const hv::Value& value) {
  // A null value shows as "(null)", so the signature keeps its four dash-separated fields even
  // when a setting is missing.
  if (value.isNull()) return "(null)";
  return value.description();
}

}  // namespace

// ---- record names ----

namespace compressor {

bool isCompressed(const hv::LogFileInfo& info) { return pathExtension(info.fileName()) == "zip"; }

std::optional<std::string> tempFilePathByAppendingPathExtension(const hv::LogFileInfo& info,
                                                                const std::string& extension) {
  if (info.filePath.empty()) return std::nullopt;
  auto slash = info.filePath.find_last_of('/');
  // The archive goes next to the log file: "/logs/a.log" gives "/logs/a.log.zip", and a bare
  // "a.log" gives "a.log.zip".
  std::string folder = slash == std::string::npos ? std::string() : info.filePath.substr(0, slash + 1);
  std::string name = info.fileName();
  if (name.empty()) return std::nullopt;
  return folder + name + "." + extension;
}

std::string fileNameByAppendingPathExtension(const hv::LogFileInfo& info, const std::string& extension) {
  std::string name = info.fileName();
  if (pathExtension(name) == extension) return name;
  return name + "." + extension;
}

}  // namespace compressor

// ---- the manager ----

// Lets the delayed search reach the manager only while it lives.
struct CompressingLogFileManager::SearchGuard {
  std::mutex mutex;
  CompressingLogFileManager* manager = nullptr;
  hv::RunLoop* loop = nullptr;
};

CompressingLogFileManager::CompressingLogFileManager(std::optional<std::string> logsDirectory)
    : hv::LogFileManager(std::move(logsDirectory)) {}

std::shared_ptr<CompressingLogFileManager> CompressingLogFileManager::create(std::optional<std::string> logsDirectory) {
  // Held by a shared_ptr from the start so that weak_from_this works in the timer and in the
  // dispatched jobs.
  std::shared_ptr<CompressingLogFileManager> manager(new CompressingLogFileManager(std::move(logsDirectory)));
  manager->upToDate_.store(false);
  auto guard = std::make_shared<SearchGuard>();
  guard->manager = manager.get();
  guard->loop = &hv::RunLoop::current();
  manager->searchGuard_ = guard;
  // The timer owns the guard, not the manager: the guard's pointer, cleared by the destructor
  // under the same mutex, says whether the manager still lives, and the strong reference then
  // keeps it alive through the search.
  manager->searchTimer_ = guard->loop->scheduleTimer(5.0, false, [guard](hv::Timer&) {
    std::shared_ptr<hv::LogFileManager> strong;
    {
      std::lock_guard lock(guard->mutex);
      if (guard->manager) strong = guard->manager->weak_from_this().lock();
    }
    if (strong) static_cast<CompressingLogFileManager*>(strong.get())->compressNextLogFile();
  });
  return manager;
}

CompressingLogFileManager::~CompressingLogFileManager() {
  if (searchGuard_) {
    std::lock_guard lock(searchGuard_->mutex);
    searchGuard_->manager = nullptr;
  }
  if (searchTimer_) searchTimer_->invalidate();
}

void CompressingLogFileManager::compressNextLogFile() {
  {
    std::lock_guard lock(mutex_);
    // While a zip runs no search starts: its end leads back here, at once on success or after 900
    // seconds on failure.
    if (isCompressing_.load()) return;
    if (searching_) {
      // A second caller does not search alongside; it only makes the running search go round once
      // more.
      rescan_ = true;
      return;
    }
    searching_ = true;
    rescan_ = false;
  }
  hv::SystemLog::write("CompressingLogFileManager: compressNextLogFile");
  upToDate_.store(false);
  try {
    for (;;) {
      bool started = false;
      std::vector<hv::LogFileInfo> infos = sortedLogFileInfos();
      for (auto it = infos.rbegin(); it != infos.rend() && !started; ++it) {
        // Only archived files without a .zip name are candidates; the first one compressLogFile
        // accepts ends the pass.
        if (!it->isArchived || compressor::isCompressed(*it)) continue;
        started = compressLogFile(*it);
      }
      std::lock_guard lock(mutex_);
      // A file archived while the folder was being read is looked for again; after a
      // started zip the next search comes with its end.
      if (!started && rescan_) {
        rescan_ = false;
        continue;
      }
      searching_ = false;
      upToDate_.store(true);
      return;
    }
  } catch (const std::exception& e) {
    // The search flag is dropped so later calls can search again, but upToDate_ stays false, so
    // didArchiveLogFile leaves new files to the next search.
    hv::SystemLog::write(e.what());
    std::lock_guard lock(mutex_);
    searching_ = false;
  }
}

void CompressingLogFileManager::didArchiveLogFile(const std::string& path, bool wasRolled) {
  hv::SystemLog::write(fmt::format("CompressingLogFileManager: didArchiveLogFile: {} wasRolled: {}",
                                   hv::lastPathComponent(path), wasRolled ? "YES" : "NO"));
  {
    std::lock_guard lock(mutex_);
    if (searching_) {
      rescan_ = true;
      return;
    }
  }
  // Files archived before the first search are left to that search.
  if (upToDate_.load()) compressLogFile(hv::LogFileInfo::logFileWithPath(path));
}

bool CompressingLogFileManager::compressLogFile(const hv::LogFileInfo& logFile) {
  {
    // One zip per file: a file already being zipped is not started again.
    std::lock_guard lock(mutex_);
    if (!compressing_.insert(logFile.filePath).second) return false;
  }
  // Set outside the lock; finishCompressing recomputes it from the set, so it stays true while any
  // path remains in compressing_.
  isCompressing_.store(true);
  std::weak_ptr<hv::LogFileManager> weak = weak_from_this();
  // The job holds only a weak reference: if the manager is gone by the time the job runs, nothing
  // is zipped.
  hv::DispatchQueue::global()->async([weak, logFile] {
    if (auto strong = weak.lock())
      static_cast<CompressingLogFileManager*>(strong.get())->backgroundThread_CompressLogFile(logFile);
  });
  return true;
}

void CompressingLogFileManager::backgroundThread_CompressLogFile(const hv::LogFileInfo& logFile) {
  hv::SystemLog::write(fmt::format("CompressingLogFileManager: Compressing log file: {}", logFile.fileName()));
  std::optional<std::string> archivePath = compressor::tempFilePathByAppendingPathExtension(logFile, "zip");
  // No archive path (an empty file path or name) counts as a failed zip.
  bool zipped = archivePath && SSZipArchive::createZipFileAtPath(*archivePath, {logFile.filePath});
  if (zipped) {
    // The rolled file goes only once its archive is complete.
    if (hv::Status removed = hv::files::remove(logFile.filePath); !removed)
      hv::SystemLog::write(removed.error().description);
    compressionDidSucceed(logFile);
  } else {
    if (archivePath) (void)hv::files::removeIfExists(*archivePath);  // no half-written archive left behind
    // Both outcomes go through finishCompressing, which takes the path out of the set so a later
    // pass may try the file again.
    compressionDidFail(logFile);
  }
}

void CompressingLogFileManager::finishCompressing(const std::string& path) {
  std::lock_guard lock(mutex_);
  compressing_.erase(path);
  isCompressing_.store(!compressing_.empty());
}

void CompressingLogFileManager::compressionDidSucceed(const hv::LogFileInfo& logFile) {
  hv::SystemLog::write(fmt::format("CompressingLogFileManager: compressionDidSucceed: {}", logFile.fileName()));
  finishCompressing(logFile.filePath);
  compressNextLogFile();
}

void CompressingLogFileManager::compressionDidFail(const hv::LogFileInfo& logFile) {
  hv::SystemLog::write(fmt::format("CompressingLogFileManager: compressionDidFail: {}", logFile.fileName()));
  finishCompressing(logFile.filePath);
  std::weak_ptr<hv::LogFileManager> weak = weak_from_this();
  // Until then the file stays archived and unzipped, and any search that runs earlier picks it up.
  hv::DispatchQueue::global()->asyncAfter(900.0, [weak] {
    if (auto strong = weak.lock()) static_cast<CompressingLogFileManager*>(strong.get())->compressNextLogFile();
  });
}

std::string CompressingLogFileManager::generateGUID() {
  // call_once gives one identifier per manager, so every log file this manager creates carries the
  // same guid.
  std::call_once(guidOnce_, [this] {
    uint8_t bytes[16] = {};
    if (!hv::crypto::randomBytes(bytes, sizeof bytes)) {
      // Unique enough for telling one run's files apart.
      double now = hv::Clock::shared().now();
      for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] =
            static_cast<uint8_t>(static_cast<uint64_t>(now * 1000.0) >> ((i % 8) * 8)) ^ static_cast<uint8_t>(i * 37);
    }
    // These two lines mark the bytes as a random (version 4) UUID; the 32 hex digits are then cut
    // 8-4-4-4-12.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    std::string hex = hv::crypto::toHex(hv::crypto::ByteView(bytes, sizeof bytes), true);
    guid_ = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
            hex.substr(20);
  });
  return guid_;
}

std::string CompressingLogFileManager::environmentId(const hv::Value& environment) {
  const std::string* text = environment.asString();
  if (text && *text == "PRODUCTION") return "1";
  if (text && *text == "STAGING") return "2";
  return "3";
}

std::string CompressingLogFileManager::timezone() {
  long seconds = 19800;  // India Standard Time has had no daylight saving since 1945
  long hours = seconds / 3600;
  long minutes = (seconds - hours * 3600) / 60;
  hv::SystemLog::write(fmt::format("Timezone offset in hours: {}", hours));
  // With the fixed 19800 seconds: hours 5, minutes (19800 - 18000) / 60 = 30, so the text is
  // "(UTC+05:30)" whatever the machine's zone.
  return fmt::format("(UTC{}{:02}:{:02})", seconds < 0 ? "-" : "+", std::labs(hours), std::labs(minutes));
}

std::string CompressingLogFileManager::logSignature() {
  HVSettings& settings = HVSettings::settings();
  std::shared_ptr<HVPage> page = HVPage::current();
  {
    std::lock_guard lock(mutex_);
    // The page found here, or none, replaces whatever hvJavaScriptObject_ held before.
    hvJavaScriptObject_ = page;
  }
  std::string resultID = "MACOSXDHV";
  if (page) {
    std::string id = page->getResultID();
    // The page's answer replaces the default "MACOSXDHV" unless it is the text "null"; with no
    // page the default stays.
    if (id != "null") resultID = std::move(id);
  }
  std::string xa = fmt::format("{}-{}-{}-{}", objectText(settings.programID()), objectText(settings.environment()),
                               objectText(settings.institutionID()), objectText(settings.candidate()));
  std::optional<std::string> version = hv::Bundle::main().shortVersionString();
  hv::OSVersion os = hv::HostInfo::shared().operatingSystemVersion();
  double now = hv::Clock::shared().now();
  // One line ending in a line feed, so the file's own entries start below it: date dd-MM-yyyy,
  // time HH:mm, offset, locale (en_US_POSIX when unknown), bundle version or "(null)", OS version,
  // result ID, environment number and guid.
  return fmt::format("#orn#xa:{} d:{} t:{} tz:{} loc:{} hvv:{} osv:{}.{}.{} r:{} e:{} guid:{}\n", xa,
                     hv::formatDate("dd-MM-yyyy", now), hv::formatDate("HH:mm", now), timezone(),
                     hv::localeIdentifier().value_or("en_US_POSIX"), version ? *version : std::string("(null)"),
                     os.major, os.minor, os.patch, resultID, environmentId(settings.environment()), generateGUID());
}

hv::Result<std::string> CompressingLogFileManager::createNewLogFile() {
  hv::Result<std::string> created = hv::LogFileManager::createNewLogFile();
  if (!created) return created;
  std::unique_ptr<hv::AppendFile> file = hv::AppendFile::open(created.value());
  // A failed open or write is only reported to the system log; the new file's path is still
  // returned.
  if (!file || !file->write(logSignature())) hv::SystemLog::write("Error writing the first line to the log file.");
  return created;
}
