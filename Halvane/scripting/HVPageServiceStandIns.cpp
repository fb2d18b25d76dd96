// The recording stand-ins: every family method records its call and answers what a test
// scripted for it (nothing, false, 0 or null by default).
#include "scripting/HVPageServices.h"

#include <utility>

namespace {

// Each argument becomes an hv::Value for the recorded call; overload resolution picks the form
// from the parameter's type, so bool, int32_t and int64_t arguments keep their kinds.
hv::Value argument(const std::string& v) { return hv::Value(v); }
hv::Value argument(bool v) { return hv::Value(v); }
hv::Value argument(int32_t v) { return hv::Value(v); }
hv::Value argument(int64_t v) { return hv::Value(v); }
hv::Value argument(const hv::Value& v) { return v; }
// A callback is recorded only as the text "<callback>", so the callable itself is never kept or
// invoked by the recorder.
hv::Value argument(const HVBridgeResponse&) { return hv::Value("<callback>"); }

// Expands the arguments in order into one array, so positions in callsOf match the parameter
// order; e.g. record("setKeyValue", "k", "v") stores ["k","v"] under "setKeyValue".
template <typename... Args>
hv::Value record(const char* method, const Args&... args) {
  return HVPageServiceRecorder::shared().record(method, hv::Array{argument(args)...});
}

// Text-returning methods return exactly the optional that stringValue yields for the scripted
// answer.
std::optional<std::string> asText(const hv::Value& v) { return v.stringValue(); }

}  // namespace

// Allocated once and never deleted, so calls made while static objects are being destroyed still
// find it; every service family records into this one recorder.
HVPageServiceRecorder& HVPageServiceRecorder::shared() {
  static auto* recorder = new HVPageServiceRecorder;
  return *recorder;
}

// The answer lookup and the recording happen under one lock; the loop walks every scripted answer,
// so the latest setAnswer for a method wins. E.g. "isSecure"→false then "isSecure"→true answers
// true. A method never scripted answers a default-constructed value.
hv::Value HVPageServiceRecorder::record(std::string method, hv::Array arguments) {
  std::lock_guard lock(mutex_);
  hv::Value answer;
  for (const auto& [name, value] : answers_)
    if (name == method) answer = value;
  // Calls are kept in arrival order across all families and methods; the answer given is not
  // stored with the call.
  calls_.push_back({std::move(method), std::move(arguments)});
  return answer;
}

// Appends rather than replacing, so an earlier answer stays in the list but is shadowed by this
// one.
void HVPageServiceRecorder::setAnswer(const std::string& method, hv::Value answer) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(method, std::move(answer));
}

// Returns a copy, so a test can inspect calls while other threads keep recording.
std::vector<HVPageServiceRecorder::Call> HVPageServiceRecorder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Matches the exact method name and keeps call order; e.g. two storageSet calls give two arrays,
// the first call first.
std::vector<hv::Array> HVPageServiceRecorder::callsOf(const std::string& method) const {
  std::lock_guard lock(mutex_);
  std::vector<hv::Array> found;
  for (const Call& call : calls_)
    if (call.method == method) found.push_back(call.arguments);
  return found;
}

// Clears both the calls and the scripted answers, so a test that clears must script its answers
// again.
void HVPageServiceRecorder::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  answers_.clear();
}


// ---- HVPageServiceRecorder


// ---- HVPageDataServices

void HVPageDataServices::setGUID(const std::string& guid) { record("setGUID", guid); }
// Setters and getters are not linked: setGUID records its argument, but getGUID answers only what
// setAnswer scripted for "getGUID".
std::optional<std::string> HVPageDataServices::getGUID() { return asText(record("getGUID")); }
void HVPageDataServices::setInstitutionId(const std::string& institutionId) {
  record("setInstitutionId", institutionId);
}

