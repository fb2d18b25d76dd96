/*
 * Runs the whole update behind the window. viewDidLoad reads the arguments, sets up crash
 * reporting and starts the download on a serial queue, while a one-second repeating timer on the
 * main run loop watches two atomic flags. The queue either records a failure through fail(), which
 * sets downloadError_, or runs UpdateInstaller and then sets downloaded_. The timer then shows the
 * -updateError alert or starts the new browser, and it quits the application in both cases.
 * Changes to the bar from the queue are posted to the main run loop, and the failure text is
 * guarded by mutex_.
 */
#include "ViewController.h"

#include "UpdateInstaller.h"
#include "core/CommandLineOption.h"
#include "core/CompanionBundleSettings.h"
#include "core/CompanionLog.h"
#include "hv/alert.h"
#include "hv/application.h"
#include "hv/bundle.h"
#include "hv/command_runner.h"
#include "hv/crash_reporter.h"
#include "hv/desktop_services.h"
#include "hv/dispatch.h"
#include "hv/files.h"
#include "hv/http_client.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/url.h"
#include "hv/view.h"
#include "hv/window.h"

namespace updater {
namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // Replaces every occurrence and resumes the search after the inserted text, so a replacement
  // that contains `from` is not replaced again: replaceAll("%appName% failed", "%appName%",
  // "Halvane") gives "Halvane failed".
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  // Comma-separates the items for the log: {"a", "b"} gives "(a, b)", and no items give "()".
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return "(" + out + ")";
}

}  // namespace

