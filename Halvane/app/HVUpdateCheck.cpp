/*
 * Checks a signed update feed and, when it offers an update, stages the updater and watcher apps
 * and hands control to the updater before the app exits. performUpdateChecks drives the flow. It
 * builds the feed URL and sends the request, then spins the run loop until the callback sets
 * updateCheckCompleted in the delegate context. It slices the version fields and the download
 * address out of the body and decides with compareVersions. A translocated copy is first resolved
 * to a registered installation. Both the feed and the download must be https, and any failure
 * returns quietly so the start-up goes on.
 */
#include "app/HVUpdateCheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "app/HVAppDelegate.h"
#include "app/HVSecuritySetup.h"
#include "app/HVShutdownSequence.h"
#include "app/HVStartupSequence.h"
#include "core/HVChildProcesses.h"
#include "core/HVDisplayableTextMessages.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "hv/alert.h"
#include "hv/application.h"
#include "hv/bundle.h"
#include "hv/command_runner.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/host_info.h"
#include "hv/http_client.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "hv/url.h"

namespace {

// Atomic so setFeedTimeout and each new request can use it from different threads. It is read once
// per request.
std::atomic<double> feedTimeout{HVUpdateCheck::kFeedTimeout};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Kept script texts get their placeholders escaped: backslash first, then the quote.
std::string escapedForScript(const std::string& text) {
  return hv::replacingOccurrences(hv::replacingOccurrences(text, "\\", "\\\\"), "\"", "\\\"");
}

}  // namespace

HVUpdateCheck::HVUpdateCheck(HVAppDelegate& delegate) : delegate_(delegate) {}

void HVUpdateCheck::setFeedTimeout(double seconds) { feedTimeout = seconds; }

// ---- feed

std::optional<std::string> HVUpdateCheck::generateUpdateUrl(const std::string& localVersion) {
  std::optional<std::string> base = hv::Bundle::main().objectForInfoDictionaryKey("SUFeedURL").stringValue();
  // A missing or empty SUFeedURL yields no URL, which the caller logs as an invalid update URL.
  if (!base || base->empty()) return std::nullopt;
  HVServiceInterface& service = HVServiceInterface::sharedInstance();
  std::string query = fmt::format("AgentIdentifier=MACOSXDHV&programID={}&Environment={}&localversion={}",
                                  service.program().value_or(""), service.environment().value_or(""), localVersion);
  std::string encoded = hv::percentEncodeOnly(query, "@\"!*'();:&=+$,/?%#[]");
  std::string secret = HVSettings::settings().shippedSecret(HVSettings::kSharedSecretKey).value_or("");
  // The sc value hashes the percent-encoded query with the shared secret appended. The URL itself
  // carries the query as written, before encoding.
  std::string sc = nb::sha1(encoded + secret);
  return fmt::format("{}?{}&sc={}", *base, query, sc);
}

void HVUpdateCheck::checkForUpdate(const std::string& url) {
  HVAppDelegateContext& ctx = delegate_.context();
  // The callback holds only a weak reference, so an answer arriving after the delegate is gone is
  // dropped.
  std::weak_ptr<HVAppDelegate> weak = delegate_.weak_from_this();
  // The task is kept in the context until the wait below resets it. Its completion is queued on
  // the main run loop.
  ctx.task = hv::HttpClient::shared().sendAsync(
      hv::HttpRequest::get(url, feedTimeout.load()), hv::RunLoop::main(),
      [weak](hv::Result<hv::HttpResponse> response) {
        auto strong = weak.lock();
        if (!strong) return;
        HVAppDelegateContext& c = strong->context();
        if (response.ok() && !response->body.empty()) {
          hv::SystemLog::write(fmt::format("Response{}", response->status));
          // Turning &amp; back into & keeps the ampersands in the sliced url="..." value usable.
          c.responseString = hv::replacingOccurrences(response->text(), "&amp;", "&");
          hv::SystemLog::write(fmt::format("Responsedata{} bytes", c.responseString.size()));
        } else {
          hv::SystemLog::write(fmt::format("dataTaskWithRequest error:{}",
                                           response.ok() ? std::string("no data") : response.error().description));
          c.responseString.clear();
        }
        // Set on failure too: a failed request ends the wait (and finds no update).
        c.updateCheckCompleted = true;
      });
}

