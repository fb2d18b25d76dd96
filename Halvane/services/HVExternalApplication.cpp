/*
 * Prepares, launches and watches the external application a test page needs. launchApplication
 * copies the downloaded prerequisites to a local support folder and reads the application's entry
 * from "Application.plist" in a version-specific folder. It then waits while an application of the
 * same name runs, checks the install and version, and runs the pre-launch script. Next it launches
 * through the workspace, polls each second for the end and records the post-launch details in the
 * restore file. Failures end the test with 52, 61, 62 or 53, and a normal end with 0 unless a
 * subclass hands over. configuration_, configurationFolder_ and appNameInLaunchApplication_ are
 * written by the launch steps and read by scriptContext and the alerts, so they must be set before
 * any script runs.
 */
#include "services/HVExternalApplication.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <mutex>

#include "core/HVChildProcesses.h"
#include "core/HVDisplayableTextMessages.h"
#include "core/HVExitPath.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/command_runner.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/strings.h"
#include "restore/HVRestoreFile.h"
#include "services/HVLaunchedProcess.h"
#include "services/HVPageSession.h"
#include "services/HVServicePage.h"
#include "services/HVSharedValuesService.h"

namespace fs = std::filesystem;

namespace {

// Marks where the download destination is cut, and is also the last component of the local
// prerequisites folder.
constexpr std::string_view kPrerequisites = "Exam Prerequisites";
// Limit handed to readFile when reading an "Application.plist"; a failed read yields an empty
// entry.
constexpr size_t kMaxPlistBytes = 1024 * 1024;

// A page-given path below the prerequisites folder, with either separator; empty when it
// would climb out of it.
std::string prerequisitesRelativePath(std::string path) {
  // Backslashes become slashes first, so "a\..\b" also yields a ".." component for the loop below.
  path = hv::replacingOccurrences(path, "\\", "/");
  // Empty is the refusal marker that callers test for, so an absolute path is refused the same way
  // as an empty one.
  if (path.empty() || path.front() == '/') return {};
  // A ".." anywhere refuses the path: "Env/../../x" gives empty, while "Env/check.scpt" is
  // returned unchanged.
  for (const fs::path& part : fs::path(path))
    if (part == "..") return {};
  return path;
}

std::string loginName() {
  // Substituted for "$USER" in a launch file path; it is empty when the lookup gives no entry.
  if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_name) return user->pw_name;
  return {};
}

// The base that page-given relative paths are joined to; it is the parent of
// getPrerequisitesLocalPath.
std::string prerequisitesFolder() { return hv::Paths::applicationSupport() + "/ORN/Prerequisites"; }

// A missing key or a value that is not a string reads as empty, and callers treat empty as absent.
std::string stringOf(const hv::Value& entry, std::string_view key) {
  const hv::Value& v = entry[key];
  return v.asString() ? *v.asString() : std::string();
}
// False unless the value is a boolean holding true.
bool boolOf(const hv::Value& entry, std::string_view key) {
  const hv::Value& v = entry[key];
  return v.asBool() && *v.asBool();
}

// Gives the value under `name` in the plist's top-level dictionary. A missing, unreadable or
// non-dictionary file gives an empty value, so every later stringOf or boolOf reads as absent.
// Only the non-dictionary case is logged.
hv::Value readApplicationEntry(const std::string& path, const std::string& name) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return hv::Value();
  hv::Result<hv::Data> bytes = hv::files::readFile(path, kMaxPlistBytes);
  if (!bytes.ok()) return hv::Value();
  hv::Result<hv::Value> plist = hv::Value::fromPropertyList(*bytes);
  if (!plist.ok() || !plist->asDictionary()) {
    HVLOG_ERROR("Application.plist is no dictionary");
    return hv::Value();
  }
  return (*plist)[name];
}

}  // namespace

HVExternalApplication::HVExternalApplication(HVPageSession& session, EndTest endTest)
    : session_(session), endTest_(std::move(endTest)) {}

// The repeating timer's callback captures this, so it is stopped before the object goes away.
HVExternalApplication::~HVExternalApplication() {
  if (terminationWatch_) terminationWatch_->invalidate();
}

