// The rolling-file manager that starts each new file with a signature line and zips
// every rolled file into the same folder on a background queue (the monitor uploads
// each zip that appears there).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "hv/rolling_file_logger.h"
#include "hv/value.h"

class HVPage;
namespace hv {
class Timer;
}

// Zip names of a log file record.
namespace compressor {
// The file name's extension is "zip".
bool isCompressed(const hv::LogFileInfo& info);
// The file's folder joined with its full name plus "." and the extension
// ("a.log" gives "a.log.zip"); nothing when the record has no path.
std::optional<std::string> tempFilePathByAppendingPathExtension(const hv::LogFileInfo& info,
                                                                const std::string& extension);
// The file name, plus "." and the extension unless it already has that extension.
std::string fileNameByAppendingPathExtension(const hv::LogFileInfo& info, const std::string& extension);
}  // namespace compressor

class CompressingLogFileManager : public hv::LogFileManager {
 public:
  // The manager for a folder (none: the default log folder). It searches for unzipped
  // rolled files 5 seconds later on the creating thread's run loop.
  static std::shared_ptr<CompressingLogFileManager> create(std::optional<std::string> logsDirectory = std::nullopt);
  ~CompressingLogFileManager() override;  // cancels the pending search

  bool isCompressing() const { return isCompressing_.load(); }
  void setIsCompressing(bool compressing) { isCompressing_.store(compressing); }
  bool upToDate() const { return upToDate_.load(); }

  // False when the file is being zipped already.
  bool compressLogFile(const hv::LogFileInfo& logFile);
  void compressNextLogFile();
  void compressionDidSucceed(const hv::LogFileInfo& logFile);
  void compressionDidFail(const hv::LogFileInfo& logFile);

  // An upper-case UUID, made once per manager.
  std::string generateGUID();
  // The first line of each new file.
  std::string logSignature();
  // The offset of India Standard Time as "(UTC+05:30)".
  static std::string timezone();
  // "1" for "PRODUCTION", "2" for "STAGING", "3" for anything else.
  static std::string environmentId(const hv::Value& environment);

  hv::Result<std::string> createNewLogFile() override;
  void didArchiveLogFile(const std::string& path, bool wasRolled) override;

 protected:
  explicit CompressingLogFileManager(std::optional<std::string> logsDirectory);

 private:
  struct SearchGuard;
  void backgroundThread_CompressLogFile(const hv::LogFileInfo& logFile);
  void finishCompressing(const std::string& path);

  std::shared_ptr<HVPage> hvJavaScriptObject_;
  std::atomic<bool> upToDate_{false};
  std::atomic<bool> isCompressing_{false};
  std::once_flag guidOnce_;
  std::string guid_;
  std::mutex mutex_;
  std::set<std::string> compressing_;  // paths being zipped now
  bool searching_ = false;
  bool rescan_ = false;  // a file was archived during a search
  std::shared_ptr<SearchGuard> searchGuard_;
  std::shared_ptr<hv::Timer> searchTimer_;
};
