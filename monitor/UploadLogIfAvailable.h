// The monitor's log uploader: watches the browser's log folder for the whole monitor run
// and posts every new zip archive to the log endpoint named in the identity file; at the
// end it zips the log files that are still plain. An archive is deleted only once the
// endpoint took it (status 200), or when it is empty or above the size limit. Failed
// uploads are repeated a bounded number of times with growing pauses; an archive that
// still fails is kept for a later run and no longer waited for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LogUploadRequest.h"

namespace hv {
class FolderWatch;
class HttpTask;
class Timer;
}  // namespace hv

class UploadLogIfAvailable : public std::enable_shared_from_this<UploadLogIfAvailable> {
 public:
  // `salt` signs the request's query.
  explicit UploadLogIfAvailable(std::string salt);
  ~UploadLogIfAvailable();
  UploadLogIfAvailable(const UploadLogIfAvailable&) = delete;
  UploadLogIfAvailable& operator=(const UploadLogIfAvailable&) = delete;

  // Reads the identity file and starts watching "~/Library/Logs/<appName>".
  void monitoringForLogZip();

  // The watched folder (none when set-up stopped) and the latest archive scheduled.
  const std::optional<std::string>& presentedItemURL() const { return watchDirectoryURL_; }
  const std::optional<std::string>& zipFileURL() const { return zipFileURL_; }
  // A change below the watched folder: schedules a new archive's upload.
  void presentedSubitemDidChangeAtURL(const std::optional<std::string>& path);
  void uploadZipFile(const std::string& path);
  // Whether the file is larger than the limit (NO when its size cannot be read).
  bool checkZipfileSize(const std::optional<std::string>& path);
  // Whether the watched folder holds an archive that is still to be uploaded.
  bool isZipAvailable();
  // Those archives, and whether one is still to be uploaded (there, not given up).
  std::vector<std::string> uploadableArchives();
  bool isUploadable(const std::string& path);
  // Ends the folder watch: no archive that appears from now on is scheduled.
  void stopWatching();
  // Whether the file's size stayed the same over `delay` seconds (the run loop runs meanwhile).
  bool isFileStable(const std::string& path, double delay);
  // Zips each plain log file of the watched folder to "<name>.zip" and deletes the log file.
  void zipLogFiles();
  // Schedules the archives the watch has not reported (those from before the monitor ran).
  void scheduleRemainingArchives();
  // Schedules those of the archives that are not scheduled yet (an empty one is deleted).
  void scheduleArchives(const std::vector<std::string>& paths);

  int64_t ts() const { return ts_; }
  int32_t zipFileSizeInBytes() const { return zipFileSizeInBytes_; }
  const std::optional<std::string>& endPointURL() const { return endPointURL_; }

  static constexpr int32_t kDefaultZipFileSize = 1048576;
  // Upload attempts per archive.
  static constexpr int kMaximumAttempts = 5;
  // Times an archive that keeps growing is put off before it is sent as it is.
  static constexpr int kMaximumPutOffs = 20;

  struct Timing {
    double uploadDelay = 3.0;      // between an archive's appearance and its upload
    double firstRetryPause = 1.0;  // before the second attempt, doubled for each further one
    double stableDelay = 1.0;      // a log file's size must hold this long before it is zipped
  };
  void setTiming(Timing timing) { timing_ = timing; }

 private:
  struct Archive {
    bool scheduled = false;
    bool inFlight = false;
    bool gaveUp = false;
    int attempts = 0;
    int putOffs = 0;
    uint64_t seenSize = 0;
  };

  void schedule(const std::string& path, double delay);
  void scheduledUploadFired(const std::string& path);
  void uploadCompleted(const std::string& path, long status, const std::optional<std::string>& error);
  bool watchedFolderIsEmpty() const;
  // The paths of the watched folder's items with that extension, hidden ones left out.
  std::vector<std::string> itemsOfWatchedFolder(std::string_view extension) const;

  std::string salt_;
  Timing timing_;
  LogUploadRequest::Identity identity_;
  std::optional<std::string> appName_;
  std::optional<std::string> endPointURL_;
  std::optional<std::string> zipFileSize_;
  int32_t zipFileSizeInBytes_ = kDefaultZipFileSize;
  int64_t ts_ = 0;
  std::optional<std::string> watchDirectoryURL_;
  std::optional<std::string> zipFileURL_;
  std::shared_ptr<hv::FolderWatch> watch_;
  std::map<std::string, Archive> archives_;
  std::map<uint64_t, std::shared_ptr<hv::Timer>> timers_;
  uint64_t nextTimer_ = 0;
  std::map<std::string, std::shared_ptr<hv::HttpTask>> tasks_;
};