std::optional<std::string> HVUpdateCheck::checkForUpdateAndGetDownloadURL() {
  HVAppDelegateContext& ctx = delegate_.context();
  const std::string localVersion = HVSettings::settings().getVersion().value_or("");
  std::optional<std::string> url = generateUpdateUrl(localVersion);
  std::optional<hv::Url> parsed = url ? hv::Url::parse(*url) : std::nullopt;
  if (!parsed) {
    hv::SystemLog::write("Invalid update URL provided");
    return std::nullopt;
  }
  if (parsed->schemeLower() != "https") {
    HVLOG_ERROR("The update feed must be https; no update check made");
    return std::nullopt;
  }
  // Both fields are reset first, so a flag or body left from an earlier check cannot end the wait
  // early or be parsed again.
  ctx.updateCheckCompleted = false;
  ctx.responseString.clear();
  checkForUpdate(*url);
  // The request's own time-out bounds this wait: its completion always arrives.
  while (!ctx.updateCheckCompleted) hv::RunLoop::current().runUntil([&ctx] { return ctx.updateCheckCompleted; }, 1.0);
  ctx.task.reset();

  const std::string& body = ctx.responseString;
  // Each slice takes the first occurrence of its marker in the body. A missing version or minimum
  // is logged as "(null)".
  std::optional<std::string> version = slice(body, "sparkle:version=\"", "\"");
  std::optional<std::string> minimum = slice(body, "sparkle:minimumAppVersion=\"", "\"");
  std::optional<std::string> download = slice(body, "url=\"", "\"");
  hv::SystemLog::write(fmt::format("{}", version.value_or("(null)")));
  hv::SystemLog::write(fmt::format("{}", minimum.value_or("(null)")));
  // An answer without a download address carries no update.
  if (!download || download->empty()) return std::nullopt;
  // verifyVersion is true when the local version lies between the minimum and the feed's version,
  // both inclusive, and then no download is returned. For example, local 2.3 with minimum 2.0 and
  // version 2.5 gives no download. With either field missing it is false and the check goes on.
  if (verifyVersion(minimum, version, localVersion)) return std::nullopt;
  std::optional<hv::Url> downloadURL = hv::Url::parse(*download);
  if (!downloadURL || downloadURL->schemeLower() != "https") {
    HVLOG_ERROR("The update download must be https; no update made");
    return std::nullopt;
  }
  return download;
}

// Returns the text between the first start marker and the next end marker after it. For example,
// text a x="12" b with markers x=" and " gives 12. Adjacent markers give an empty string.
std::optional<std::string> HVUpdateCheck::slice(const std::string& text, const std::string& start,
                                                const std::string& end) {
  size_t from = text.find(start);
  if (from == std::string::npos) return std::nullopt;
  from += start.size();
  size_t to = text.find(end, from);
  if (to == std::string::npos) return std::nullopt;
  return text.substr(from, to - from);
}