ViewController::ViewController(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

ViewController::~ViewController() {
  // Stops the poll timer so that its callback, which captures this, is not run after destruction.
  if (poll_) poll_->invalidate();
}

std::optional<std::string> ViewController::getUpdateURL() const {
  CLOG_INFO("arguments for updater {}", joined(arguments_));
  std::optional<std::string> value = CommandLineOption::value(arguments_, "-updateURL");
  if (!value) return std::nullopt;
  // The URL is percent-encoded first and its line feeds are stripped after; -updateError and
  // -halvanePid keep theirs.
  return CommandLineOption::withoutLineFeeds(hv::percentEncode(*value, hv::CharSet::legacyUrlAllowed()));
}

std::optional<std::string> ViewController::getHalvanePath() const {
  return CommandLineOption::valueWithoutLineFeeds(arguments_, "-browserPath");
}

std::optional<std::string> ViewController::getHalvaneAttributes() const {
  return CommandLineOption::valueWithoutLineFeeds(arguments_, "-halvaneAttributes");
}

std::optional<std::string> ViewController::getUpdateError() const {
  return CommandLineOption::value(arguments_, "-updateError");
}

std::optional<std::string> ViewController::getProcessIdentifier() const {
  return CommandLineOption::value(arguments_, "-halvanePid");
}

std::string ViewController::bundleName() const { return hv::lastPathComponentWithoutExtension(path_); }

std::string ViewController::archivePath() const {
  // Lies beside the running updater's own bundle, not the browser's: for "/X/Updater.app" this is
  // "/X/halvane.zip".
  return hv::files::parentOf(hv::Bundle::main().bundlePath()) + "/halvane.zip";
}

std::string ViewController::extractionPath() const {
  const std::string bundle = hv::Bundle::main().bundlePath();
  // For "/X/Updater.app" this is "/X/Updater"; install() removes any earlier copy before unpacking
  // into it.
  return hv::files::parentOf(bundle) + "/" + hv::lastPathComponentWithoutExtension(bundle);
}

std::string ViewController::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void ViewController::fail(std::string text) {
  {
    std::lock_guard lock(mutex_);
    // Only the first failure text is kept, and the flag is set after the lock is released, so a
    // poll that sees the flag already finds the text stored.
    if (failure_.empty()) failure_ = std::move(text);
  }
  downloadError_ = true;
}

void ViewController::makeWindow() {
  const std::vector<hv::Screen> screens = hv::Screens::shared().screens();
  // With no screen known, the window is centred on a rectangle of its own size, which puts it at
  // the origin.
  const hv::Rect screen = screens.empty() ? hv::Rect{0, 0, kWindowWidth, kWindowHeight} : screens.front().frame;
  const hv::Rect frame{screen.x + (screen.width - kWindowWidth) / 2, screen.y + (screen.height - kWindowHeight) / 2,
                       kWindowWidth, kWindowHeight};
  window_ = hv::Window::create(hv::Bundle::main().displayName().value_or("Halvane Updater"), frame);
  // A person waiting for the update sees it over whatever else is open.
  window_->setLevel(kWindowLevel);
  downloadProgressIndicator_ = std::make_shared<hv::ProgressIndicator>(hv::Rect{20, 40, kWindowWidth - 40, 20});
  downloadProgressIndicator_->setHidden(true);
  window_->contentView()->addSubview(downloadProgressIndicator_);
  window_->makeKeyAndOrderFront();
}

void ViewController::setProgressBarHidden(bool hidden) {
  // Posted to the main run loop because this is called from the download queue.
  hv::RunLoop::main().post([this, hidden] {
    if (downloadProgressIndicator_) downloadProgressIndicator_->setHidden(hidden);
  });
}

void ViewController::viewDidLoad() {
  makeWindow();
  // The bar starts at zero, and each new block of the download then moves it by 25.
  progress_ = 0;
  downloadProgressIndicator_->setDoubleValue(0);

  std::optional<std::string> url = getUpdateURL();
  CLOG_INFO("updateURL {}", url.value_or("(null)"));
  // path_ must be set before the -updateError text below, since bundleName() reads it.
  path_ = getHalvanePath().value_or("");
  CLOG_INFO("Halvane path {}", path_);
  halvaneAttributes_ = getHalvaneAttributes();
  CLOG_INFO("Halvane Attribute {}", halvaneAttributes_.value_or("(null)"));
  // The -updateError text may name the browser as %appName%: "%appName% could not update" becomes
  // "Halvane could not update".
  updateError_ = replaceAll(getUpdateError().value_or(""), "%appName%", bundleName());
  CLOG_INFO("Halvane updateError - {}", updateError_);

  hv::CrashReporter& reporter =
      hv::CrashReporter::sharedWithApiKey(CompanionBundleSettings::string("CrashReportingApiKey").value_or(""));
  reporter.setCrashReportingApiEndpoint(CompanionBundleSettings::string("CrashReportingEndpoint").value_or(""));
  reporter.enableCrashReporting();
  // Custom data is attached only when -halvaneAttributes was given; otherwise it is an empty
  // dictionary.
  reporter.setCustomData(halvaneAttributes_ ? hv::Dictionary{{"Attribute Value", hv::Value(*halvaneAttributes_)}}
                                            : hv::Dictionary());

  // A missing argument becomes a failure rather than an early return, so the timer below still
  // starts and shows the alert.
  if (path_.empty())
    fail("no -browserPath given");
  else if (!url)
    fail("no -updateURL given");
  else
    startDownload(*url);

  // Polls once a second on the main run loop; the flags it reads are set from the download queue.
  poll_ = hv::RunLoop::main().scheduleTimer(1.0, true, [this](hv::Timer&) { verifyDownloadCompletedTimerFired(); });
}

void ViewController::startDownload(const std::string& url) {
  CLOG_INFO("Start download");
  std::optional<hv::Url> parsed = hv::Url::parse(url);
  // A URL that does not parse, or whose scheme is not https in any case, fails before any queue is
  // created.
  if (!parsed || parsed->schemeLower() != "https") {
    CLOG_ERROR("The update is only downloaded over https: {}", url);
    fail("the update URL is not https");
    return;
  }
  // The download and the install both run on this serial queue, off the main thread, and the timer
  // picks up their result.
  session_ = hv::DispatchQueue::createSerial("updater.download");
  CLOG_INFO("session");
  hv::HttpRequest request = hv::HttpRequest::get(url, kDownloadTimeout);
  CLOG_INFO("downloadTask");
  if (downloadProgressIndicator_) downloadProgressIndicator_->setHidden(false);
  session_->async([this, request = std::move(request)] {
    const std::string destination = archivePath();
    // The transfer reports its count also while nothing arrives: only a new block moves the bar.
    hv::Result<hv::HttpResponse> response = hv::HttpClient::shared().download(
        request, destination, [this, written = int64_t{0}](int64_t received, int64_t) mutable {
          if (received <= written) return;
          written = received;
          hv::RunLoop::main().post([this] {
            // The bar shows activity, not the share: 25, 50, 75, 100, 25, ...
            double value = progress_;
            if (value == 100) value = 0;
            progress_ = value + 25;
            if (downloadProgressIndicator_) downloadProgressIndicator_->setDoubleValue(progress_);
          });
        });
    if (!response.ok()) {
      CLOG_ERROR("Download failed: {}", response.error().description);
      setProgressBarHidden(true);
      fail("the download failed: " + response.error().description);
      return;
    }
    // A finished transfer with any status other than 200 is a failure, other 2xx answers included.
    if (response->status != 200) {
      CLOG_ERROR("Download failed with status {}", response->status);
      setProgressBarHidden(true);
      fail("the download was answered with status " + std::to_string(response->status));
      return;
    }
    // Still on the download queue, so the install with its grace and kill waits blocks only this
    // queue, never the window.
    didFinishDownloading();
  });
}

void ViewController::didFinishDownloading() {
  CLOG_WARNING("download task did finish");
  CLOG_ERROR("Halvane destinationUrl {}", archivePath());
  const std::optional<std::string> pid = getProcessIdentifier();
  // A missing -halvanePid gives 0, which UpdateInstaller treats as no process to end.
  const pid_t oldProcess = pid ? static_cast<pid_t>(hv::Value(*pid).intValue()) : 0;
  UpdateInstaller installer({path_, archivePath(), extractionPath()}, oldProcess);
  if (hv::Status installed = installer.install(); !installed) {
    fail(installed.error().description);
    return;
  }
  // Set after the install so that it lands on the new bundle at path_; a failure here is only
  // logged, and the update still counts as done.
  setExtendedAttribute();
  // The extraction folder holds whatever is left after the swap, the old bundle's remains
  // included; failing to remove it is logged but does not fail the update.
  if (hv::Status removed = hv::files::removeIfExists(extractionPath()); !removed)
    CLOG_ERROR("Removing HV from the path - {}", removed.error().description);
  // Set only after the install and its clean-up, so the timer starts the browser only once the new
  // bundle is in place.
  downloaded_ = true;
  setProgressBarHidden(true);
}

void ViewController::setExtendedAttribute() {
  const std::string value = halvaneAttributes_.value_or("");
  CLOG_DEBUG("xattrData {}", value);
  if (hv::Status set =
          hv::files::setXattr(path_, "com.apple.application-instance", hv::Data(value.begin(), value.end()));
      !set)
    CLOG_ERROR("Cannot set the identity attribute: {}", set.error().description);
}

void ViewController::verifyDownloadCompletedTimerFired() {
  // Tested first, so any recorded failure shows the alert; the timer is stopped before the modal
  // alert so that it does not fire again while the alert runs.
  if (downloadError_) {
    poll_->invalidate();
    CLOG_ERROR("The update failed: {}", failure());
    if (window_) window_->close();
    hv::Alert alert;
    alert.messageText = bundleName();
    alert.informativeText = updateError_;
    alert.addButton("Ok");
    if (hv::Application* app = hv::Application::shared()) app->activateIgnoringOtherApps(true);
    alert.runModal();
    // Quits once the alert is dismissed; main then exits with status 1 because downloadError_ is
    // set.
    if (hv::Application* app = hv::Application::shared()) app->terminate();
  } else if (downloaded_) {
    poll_->invalidate();
    launch();
    // Quits right after the detached launch, whether the launch succeeded or not.
    if (hv::Application* app = hv::Application::shared()) app->terminate();
  }
}

void ViewController::launch() {
  CLOG_INFO("{}", "macOS 10.15");
  // The executable is expected under the installed bundle's own name, the same path that
  // newBundle() checked.
  const std::string executable = path_ + "/Contents/MacOS/" + bundleName();
  CLOG_DEBUG("applicationPathURL {}", hv::Url::fileUrl(path_).absoluteString());
  // The browser's arguments are the updater's whole list, its own path first.
  hv::Result<pid_t> pid = hv::CommandRunner::shared().launchDetached(hv::Command(executable, arguments_));
  if (!pid.ok())
    CLOG_ERROR("Got Error - {}", pid.error().description);
  else
    CLOG_INFO("launched Halvane successfully");
}

}  // namespace updater