void HVPageDataServices::setInstitution(const std::string& institution) { record("setInstitution", institution); }
void HVPageDataServices::setProgram(const std::string& program) { record("setProgram", program); }
void HVPageDataServices::setProgramId(const std::string& programId) { record("setProgramId", programId); }
std::optional<std::string> HVPageDataServices::getProgramID() { return asText(record("getProgramID")); }
void HVPageDataServices::setLanguage(const std::string& language) { record("setLanguage", language); }
std::optional<std::string> HVPageDataServices::getLanguageCode() { return asText(record("getLanguageCode")); }
void HVPageDataServices::setLanguageTextKey(const std::string& key, const std::string& text) {
  record("setLanguageTextKey", key, text);
}

// defaultValue is only recorded; an unscripted call does not fall back to it.
std::optional<std::string> HVPageDataServices::customLanguageTextForKey(const std::string& key, const std::string& defaultValue) {
  return asText(record("customLanguageTextForKey", key, defaultValue));
}

void HVPageDataServices::setKeyValue(const std::string& key, const std::string& value) {
  record("setKeyValue", key, value);
}

// The scripted answer is the same whatever key is passed, and the key appears only in the record.
std::optional<std::string> HVPageDataServices::getKeyValue(const std::string& key) {
  return asText(record("getKeyValue", key));
}

bool HVPageDataServices::store(const std::string& name, const std::string& fileContent) {
  // The file content is only recorded; no file is written, and the result is the scripted answer's
  // boolValue.
  return record("store", name, fileContent).boolValue();
}

std::optional<std::string> HVPageDataServices::retrieve(const std::string& name) {
  return asText(record("retrieve", name));
}

std::optional<std::string> HVPageDataServices::getToken(const std::string& text) {
  return asText(record("getToken", text));
}

void HVPageDataServices::setParameters(const std::string& parameters) { record("setParameters", parameters); }
void HVPageDataServices::setConfiguration(const std::string& configuration, const std::string& institutionCode) {
  record("setConfiguration", configuration, institutionCode);
}

void HVPageDataServices::setCandidateID(const std::string& candidateID) { record("setCandidateID", candidateID); }
std::optional<std::string> HVPageDataServices::getCandidateID() { return asText(record("getCandidateID")); }
void HVPageDataServices::getMessages() { record("getMessages"); }
void HVPageDataServices::logTestComplete(const std::string& text) { record("logTestComplete", text); }
void HVPageDataServices::setBaseUrl(const std::string& url) { record("setBaseUrl", url); }
// Records and answers at once on the calling thread; the int64 answer is narrowed by static_cast,
// so a scripted value must fit int32_t to come back unchanged.
int32_t HVPageDataServices::downloadDataFilesAsync(const std::string& files) {
  return static_cast<int32_t>(record("downloadDataFilesAsync", files).intValue());
}

// Nothing is verified; the file list is only recorded.
void HVPageDataServices::verifyDataFileStatusAsync(const std::string& files) {
  record("verifyDataFileStatusAsync", files);
}

int32_t HVPageDataServices::appCheckIfFilesInstalled(const std::string& files, const std::string& language) {
  return static_cast<int32_t>(record("appCheckIfFilesInstalled", files, language).intValue());
}

void HVPageDataServices::restoreDataFiles(const std::string& pristinePath, const std::string& workingPath) {
  record("restoreDataFiles", pristinePath, workingPath);
}

std::optional<std::string> HVPageDataServices::getPath() { return asText(record("getPath")); }
std::optional<std::string> HVPageDataServices::defaultPath() { return asText(record("defaultPath")); }
std::optional<std::string> HVPageDataServices::queryBrowserPath() { return asText(record("queryBrowserPath")); }
int32_t HVPageDataServices::openPath(const std::string& path) {
  return static_cast<int32_t>(record("openPath", path).intValue());
}

// No file is touched; the path is recorded and the scripted answer decides the result.
bool HVPageDataServices::deleteFile(const std::string& path) { return record("deleteFile", path).boolValue(); }
std::optional<std::string> HVPageDataServices::requestPost(const std::string& url, const std::string& data) {
  return asText(record("requestPost", url, data));
}

// No request is made; the answer is whatever was scripted for "requestGet", regardless of url or
// data.
std::optional<std::string> HVPageDataServices::requestGet(const std::string& url, const std::string& data) {
  return asText(record("requestGet", url, data));
}