std::string HVExternalApplication::getPrerequisitesPristinePath() const {
  // Where the data-file download put the exam's files.
  const std::string& folder = session_.dataFiles.destinationPath;
  // Cuts at the first occurrence of the marker and appends it again, e.g. "/dl/Exam
  // Prerequisites/mac/a" gives "/dl/Exam Prerequisites". Without the marker, find gives npos and
  // the whole path is kept with the marker appended.
  return folder.substr(0, folder.find(kPrerequisites)) + std::string(kPrerequisites);
}

std::string HVExternalApplication::getPrerequisitesLocalPath() {
  return hv::Paths::applicationSupport() + "/ORN/Prerequisites/" + std::string(kPrerequisites);
}

std::string HVExternalApplication::getEnvironmentCheckPath() {
  return hv::Paths::applicationSupport() + "/ORN/Prerequisites/Environment Check/";
}

std::string HVExternalApplication::applicationConfigurationFolder(const std::string& name) {
  const hv::Value version = HVSettings::settings().getApexVersion(name);
  // A version of at least two characters selects its own folder, e.g. "12" gives ".../Exam
  // Prerequisites/12/mac/". The trailing separator matters because callers append
  // "Application.plist" directly.
  if (version.asString() && version.asString()->size() >= 2)
    return getPrerequisitesLocalPath() + "/" + *version.asString() + "/mac/";
  return getPrerequisitesLocalPath() + "/mac/";
}

HVExternalApplication::Configuration HVExternalApplication::configurationFromEntry(const hv::Value& entry,
                                                                                   const std::string& pageName) {
  Configuration c;
  c.requiresWSS = boolOf(entry, "Requires WSS");
  // Only the application path is tilde-expanded. The post-launch script path is later joined to
  // the configuration folder.
  c.applicationPath = hv::Paths::expandTilde(stringOf(entry, "Application Path"));
  c.postLaunchScriptPath = stringOf(entry, "PostLaunch Script Path");
  c.preLaunchScriptPath = stringOf(entry, "PreLaunch Script Path");
  c.versionScript = stringOf(entry, "VersionScript");
  c.requiredVersion = stringOf(entry, "Version");
  c.applicationVersion = stringOf(entry, "Application Version");
  c.applicationName = stringOf(entry, "Application Name");
  // The fallback to Application Name applies only when the key is not a string; an explicit empty
  // Process Name stays empty.
  c.processName = entry["Process Name"].asString() ? stringOf(entry, "Process Name") : c.applicationName;
  c.restoreOnError = boolOf(entry, "restoreOnError");
  c.restartApplication = boolOf(entry, "restartapplication");
  c.nameToCheck = stringOf(entry, "Name To Check");
  // The page's name is used when the entry gives no name or an empty one.
  if (c.nameToCheck.empty()) c.nameToCheck = pageName;
  return c;
}

// Digit runs compare as numbers without parsing, so any length works: leading zeros are stripped,
// then the shorter run is smaller, then runs compare textually. Other characters compare byte by
// byte. "10.2" vs "9.10" gives 1 at the first run, and "1.02" vs "1.2" gives 0.
int HVExternalApplication::compareNumerically(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string x = a.substr(i, ei - i), y = b.substr(j, ej - j);
      // The min covers an all-zero run, where find_first_not_of gives npos; "000" becomes empty
      // and equals "0".
      x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
      y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
      ++i;
      ++j;
    }
  }
  // Once the shared part matches, any remainder makes that side greater: "1.2.1" vs "1.2" gives 1.
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool HVExternalApplication::checkIfApplicationInstalled(const std::string& path, const std::string& versionScript,
                                                        const std::string& requiredVersion, bool& available,
                                                        std::string& installedVersion) {
  std::error_code ec;
  // An empty or missing path returns false and leaves `available` unchanged. The caller uses that
  // to tell "not installed" from "too old".
  if (path.empty() || !fs::exists(path, ec)) return false;
  available = true;
  // A version script shorter than two characters means no version check: the existing path passes.
  if (versionScript.size() < 2) return true;
  // The AppleScript runs through osascript -e with a 30-second timeout; runServingTheLoop keeps
  // the run loop serving meanwhile.
  hv::Command command("osascript", {"-e", versionScript});
  command.timeout = 30;
  hv::Result<hv::CommandResult> result = HVChildProcesses::runServingTheLoop(command);
  // A failed run leaves the version empty. Any non-empty required version then compares greater
  // and the check fails.
  installedVersion = result.ok() ? result->standardOutput : std::string();
  // The script's trailing newline is trimmed, so "11.0\n" compares as "11.0".
  while (!installedVersion.empty() && std::isspace(static_cast<unsigned char>(installedVersion.back())))
    installedVersion.pop_back();
  HVLOG_INFO("Version Installed is {}", installedVersion);
  // Passes when required <= installed: required "11.0" against installed "11.0.3" gives -1, so
  // true.
  return compareNumerically(requiredVersion, installedVersion) <= 0;
}