// Digit runs are compared as numbers of any length: leading zeros are stripped, then the longer
// run is larger, and runs of equal length compare by character. Other characters compare byte by
// byte. For example, "1.10" against "1.9" compares "10" with "9", and the length 2 over 1 gives 1.
int HVUpdateCheck::compareVersions(const std::string& lhs, const std::string& rhs) {
  size_t i = 0, j = 0;
  while (i < lhs.size() && j < rhs.size()) {
    if (isDigit(lhs[i]) && isDigit(rhs[j])) {
      size_t ei = i, ej = j;
      while (ei < lhs.size() && isDigit(lhs[ei])) ++ei;
      while (ej < rhs.size() && isDigit(rhs[ej])) ++ej;
      std::string a = lhs.substr(i, ei - i), b = rhs.substr(j, ej - j);
      // An all-zero run such as "000" has no non-zero digit, so the whole run is erased and it
      // equals an empty run. That makes "0" and "00" compare equal.
      a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
      b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      if (int c = a.compare(b); c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    // Bytes are compared as unsigned, so non-ASCII characters sort after ASCII ones.
    if (lhs[i] != rhs[j]) return static_cast<unsigned char>(lhs[i]) < static_cast<unsigned char>(rhs[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // With one side exhausted, the longer string is larger. For example, "1.0" against "1" gives 1.
  if (i < lhs.size()) return 1;
  if (j < rhs.size()) return -1;
  return 0;
}

bool HVUpdateCheck::verifyVersion(const std::optional<std::string>& minimum, const std::optional<std::string>& version,
                                  const std::string& current) {
  if (!minimum || !version) return false;
  return compareVersions(current, *minimum) >= 0 && compareVersions(current, *version) <= 0;
}

// ---- hand-off

void HVUpdateCheck::performUpdateChecks() {
  HVAppDelegateContext& ctx = delegate_.context();
  HVShutdownSequence& shutdown = delegate_.shutdown();

  // No URL, a non-https feed or download, an empty answer and no offered update all end the check
  // here.
  std::optional<std::string> downloadURL = checkForUpdateAndGetDownloadURL();
  if (!downloadURL) return;

  HVStartupSequence& startup = delegate_.startup();
  // A translocated copy runs from a randomized path. The update is aimed at the registered
  // installation instead, and a single one found becomes halvanePath, which the updater receives
  // as -browserPath.
  if (startup.isCurrentPathTranslocated()) {
    HVLOG_INFO("App is running in translocated/randomized path");
    std::vector<std::string> paths = startup.getAllAppPathsWithSameName().value_or(std::vector<std::string>{});
    if (paths.empty()) {
      HVLOG_ERROR("No non-translocated installation found for update");
      return;
    }
    if (paths.size() == 1) {
      ctx.halvanePath = paths.front();
      HVLOG_INFO("Single installation found at: {}", ctx.halvanePath);
    } else {
      std::string list;
      for (const std::string& p : paths) list += (list.empty() ? "" : ", ") + p;
      HVLOG_ERROR("Multiple installations found: {}", list);
      HVStartupSequence::AlertTexts texts = startup.createMultipleInstallationsAlert(paths);
      hv::Alert alert;
      alert.messageText = texts.messageText;
      alert.informativeText = texts.informativeText;
      for (const std::string& button : texts.buttons) alert.addButton(button);
      // The page is told code 3; the file records the same.
      shutdown.setExitCodeAndNotify(3);
      shutdown.wait(HVShutdownSequence::kExitWait);
      shutdown.runAlert(alert);
      shutdown.terminate();
      return;
    }
  }

  std::optional<std::string> staging = setupUpdateEnvironment();
  if (!staging) return;
  std::optional<std::string> updater = copyUpdaterAppTo(*staging);
  std::optional<std::string> watcher = copyWatcherAppTo(*staging);
  // The watcher copy is attempted even when the updater copy has already failed.
  if (!updater || !watcher) return;
  // When the updater cannot be started the start-up goes on without the update.
  if (!launchUpdaterWithPath(*updater, *watcher, *downloadURL)) return;
  shutdown.setExitCodeAndNotify(14);
  shutdown.terminate();
}

std::optional<std::string> HVUpdateCheck::setupUpdateEnvironment() {
  const std::string folder = hv::Paths::expandTilde("~/Library/Application Support/ORN Updater");
  if (!hv::files::isDirectory(folder)) {
    // The staging folder is created with any missing parents and mode 0700. An existing folder is
    // reused as it is.
    if (hv::Status made = hv::files::createDirectory(folder, 0700, true); !made) {
      HVLOG_ERROR("error {}", made.error().description);
      return std::nullopt;
    }
  }
  return folder;
}

std::optional<std::string> HVUpdateCheck::copyUpdaterAppTo(const std::string& folder) {
  const std::string source = hv::Bundle::main().bundlePath() + "/Contents/MacOS/Halvane Updater.app";
  const std::string target = hv::Paths::join(folder, "Halvane Updater.app");
  if (hv::Status copied = hv::files::copy(source, target); !copied) {
    HVLOG_INFO("error {}", copied.error().description);
    return std::nullopt;
  }
  // Mode 0755 makes the copied bundle executable for the launch below.
  if (hv::Status mode = hv::files::setMode(target, 0755); !mode) {
    HVLOG_INFO("error {}", mode.error().description);
    return std::nullopt;
  }
  // The quarantine removal only logs its failures, so the copy is returned either way.
  removeQuarantineAttributeFrom(target);
  return target;
}

std::optional<std::string> HVUpdateCheck::copyWatcherAppTo(const std::string& folder) {
  const std::string source = hv::Bundle::main().bundlePath() + "/Contents/MacOS/HVWatcher";
  const std::string target = hv::Paths::join(folder, "HVWatcher");
  if (hv::Status copied = hv::files::copy(source, target); !copied) {
    HVLOG_ERROR("error {}", copied.error().description);
    return std::nullopt;
  }
  if (hv::Status mode = hv::files::setMode(target, 0755); !mode) {
    hv::SystemLog::write(fmt::format("error {}", mode.error().description));
    HVLOG_ERROR("error {}", mode.error().description);
    return std::nullopt;
  }
  removeQuarantineAttributeFrom(target);
  return target;
}

void HVUpdateCheck::removeQuarantineAttributeFrom(const std::string& path) {
  std::optional<std::string> resource = hv::Bundle::main().pathForResource("RemoveXAttr", "applescripttxt");
  // The script is read from a bundle resource, capped at 1 MiB. A missing resource is turned into
  // an ENOENT error so it is logged on the same path as a read failure.
  hv::Result<std::string> text = resource
                                     ? hv::files::readText(*resource, 1024 * 1024)
                                     : hv::Result<std::string>(hv::files::posixError(ENOENT, "read", "RemoveXAttr"));
  if (!text.ok()) {
    hv::SystemLog::write(
        fmt::format("error when reading removeXAttr Application applescript: {}", text.error().description));
    return;
  }
  // The path is escaped before substitution, so quotes or backslashes in it cannot end the
  // script's string early. The script then runs through osascript -e.
  std::string script = hv::replacingOccurrences(*text, "%AppPathPlaceHolder%", escapedForScript(path));
  hv::Result<hv::CommandResult> run =
      HVChildProcesses::runServingTheLoop(hv::Command("/usr/bin/osascript", {"-e", script}));
  if (!run.ok())
    hv::SystemLog::write(fmt::format("Failed to run script {}", run.error().description));
  else if (!run->succeeded())
    hv::SystemLog::write(fmt::format("Failed to run script {}", run->standardError));
}

std::vector<std::string> HVUpdateCheck::updaterArguments(const std::string& watcherPath,
                                                         const std::string& downloadURL) {
  HVAppDelegateContext& ctx = delegate_.context();
  HVSettings& settings = HVSettings::settings();
  // Arguments are flag and value pairs. The browser path may be the translocation-resolved
  // installation.
  std::vector<std::string> args{"-updateURL", downloadURL, "-browserPath", ctx.halvanePath};
  args.push_back("-halvaneAttributes");
  args.push_back(delegate_.security().getHalvaneAttributes().value_or(""));
  args.push_back("-updateError");
  // The fallback text keeps its %appName% placeholders as they are.
  args.push_back(
      HVDisplayableTextMessages::sharedTextMessages()
          .messageForKey("UpdateError")
          .value_or(
              "%appName% cannot be updated due to insufficient privileges. Please delete %appName% and download the "
              "latest version."));
  args.push_back("-halvanePid");
  args.push_back(std::to_string(hv::Workspace::shared().selfApplication().pid));
  args.push_back("-hvWatcherPath");
  args.push_back(watcherPath);
  args.push_back("-isUpgrade");
  args.push_back("YES");
  // A custom default URL takes precedence over the service's parameter string. The parsed URL's
  // absolute form is passed, or the raw text if parsing fails.
  if (const std::optional<std::string>& custom = settings.getcustomDefaultURL(); custom && !custom->empty()) {
    std::optional<hv::Url> url = hv::Url::parse(*custom);
    args.push_back("-url");
    args.push_back(url ? url->absoluteString() : *custom);
  } else if (const std::optional<std::string>& params = HVServiceInterface::sharedInstance().getParamString();
             params && !params->empty()) {
    args.push_back("-params");
    args.push_back(*params);
  }
  // The running app's own arguments are appended after all the flags.
  if (hv::Application* app = hv::Application::shared())
    for (const std::string& own : app->arguments()) args.push_back(own);
  return args;
}

bool HVUpdateCheck::launchUpdaterWithPath(const std::string& updaterPath, const std::string& watcherPath,
                                          const std::string& downloadURL) {
  HVAppDelegateContext& ctx = delegate_.context();
  // halvanePath is still empty when the copy was not translocated, so the bundle's own path is
  // used.
  if (ctx.halvanePath.empty()) {
    ctx.halvanePath = hv::Bundle::main().bundlePath();
    HVLOG_INFO("currentHVPath to updater {}", ctx.halvanePath);
  }
  std::vector<std::string> args = updaterArguments(watcherPath, downloadURL);
  std::string shown;
  for (const std::string& a : args) shown += (shown.empty() ? "" : ", ") + a;
  HVLOG_INFO("argumerntsToUpdater ({})", shown);

  const std::string executable = updaterPath + "/Contents/MacOS/Halvane Updater";
  bool found = false;
  // Polls up to kExecutableWaits times. The run loop is served for one second after every check,
  // including the one that finds the file.
  for (int i = 0; i < kExecutableWaits && !found; ++i) {
    found = hv::files::isExecutable(executable);
    hv::RunLoop::current().runFor(1.0);
  }
  if (!found) {
    HVLOG_ERROR("Failed to launch application: {} not found", executable);
    return false;
  }
  const hv::OSVersion os = hv::HostInfo::shared().operatingSystemVersion();
  // On 10.15 and later (major above 10, or 10 with minor at least 15) the executable is launched
  // detached. Earlier systems go through the workspace.
  if (os.major > 10 || (os.major == 10 && os.minor >= 15)) {
    HVLOG_INFO("{}", "macOS 10.15");
    hv::Result<pid_t> pid = hv::CommandRunner::shared().launchDetached(hv::Command(executable, args));
    if (!pid.ok()) {
      HVLOG_ERROR("Failed to launch application: {}", pid.error().description);
      return false;
    }
    // The updater's process id is kept in updaterPid_ after either kind of launch.
    updaterPid_ = *pid;
    return true;
  }
  // Earlier systems open the application through the workspace, by its file URL.
  if (updaterPath.empty() || updaterPath.front() != '/') {
    HVLOG_ERROR("Failed to create application URL for path: {}", updaterPath);
    return false;
  }
  hv::Result<int> pid = hv::Workspace::shared().launchApplication(hv::Url::fileUrl(updaterPath), args);
  if (!pid.ok()) {
    HVLOG_ERROR("Failed to launch application: {}", pid.error().description);
    return false;
  }
  updaterPid_ = static_cast<pid_t>(*pid);
  return true;
}