std::optional<std::string> HVPageDataServices::requestPostWithoutData(const std::string& url) {
  return asText(record("requestPostWithoutData", url));
}

void HVPageDataServices::storageSet(const std::string& key, const std::string& value) {
  record("storageSet", key, value);
}

std::optional<std::string> HVPageDataServices::storageGetValue(const std::string& key) {
  return asText(record("storageGetValue", key));
}

// Returns the full int64 answer, which storageSet and storageClear never change.
int64_t HVPageDataServices::storageGetLength() { return record("storageGetLength").intValue(); }
// The index arrives as text and is recorded as text, with no conversion to a number.
std::optional<std::string> HVPageDataServices::storageGetKey(const std::string& index) {
  return asText(record("storageGetKey", index));
}

void HVPageDataServices::storageRemove(const std::string& key) { record("storageRemove", key); }
// Clears nothing in the recorder; scripted storage answers stay in force afterwards.
void HVPageDataServices::storageClear() { record("storageClear"); }

// ---- HVPageApplicationServices

void HVPageApplicationServices::launchApplication(const std::string& details) {
  record("launchApplication", details);
}

void HVPageApplicationServices::readinessLaunch(const std::string& details, const std::string& appName) {
  record("readinessLaunch", details, appName);
}

void HVPageApplicationServices::monitorApplication(const std::string& appName) {
  record("monitorApplication", appName);
}

void HVPageApplicationServices::activateApplication(const std::string& appName) {
  record("activateApplication", appName);
}

// Narrowed to int32_t like the other int32_t methods, so a scripted value outside that range does
// not come back unchanged.
int32_t HVPageApplicationServices::environmentCheck(const std::string& details, const std::string& appName) {
  return static_cast<int32_t>(record("environmentCheck", details, appName).intValue());
}

void HVPageApplicationServices::killApplication() { record("killApplication"); }
bool HVPageApplicationServices::restoreApplicationPreferences() {
  return record("restoreApplicationPreferences").boolValue();
}

void HVPageApplicationServices::minimizeHalvane() { record("minimizeHalvane"); }
void HVPageApplicationServices::maximizeHalvane() { record("maximizeHalvane"); }
bool HVPageApplicationServices::isApplicationConnected() { return record("isApplicationConnected").boolValue(); }
void HVPageApplicationServices::stopWebSocketServer() { record("stopWebSocketServer"); }
// override is recorded as a bool third argument after the two paths.
bool HVPageApplicationServices::copyAcrobatDocumentsFrom(const std::string& from, const std::string& to, bool override) {
  return record("copyAcrobatDocumentsFrom", from, to, override).boolValue();
}

std::optional<std::string> HVPageApplicationServices::venlaInit() { return asText(record("venlaInit")); }
void HVPageApplicationServices::setupApplicationWindow(const std::string& details) {
  record("setupApplicationWindow", details);
}

void HVPageApplicationServices::sendToAcrobat(const std::string& message) { record("sendToAcrobat", message); }
void HVPageApplicationServices::pathwayNavigation(const std::string& url) { record("pathwayNavigation", url); }
bool HVPageApplicationServices::checkAccessibilityPermission() {
  return record("checkAccessibilityPermission").boolValue();
}

void HVPageApplicationServices::openSystemSettings(const std::string& pane) { record("openSystemSettings", pane); }
// Returns the scripted value as it is, with no conversion.
hv::Value HVPageApplicationServices::getLastAcrobatHeartBeat() { return record("getLastAcrobatHeartBeat"); }
void HVPageApplicationServices::restartApplication() { record("restartApplication"); }
void HVPageApplicationServices::handleAcrobatNavigation() { record("handleAcrobatNavigation"); }
bool HVPageApplicationServices::checkIfSupportedApplicationInstalled() {
  return record("checkIfSupportedApplicationInstalled").boolValue();
}

void HVPageApplicationServices::startAcrobatListener(int32_t port) { record("startAcrobatListener", port); }
void HVPageApplicationServices::stopAcrobatListener() { record("stopAcrobatListener"); }
// The callback is recorded as "<callback>" and never called, so no answer reaches it from here.
void HVPageApplicationServices::monitorProcessWK(const hv::Value& request, HVBridgeResponse callback) {
  record("monitorProcessWK", request, callback);
}