std::vector<std::string> HVExternalApplication::permittedNames(const std::string& name) {
  // A 20-character name gives both its 16-character prefix and the full name.
  if (name.size() > 16) return {name.substr(0, 16), name};
  return {name};
}

// The folder, version and application name come from members, so they must be set before a script
// runs; launchApplication and environmentCheck set them first.
HVScriptContext HVExternalApplication::scriptContext() const {
  HVSettings& settings = HVSettings::settings();
  HVScriptContext context;
  context.configurationFolder = configurationFolder_;
  context.language = HVServiceInterface::sharedInstance().language().value_or("");
  context.applicationVersion = configuration_.applicationVersion;
  const hv::Value environment = settings.environment();
  context.environment = environment.asString() ? *environment.asString() : std::string();
  context.allowVirtualMachine = settings.allowVirtualMachine();
  context.appName = appNameInLaunchApplication_;
  if (std::shared_ptr<HVPage> page = HVPage::current()) context.resultId = page->getResultID();
  const hv::Value url = settings.cepErrorURL();
  if (url.asString()) context.cepErrorURL = *url.asString();
  return context;
}

void HVExternalApplication::endTest(int32_t code) {
  // The injected callback wins. Otherwise the current service page closes the browser, and with
  // neither nothing happens.
  if (endTest_) return endTest_(code);
  if (auto page = HVServicePage::current()) page->closeBrowserWithExitCode(code);
}

bool HVExternalApplication::launchScript(const std::string& path, std::string& errorCode, bool isReadiness) {
  return HVLaunchScripts::launchScript(scriptContext(), path, errorCode, isReadiness);
}

// Empty configuration strings leave their optional fields unset rather than set to "".
HVPageApplicationServices::LaunchState HVExternalApplication::launchState() {
  LaunchState state;
  if (!configuration_.processName.empty()) state.processName = configuration_.processName;
  if (!configuration_.nameToCheck.empty()) state.nameToCheck = configuration_.nameToCheck;
  if (!configuration_.postLaunchScriptPath.empty()) state.postLaunchScriptPath = configuration_.postLaunchScriptPath;
  state.preLaunchScriptSucceeded = preLaunchSucceeded_;
  state.restoreOnError = configuration_.restoreOnError;
  return state;
}

// Each running application's name is compared by exact equality; the first match returns true.
bool HVExternalApplication::checkForRunningApplication(const std::string& name) {
  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications()) {
    HVLOG_INFO("The running Process Name is {}", app.name);
    if (app.name == name) {
      HVLOG_INFO("\"{}\" is running and the app name \"{}\" is matching", app.name, name);
      return true;
    }
  }
  return false;
}

bool HVExternalApplication::copyPrerequisites() {
  return copyFolder(getPrerequisitesPristinePath(), getPrerequisitesLocalPath());
}

bool HVExternalApplication::copyFolder(const std::string& source, const std::string& destination) {
  std::error_code ec;
  fs::remove_all(destination, ec);
  // The destination is removed first, so no stale files stay. The copy runs only when creating the
  // parent folder reported no error.
  fs::create_directories(fs::path(destination).parent_path(), ec);
  if (!ec) fs::copy(source, destination, fs::copy_options::recursive, ec);
  if (ec) HVLOG_ERROR("Copy Error {}", ec.message());
  return !ec;
}

