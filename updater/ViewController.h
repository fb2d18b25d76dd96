// The updater's one window and the whole update: the archive named by -updateURL is
// downloaded (https, status 200), installed over the bundle at -browserPath, marked with
// the download's identity attribute, and the new browser is started with the updater's
// own arguments. A failure shows the -updateError text and quits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hv {
class DispatchQueue;
class ProgressIndicator;
class Timer;
class Window;
}  // namespace hv

namespace updater {

class ViewController {
 public:
  explicit ViewController(std::vector<std::string> arguments);
  ~ViewController();

  // The whole start: logging, arguments, crash reporting, the download and the poll.
  void viewDidLoad();
  void startDownload(const std::string& url);
  // Turns a finished or failed download into the flags the poll reads.
  void verifyDownloadCompletedTimerFired();
  // Starts the new browser with the updater's own arguments.
  void launch();
  void setExtendedAttribute();

  std::optional<std::string> getUpdateURL() const;
  std::optional<std::string> getHalvanePath() const;
  std::optional<std::string> getHalvaneAttributes() const;
  std::optional<std::string> getUpdateError() const;
  std::optional<std::string> getProcessIdentifier() const;

  bool downloaded() const { return downloaded_; }
  bool downloadError() const { return downloadError_; }
  // The failure, for the log and the exit status.
  std::string failure() const;
  double progress() const { return progress_; }
  // The window and its progress bar (nullptr before viewDidLoad).
  const std::shared_ptr<hv::Window>& window() const { return window_; }
  const std::shared_ptr<hv::ProgressIndicator>& downloadProgressIndicator() const { return downloadProgressIndicator_; }

  // "halvane.zip" beside the updater's bundle, and the folder named like that bundle.
  std::string archivePath() const;
  std::string extractionPath() const;

  // Seconds a download may go without data before it fails.
  static constexpr double kDownloadTimeout = 60;
  // The window's size, and its level: floating above the other programs' windows.
  static constexpr double kWindowWidth = 420;
  static constexpr double kWindowHeight = 100;
  static constexpr int kWindowLevel = 3;

 private:
  void didFinishDownloading();
  void fail(std::string text);
  void makeWindow();
  // Shows or hides the progress bar from any thread (on the main queue).
  void setProgressBarHidden(bool hidden);
  std::string bundleName() const;

  std::vector<std::string> arguments_;
  std::shared_ptr<hv::Window> window_;
  std::shared_ptr<hv::ProgressIndicator> downloadProgressIndicator_;
  std::shared_ptr<hv::DispatchQueue> session_;
  std::shared_ptr<hv::Timer> poll_;
  std::string path_;
  std::optional<std::string> halvaneAttributes_;
  std::string updateError_;
  std::atomic<bool> downloaded_{false};
  std::atomic<bool> downloadError_{false};
  std::atomic<double> progress_{0};
  mutable std::mutex mutex_;
  std::string failure_;
};

}  // namespace updater