// The script text is recorded whole along with its name; nothing runs.
std::optional<std::string> HVPageApplicationServices::invokeAutomationScript(const std::string& script, const std::string& name) {
  return asText(record("invokeAutomationScript", script, name));
}

// The accessible object is ignored and only the code is recorded; nothing terminates.
void HVPageApplicationServices::exitHalvane(HVJavaScriptAccessible&, int32_t code) { record("exitHalvane", code); }
// Scripted as a dictionary with the members "processName", "nameToCheck",
// "postLaunchScriptPath", "preLaunchScriptSucceeded" and "restoreOnError".
HVPageApplicationServices::LaunchState HVPageApplicationServices::launchState() {
  // closeBrowserWithExitCode reads this once per close; e.g.
  // {"processName":"App","preLaunchScriptSucceeded":true} makes it kill "App" and run the
  // post-launch script, while nameToCheck matters only when processName is absent.
  const hv::Value scripted = record("launchState");
  LaunchState state;
  state.processName = asText(scripted["processName"]);
  state.nameToCheck = asText(scripted["nameToCheck"]);
  state.postLaunchScriptPath = asText(scripted["postLaunchScriptPath"]);
  state.preLaunchScriptSucceeded = scripted["preLaunchScriptSucceeded"].boolValue();
  state.restoreOnError = scripted["restoreOnError"].boolValue();
  return state;
}

// closeBrowserWithExitCode consults this only when launchState gave nameToCheck but no
// processName; a true answer makes that name the one killed.
bool HVPageApplicationServices::checkForRunningApplication(const std::string& name) {
  return record("checkForRunningApplication", name).boolValue();
}

// Scripted as the error text of a failed run; no answer is a good run.
bool HVPageApplicationServices::launchScript(const std::string& path, std::string& errorCode, bool isReadiness) {
  // errorCode is overwritten on every call; e.g. a scripted "E12" returns false with errorCode
  // "E12", which closeBrowserWithExitCode puts into its reverting-environment alert.
  errorCode = record("launchScript", path, isReadiness).stringValue().value_or("");
  return errorCode.empty();
}

// closeBrowserWithExitCode calls this only when restoreValue_ was set.
void HVPageApplicationServices::restoreAcrobatOpenDefaultFolderScript() {
  record("restoreAcrobatOpenDefaultFolderScript");
}


// ---- HVPageSystemServices

std::optional<std::string> HVPageSystemServices::getNetworkType() { return asText(record("getNetworkType")); }
bool HVPageSystemServices::isWireless() { return record("isWireless").boolValue(); }
std::optional<std::string> HVPageSystemServices::getActiveIPAddress() { return asText(record("getActiveIPAddress")); }
std::optional<std::string> HVPageSystemServices::doNetworkDiag() { return asText(record("doNetworkDiag")); }
bool HVPageSystemServices::isNetworkCache() { return record("isNetworkCache").boolValue(); }
bool HVPageSystemServices::isNetworkPath() { return record("isNetworkPath").boolValue(); }
// The int64 answer is returned without narrowing.
int64_t HVPageSystemServices::checkFirewallUsingURL(const std::string& url) {
  return record("checkFirewallUsingURL", url).intValue();
}

std::optional<std::string> HVPageSystemServices::getPlatform() { return asText(record("getPlatform")); }
std::optional<std::string> HVPageSystemServices::getDisplayAdapters() { return asText(record("getDisplayAdapters")); }
std::optional<std::string> HVPageSystemServices::getProcessHash(const std::string& process) {
  return asText(record("getProcessHash", process));
}

std::optional<std::string> HVPageSystemServices::getProcessCandidateCDHashFull(const std::string& process) {
  return asText(record("getProcessCandidateCDHashFull", process));
}