bool HVExternalApplication::checkAndHandleRunningApplication() {
  // Retry loops back to a new check, so the loop ends only when the application is gone or the
  // user cancels.
  while (checkForRunningApplication(configuration_.nameToCheck)) {
    HVLOG_INFO("Process {} is already Running", configuration_.nameToCheck);
    std::string text = HVDisplayableTextMessages::sharedTextMessages().messageForKey("ApplicationRunning", "");
    // The bracketed form goes first. It contains the plain form, so the other order would leave
    // brackets around the name.
    text = hv::replacingOccurrences(text, "[%application name%]", appNameInLaunchApplication_);
    text = hv::replacingOccurrences(text, "%application name%", appNameInLaunchApplication_);
    hv::Alert alert;
    alert.messageText = "Halvane";
    alert.informativeText = text;
    alert.addButton("Cancel");
    alert.addButton("Retry");
    std::shared_ptr<HVExitPath> exitPath = HVExitPath::current();
    // When an exit path exists, the alert runs through it; otherwise it runs modally.
    long answer = exitPath ? exitPath->runAlert(alert) : alert.runModal();
    // Cancel was added first, so the first button's return means the user gave up.
    if (answer == hv::kAlertFirstButtonReturn) return false;
  }
  return true;
}

void HVExternalApplication::updatePermittedApplicationsList(const std::string& name) {
  HVSettings& settings = HVSettings::settings();
  for (const std::string& entry : permittedNames(name)) settings.addToPermittedApplications(entry);
}

void HVExternalApplication::showNotInstalled(bool available, const std::string& installedVersion) {
  std::string text = HVDisplayableTextMessages::sharedTextMessages().messageForKey("ApplicationNotInstalled", "");
  text = hv::replacingOccurrences(text, "[%application%]", appNameInLaunchApplication_);
  text = hv::replacingOccurrences(text, "%application%", appNameInLaunchApplication_);
  // `available` means the application exists but is too old, so the required version is prefixed
  // to the message.
  if (available) text = "Version of " + configuration_.requiredVersion + " " + text;
  (void)installedVersion;
  showModalMessageAlert(text);
}

bool HVExternalApplication::executePreLaunchScript() {
  std::string errorCode;
  if (launchScript(configuration_.preLaunchScriptPath, errorCode, false)) {
    preLaunchSucceeded_ = true;
    return true;
  }
  // On failure the page is flagged and sent callback 53 before the alert blocks; then the test
  // ends with the same code.
  preLaunchScriptFailed_ = true;
  const std::string language = HVServiceInterface::sharedInstance().language().value_or("");
  std::string text = HVDisplayableTextMessages::sharedTextMessages().messageForKey(
      errorCode.empty() ? "SettingEnvironmentFailed" : "SettingEnvironmentFailedWithErrorCode", "");
  const std::pair<std::string, std::string> substitutions[] = {
      {"appname", appNameInLaunchApplication_}, {"language", language}, {"errorcode", errorCode}};
  // As in the running-application alert, bracketed placeholders go before plain ones.
  for (const auto& [key, value] : substitutions) text = hv::replacingOccurrences(text, "[%" + key + "%]", value);
  for (const auto& [key, value] : substitutions) text = hv::replacingOccurrences(text, "%" + key + "%", value);
  if (auto page = HVServicePage::current()) {
    page->setPreLaunchScriptFailed(true);
    page->makeCallback(53);
  }
  showModalMessageAlert(text);
  endTest(53);
  return false;
}

void HVExternalApplication::launchApplication(const std::string& name) {
  appNameInLaunchApplication_ = name;
  HVLOG_INFO("Current Directory is  - {}", getPrerequisitesLocalPath());
  // A restart reuses the local copy already in place. A failed copy ends the test with 52 before
  // any entry is read.
  if (!isApplicationRestart_ && !copyPrerequisites()) return endTest(52);
  configurationFolder_ = applicationConfigurationFolder(name);
  const hv::Value entry = readApplicationEntry(configurationFolder_ + "Application.plist", name);
  configuration_ = configurationFromEntry(entry, name);
  // An animate launch file is relative to the configuration folder and wins. Otherwise Launch File
  // Path is used as given, with "$USER" replaced by the login name.
  if (entry["Animate Launch File Path"].asString())
    launchFilePath_ = configurationFolder_ + stringOf(entry, "Animate Launch File Path");
  else if (entry["Launch File Path"].asString()) {
    launchFilePath_ = stringOf(entry, "Launch File Path");
    launchFilePath_ = hv::replacingOccurrences(launchFilePath_, "$USER", loginName());
  }
  // 61: the user cancelled while the application was already running.
  if (!checkAndHandleRunningApplication()) return endTest(61);
  // Both the page's name and the entry's application name join the permitted list.
  updatePermittedApplicationsList(name);
  if (!configuration_.applicationName.empty()) updatePermittedApplicationsList(configuration_.applicationName);
  bool available = false;
  std::string installedVersion;
  // 62: the application is missing or older than required.
  if (!checkIfApplicationInstalled(configuration_.applicationPath, configuration_.versionScript,
                                   configuration_.requiredVersion, available, installedVersion)) {
    showNotInstalled(available, installedVersion);
    return endTest(62);
  }
  // A restart skips the pre-launch script and the folder step. A failed script has already ended
  // the test with 53.
  if (!isApplicationRestart_) {
    if (!executePreLaunchScript()) return;
    // The document application opens its dialogs in the test's working folder.
    if (name.find("Acrobat") != std::string::npos) session_.documents.acrobatOpenDefaultFolderScript();
  }
  willLaunch();
  launchAndMonitorApplication();
  // The flag lasts one launch, so the next launch copies and runs the script again.
  isApplicationRestart_ = false;
}