bool HVPageSystemServices::getMicrophoneAccess() { return record("getMicrophoneAccess").boolValue(); }
bool HVPageSystemServices::getCameraAccess() { return record("getCameraAccess").boolValue(); }
// The devices value is recorded as given, and the answer does not depend on it.
std::optional<std::string> HVPageSystemServices::verifyDevices(const hv::Value& devices) {
  return asText(record("verifyDevices", devices));
}

bool HVPageSystemServices::isSecure() { return record("isSecure").boolValue(); }
// The scripted count is narrowed to int32_t, so large millisecond values do not come back
// unchanged.
int32_t HVPageSystemServices::numberOfMillisecondsSinceReboot() {
  return static_cast<int32_t>(record("numberOfMillisecondsSinceReboot").intValue());
}

// Returns the raw scripted value, so a test can script any kind for it.
hv::Value HVPageSystemServices::getTickCount() { return record("getTickCount"); }
// The edit commands touch no pasteboard; they are recorded and nothing else.
void HVPageSystemServices::paste() { record("paste"); }
void HVPageSystemServices::cut() { record("cut"); }
void HVPageSystemServices::copy() { record("copy"); }
void HVPageSystemServices::undo() { record("undo"); }
void HVPageSystemServices::redo() { record("redo"); }
int64_t HVPageSystemServices::clearPasteBoard() { return record("clearPasteBoard").intValue(); }
// Answers only what was scripted, never text passed to setClipboard.
std::optional<std::string> HVPageSystemServices::readClipBoard() { return asText(record("readClipBoard")); }
void HVPageSystemServices::setClipboard(const std::string& text) { record("setClipboard", text); }
void HVPageSystemServices::hide() { record("hide"); }
void HVPageSystemServices::show() { record("show"); }
std::optional<std::string> HVPageSystemServices::getZoomLevel() { return asText(record("getZoomLevel")); }
// The level is recorded only; getZoomLevel keeps answering its scripted value.
void HVPageSystemServices::setZoomLevel(const std::string& level) { record("setZoomLevel", level); }
bool HVPageSystemServices::enableSpeechRecognition() { return record("enableSpeechRecognition").boolValue(); }

// ---- HVPageMediaServices

int64_t HVPageMediaServices::playAudio(const std::string& url) { return record("playAudio", url).intValue(); }
int64_t HVPageMediaServices::queryVolume() { return record("queryVolume").intValue(); }
int64_t HVPageMediaServices::queryAudioLength() { return record("queryAudioLength").intValue(); }
int64_t HVPageMediaServices::queryAudioProgress() { return record("queryAudioProgress").intValue(); }
int64_t HVPageMediaServices::stopPlayingAudio() { return record("stopPlayingAudio").intValue(); }
int64_t HVPageMediaServices::pausePlayingAudio() { return record("pausePlayingAudio").intValue(); }
int64_t HVPageMediaServices::continuePlayingAudio() { return record("continuePlayingAudio").intValue(); }
// The four numbers are recorded in parameter order: type, quality, defaultVolume, volume.
int64_t HVPageMediaServices::startRecordingUsingType(int64_t type, int64_t quality, int64_t defaultVolume, int64_t volume) {
  return record("startRecordingUsingType", type, quality, defaultVolume, volume).intValue();
}

int64_t HVPageMediaServices::stopRecording() { return record("stopRecording").intValue(); }
int64_t HVPageMediaServices::deleteCurrentRecording() { return record("deleteCurrentRecording").intValue(); }
int64_t HVPageMediaServices::pauseCurrentRecording() { return record("pauseCurrentRecording").intValue(); }
int64_t HVPageMediaServices::continueCurrentRecording() { return record("continueCurrentRecording").intValue(); }
int64_t HVPageMediaServices::playCurrentRecording() { return record("playCurrentRecording").intValue(); }
int64_t HVPageMediaServices::saveRecordingUsingURL(const std::string& url) {
  return record("saveRecordingUsingURL", url).intValue();
}

int64_t HVPageMediaServices::replayRecording(const std::string& url, const std::string& cache) {
  return record("replayRecording", url, cache).intValue();
}

bool HVPageMediaServices::isRecordingComplete() { return record("isRecordingComplete").boolValue(); }
// Read through doubleValue, so a fractional scripted duration comes back unchanged.
double HVPageMediaServices::getRecordingDuration() { return record("getRecordingDuration").doubleValue(); }
std::optional<std::string> HVPageMediaServices::currentRecordingFilename() {
  return asText(record("currentRecordingFilename"));
}

std::optional<std::string> HVPageMediaServices::queryAudioBrowserVersion() {
  return asText(record("queryAudioBrowserVersion"));
}

std::optional<std::string> HVPageMediaServices::queryWaveFormat() { return asText(record("queryWaveFormat")); }
std::optional<std::string> HVPageMediaServices::getListOfPrinters() { return asText(record("getListOfPrinters")); }
void HVPageMediaServices::printSilent(const std::string& printer) { record("printSilent", printer); }
void HVPageMediaServices::printWithPrintPanel(const std::string& printer) { record("printWithPrintPanel", printer); }
void HVPageMediaServices::setPageSetupSize(const std::string& size, const std::string& orientation) {
  record("setPageSetupSize", size, orientation);
}

// Narrowed to int32_t after recording the file, path and printer in that order.
int32_t HVPageMediaServices::downloadPrintPDF(const std::string& file, const std::string& path, const std::string& printer) {
  return static_cast<int32_t>(record("downloadPrintPDF", file, path, printer).intValue());
}

void HVPageMediaServices::print() { record("print"); }

// ---- HVPageControls

void HVPageControls::disableSecurity() { record("disableSecurity"); }
// The level is recorded as an int32_t value.
void HVPageControls::enableSecurity(int32_t level) { record("enableSecurity", level); }
void HVPageControls::enableSecurityWithoutAAC(int32_t level) { record("enableSecurityWithoutAAC", level); }
void HVPageControls::disableAccessibility() { record("disableAccessibility"); }
void HVPageControls::disableRefresh() { record("disableRefresh"); }
void HVPageControls::enableRefresh() { record("enableRefresh"); }
void HVPageControls::configureAlternateURL(const std::string& url) { record("configureAlternateURL", url); }
void HVPageControls::configureBlacklist(const std::string& list) { record("configureBlacklist", list); }
void HVPageControls::configureDomainWhitelist(const std::string& list) { record("configureDomainWhitelist", list); }
void HVPageControls::configureLogPath(const std::string& path) { record("configureLogPath", path); }
void HVPageControls::configureWhitelist(const std::string& list) { record("configureWhitelist", list); }
void HVPageControls::configureExitIfApplicationNotPaused(bool on) {
  record("configureExitIfApplicationNotPaused", on);
}

void HVPageControls::configureExitIfBlacklistNotPaused(bool on) { record("configureExitIfBlacklistNotPaused", on); }
void HVPageControls::configureExitIfCtrlAltDel(bool on) { record("configureExitIfCtrlAltDel", on); }
void HVPageControls::configureLogging(bool on) { record("configureLogging", on); }
void HVPageControls::configureAllowTaskSwitching(bool on) { record("configureAllowTaskSwitching", on); }
void HVPageControls::configureAllowVirtualMachine(bool on) { record("configureAllowVirtualMachine", on); }
void HVPageControls::configureViolationURL(const std::string& url, int32_t types) {
  record("configureViolationURL", url, types);
}

void HVPageControls::clearLog() { record("clearLog"); }
std::optional<std::string> HVPageControls::logFileContents() { return asText(record("logFileContents")); }
void HVPageControls::logMessage(const std::string& message) { record("logMessage", message); }
bool HVPageControls::isApplicationRunning() { return record("isApplicationRunning").boolValue(); }
bool HVPageControls::isBlacklistProcessRunning() { return record("isBlacklistProcessRunning").boolValue(); }
bool HVPageControls::isRemoteDesktopEnabled() { return record("isRemoteDesktopEnabled").boolValue(); }
bool HVPageControls::isVirtualMachine() { return record("isVirtualMachine").boolValue(); }
void HVPageControls::closeSecondaryWindows() { record("closeSecondaryWindows"); }
void HVPageControls::startHiddenURL(const std::string& url) { record("startHiddenURL", url); }
// Records "<callback>" only; the callback monitorZoomLevelCallBack hands over is not kept here, so
// zoom events reach the page only through makeMonitorZoomlevelCallBack and deliverLater.
void HVPageControls::addZoomCallBack(HVBridgeResponse callback) { record("addZoomCallBack", callback); }