void HVExternalApplication::restoreAcrobatOpenDefaultFolderScript() {
  session_.documents.restoreAcrobatOpenDefaultFolderScript();
}

void HVExternalApplication::launchAndMonitorApplication() {
  std::vector<std::string> arguments;
  // The launch file, when set, is the only argument.
  if (!launchFilePath_.empty()) arguments.push_back(launchFilePath_);
  hv::Result<hv::RunningApplication> app =
      launch(configuration_.applicationPath, arguments, configuration_.applicationName);
  // A failed launch is only logged: no watch starts and the test is not ended here.
  if (!app.ok()) {
    HVLOG_ERROR("openApplicationAtURL error - {}", app.error().description);
    return;
  }
  // Opened with its document, it comes to the front.
  if (!arguments.empty()) (void)hv::Workspace::shared().activateApplication(app->pid);
  // The termination watch starts before the restore file is written.
  watchTermination(app->pid);
  setACAKeysToPlist(configurationFolder_ + configuration_.postLaunchScriptPath);
  didLaunch(*app);
}

// If the workspace does not list the new pid yet, the record is built from the pid and the given
// name.
hv::Result<hv::RunningApplication> HVExternalApplication::launch(const std::string& path,
                                                                 const std::vector<std::string>& arguments,
                                                                 const std::string& name) {
  hv::Result<int> pid = hv::Workspace::shared().launchApplication(hv::Url::fileUrl(path), arguments);
  if (!pid.ok()) return pid.error();
  for (const hv::RunningApplication& app : hv::Workspace::shared().runningApplications())
    if (app.pid == *pid) return app;
  hv::RunningApplication app;  // not listed yet
  app.pid = *pid;
  app.name = name;
  return app;
}

void HVExternalApplication::watchTermination(int pid) {
  // Only one watch exists at a time: an earlier timer is stopped before the new pid is stored.
  if (terminationWatch_) terminationWatch_->invalidate();
  launchedPid_ = pid;
  terminationWatch_ = hv::RunLoop::main().scheduleTimer(1.0, true, [this](hv::Timer&) { checkTermination(); });
}

void HVExternalApplication::checkTermination() {
  // Runs on each one-second tick; it returns at once while there is no pid or the process still
  // runs.
  if (!launchedPid_ || !hv::Workspace::shared().isTerminated(launchedPid_)) return;
  HVLOG_INFO("observeValueForKeyPath");
  if (terminationWatch_) terminationWatch_->invalidate();
  // Its pid may soon name another process: nothing is taken for the application's any more.
  HVLaunchedProcess::ended(launchedPid_);
  // Clearing the pid makes any later call return at once.
  launchedPid_ = 0;
  // During a restart the end is expected and nothing follows. Otherwise a subclass may take over,
  // else the test ends with 0.
  if (!isApplicationRestart_ && !handOverAtTermination()) endTest(0);
}

// Stores the post-launch script path, language, version and process name under the restore file's
// ACA key.
void HVExternalApplication::setACAKeysToPlist(const std::string& postLaunchScriptPath) {
  hv::Dictionary aca;
  aca.set("postLaunchScript", hv::Value(postLaunchScriptPath));
  aca.set("language", hv::Value(HVServiceInterface::sharedInstance().language().value_or("")));
  aca.set("ApplicationVersion", hv::Value(configuration_.applicationVersion));
  aca.set("ApplicationName", hv::Value(configuration_.processName));
  // A read-modify-write of the restore file. A write failure is only logged and the launch goes
  // on.
  HVRestoreFile::Contents contents = HVRestoreFile::read();
  // Every entry stays as it was, those this version cannot read too.
  hv::Dictionary entries = contents.whole();
  entries.set(std::string(HVRestoreFile::kACAPreferenceKey), hv::Value(aca));
  if (hv::Status written = HVRestoreFile::write(entries); !written.ok())
    HVLOG_ERROR("restore file not written: {}", written.error().description);
}

int32_t HVExternalApplication::environmentCheck(const std::string& scriptPath, const std::string& appName) {
  appNameInLaunchApplication_ = appName;
  const std::string folder = session_.dataFiles.destinationPath;
  HVLOG_INFO("Current Directory is  - {}", getEnvironmentCheckPath());
  // Copies the download folder, cut before its first "mac", into the environment check folder. A
  // failure calls endTest(51) but the check still continues.
  if (!copyFolder(folder.substr(0, folder.find("mac")), getEnvironmentCheckPath())) endTest(51);
  // The version comes from shared values, because scriptContext reads it from configuration_.
  configuration_.applicationVersion = HVSharedValuesService::getKeyValue("appVersion").value_or("");
  const std::string relative = prerequisitesRelativePath(scriptPath);
  // A refused path returns 1 before anything is read or run.
  if (relative.empty()) {
    HVLOG_ERROR("Script path refused: it leaves the prerequisites folder");
    return 1;
  }
  const std::string scriptName = fs::path(relative).filename().string();
  const std::string fullPath = prerequisitesFolder() + "/" + relative;
  // The folder is the full path cut at the script's name: "Env/check.scpt" gives
  // ".../ORN/Prerequisites/Env/".
  configurationFolder_ = fullPath.substr(0, fullPath.find(scriptName));
  const hv::Value entry = readApplicationEntry(configurationFolder_ + "Application.plist", appName);
  configuration_.nameToCheck = stringOf(entry, "Name To Check");
  if (configuration_.nameToCheck.empty()) configuration_.nameToCheck = appName;
  configuration_.applicationPath = stringOf(entry, "Application Path");
  // 2 is returned before checking that the script exists.
  if (checkForRunningApplication(configuration_.nameToCheck)) return 2;
  std::error_code ec;
  if (!fs::exists(fullPath, ec)) {
    HVLOG_INFO("Script does not exist at path : {}", configurationFolder_);
    return 1;
  }
  std::string errorCode;
  // Only the file name is passed; configurationFolder_, now set, reaches the script through
  // scriptContext.
  return launchScript(scriptName, errorCode, true) ? 0 : 1;
}

void HVExternalApplication::readinessLaunch(const std::string& plistPath, const std::string& appName) {
  const std::string relative = prerequisitesRelativePath(plistPath);
  if (relative.empty()) {
    HVLOG_ERROR("Readiness launch refused: the path leaves the prerequisites folder");
    return;
  }
  // The relative plist path is joined to the prerequisites folder itself, not to a configuration
  // folder.
  const hv::Value entry = readApplicationEntry(prerequisitesFolder() + "/" + relative, appName);
  const std::string nameToCheck = stringOf(entry, "Name To Check");
  // Name To Check is only logged here; nothing is checked for running.
  HVLOG_INFO("Using appName: {}", nameToCheck.empty() ? appName : nameToCheck);
  const std::string path = stringOf(entry, "Application Path");
  // Without an application path nothing is launched or permitted.
  if (path.empty()) return;
  configuration_.applicationPath = path;
  updatePermittedApplicationsList(appName);
  if (const std::string name = stringOf(entry, "Application Name"); !name.empty())
    updatePermittedApplicationsList(name);
  // Launched without arguments, watch or restore-file entry; a failure is only logged.
  hv::Result<int> pid = hv::Workspace::shared().launchApplication(hv::Url::fileUrl(path), {});
  if (!pid.ok()) HVLOG_ERROR("openApplicationAtURL error - {}", pid.error().description);
}