// ---- the installed set

namespace {

// Allocated once and never freed; this mutex guards both the installed service set and the shared
// event sources.
std::mutex& installedMutex() {
  static auto* m = new std::mutex;
  return *m;
}

// The installed set starts with every family empty until install is called.
HVPageServices& installedServices() {
  static auto* services = new HVPageServices;
  return *services;
}

template <typename Family>
void fill(std::shared_ptr<Family>& family) {
  if (!family) family = std::make_shared<Family>();
}

}  // namespace

// Copies the installed set under the lock, then fills empty families outside it; the new instances
// go only into the returned copy, so two calls with an unset family get different objects, though
// both record into the one shared recorder.
HVPageServices HVPageServices::installed() {
  HVPageServices services;
  {
    std::lock_guard lock(installedMutex());
    services = installedServices();
  }
  fill(services.data);
  fill(services.applications);
  fill(services.system);
  fill(services.media);
  fill(services.controls);
  return services;
}

// Replaces the whole set; a family left empty here is filled anew by each later installed call.
void HVPageServices::install(HVPageServices services) {
  std::lock_guard lock(installedMutex());
  installedServices() = std::move(services);
}


// ---- the methods whose parameters do not fit on one line

void HVPageDataServices::backupDataFile(const std::string& file, const std::string& pristinePath,
                                        const std::string& workingPath, const std::string& basePath) {
  // The four paths are recorded in parameter order: file, pristinePath, workingPath, basePath.
  record("backupDataFile", file, pristinePath, workingPath, basePath);
}

void HVPageApplicationServices::monitorProcessWV(const hv::Value& process, const hv::Value& processName,
                                                 const hv::Value& exitCode, const hv::Value& callbackMethod) {
  record("monitorProcessWV", process, processName, exitCode, callbackMethod);
}

void HVPageControls::configureSecurityWhitelist(const std::string& whitelist, const std::string& blacklist,
                                                int32_t vmBlocked, int32_t appSwitching) {
  // The two lists are recorded first, then vmBlocked and appSwitching as int32_t values.
  record("configureSecurityWhitelist", whitelist, blacklist, vmBlocked, appSwitching);
}

// ---- HVPageEventSources

void HVPageEventSources::startErrorWatchers() { record("startErrorWatchers"); }

std::optional<hv::Value> HVPageEventSources::startRegisterNetworkCallBack() {
  // A null scripted answer becomes std::nullopt, which registerNetworkCallback treats as no
  // current state, so no callback answers immediately; any other value goes to the newest Network
  // callback.
  hv::Value payload = record("startRegisterNetworkCallBack");
  if (payload.isNull()) return std::nullopt;
  return payload;
}

std::optional<hv::Value> HVPageEventSources::registerBatteryNotifications() {
  // Same rule as the network source: null means no immediate answer; otherwise
  // registerPowerCallback passes the value to the newest Power callback.
  hv::Value payload = record("registerBatteryNotifications");
  if (payload.isNull()) return std::nullopt;
  return payload;
}

namespace {

std::shared_ptr<HVPageEventSources>& sharedSources() {
  // Starts out holding a default instance and is allocated once, never freed.
  static auto* sources = new std::shared_ptr<HVPageEventSources>(std::make_shared<HVPageEventSources>());
  return *sources;
}

}  // namespace

// Returns a copy of the pointer under the lock, so a later setShared does not change the object a
// caller already holds.
std::shared_ptr<HVPageEventSources> HVPageEventSources::shared() {
  std::lock_guard lock(installedMutex());
  return sharedSources();
}

void HVPageEventSources::setShared(std::shared_ptr<HVPageEventSources> sources) {
  std::lock_guard lock(installedMutex());
  // A null argument resets to a fresh default instance, so shared never returns null.
  sharedSources() = sources ? std::move(sources) : std::make_shared<HVPageEventSources>();
}
