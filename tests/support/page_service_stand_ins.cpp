#include "page_service_stand_ins.h"

#include <utility>

namespace {

hv::Value argument(const std::string& v) { return hv::Value(v); }
hv::Value argument(bool v) { return hv::Value(v); }
hv::Value argument(int32_t v) { return hv::Value(v); }
hv::Value argument(int64_t v) { return hv::Value(v); }
hv::Value argument(const hv::Value& v) { return v; }
hv::Value argument(const HVBridgeResponse&) { return hv::Value("<callback>"); }

template <typename... Args>
hv::Value record(const char* method, const Args&... args) {
  return HVPageServiceRecorder::shared().record(method, hv::Array{argument(args)...});
}

std::optional<std::string> asText(const hv::Value& v) { return v.stringValue(); }

}  // namespace

HVPageServiceRecorder& HVPageServiceRecorder::shared() {
  static auto* recorder = new HVPageServiceRecorder;
  return *recorder;
}

hv::Value HVPageServiceRecorder::record(std::string method, hv::Array arguments) {
  std::lock_guard lock(mutex_);
  hv::Value answer;
  for (const auto& [name, value] : answers_)
    if (name == method) answer = value;
  calls_.push_back({std::move(method), std::move(arguments)});
  return answer;
}

void HVPageServiceRecorder::setAnswer(const std::string& method, hv::Value answer) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(method, std::move(answer));
}

std::vector<HVPageServiceRecorder::Call> HVPageServiceRecorder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<hv::Array> HVPageServiceRecorder::callsOf(const std::string& method) const {
  std::lock_guard lock(mutex_);
  std::vector<hv::Array> found;
  for (const Call& call : calls_)
    if (call.method == method) found.push_back(call.arguments);
  return found;
}

void HVPageServiceRecorder::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  answers_.clear();
}

// ---- HVPageDataServices

void HVStandInPageData::setGUID(const std::string& guid) { record("setGUID", guid); }
std::optional<std::string> HVStandInPageData::getGUID() { return asText(record("getGUID")); }
void HVStandInPageData::setInstitutionId(const std::string& institutionId) {
  record("setInstitutionId", institutionId);
}

void HVStandInPageData::setInstitution(const std::string& institution) { record("setInstitution", institution); }
void HVStandInPageData::setProgram(const std::string& program) { record("setProgram", program); }
void HVStandInPageData::setProgramId(const std::string& programId) { record("setProgramId", programId); }
std::optional<std::string> HVStandInPageData::getProgramID() { return asText(record("getProgramID")); }
void HVStandInPageData::setLanguage(const std::string& language) { record("setLanguage", language); }
std::optional<std::string> HVStandInPageData::getLanguageCode() { return asText(record("getLanguageCode")); }
void HVStandInPageData::setLanguageTextKey(const std::string& key, const std::string& text) {
  record("setLanguageTextKey", key, text);
}

std::optional<std::string> HVStandInPageData::customLanguageTextForKey(const std::string& key,
                                                                       const std::string& defaultValue) {
  return asText(record("customLanguageTextForKey", key, defaultValue));
}

void HVStandInPageData::setKeyValue(const std::string& key, const std::string& value) {
  record("setKeyValue", key, value);
}

std::optional<std::string> HVStandInPageData::getKeyValue(const std::string& key) {
  return asText(record("getKeyValue", key));
}

bool HVStandInPageData::store(const std::string& name, const std::string& fileContent) {
  return record("store", name, fileContent).boolValue();
}

std::optional<std::string> HVStandInPageData::retrieve(const std::string& name) {
  return asText(record("retrieve", name));
}

std::optional<std::string> HVStandInPageData::getToken(const std::string& text) {
  return asText(record("getToken", text));
}

void HVStandInPageData::setParameters(const std::string& parameters) { record("setParameters", parameters); }
void HVStandInPageData::setConfiguration(const std::string& configuration, const std::string& institutionCode) {
  record("setConfiguration", configuration, institutionCode);
}

void HVStandInPageData::setCandidateID(const std::string& candidateID) { record("setCandidateID", candidateID); }
std::optional<std::string> HVStandInPageData::getCandidateID() { return asText(record("getCandidateID")); }
void HVStandInPageData::getMessages() { record("getMessages"); }
void HVStandInPageData::logTestComplete(const std::string& text) { record("logTestComplete", text); }
void HVStandInPageData::setBaseUrl(const std::string& url) { record("setBaseUrl", url); }
int32_t HVStandInPageData::downloadDataFilesAsync(const std::string& files) {
  return static_cast<int32_t>(record("downloadDataFilesAsync", files).intValue());
}

void HVStandInPageData::verifyDataFileStatusAsync(const std::string& files) {
  record("verifyDataFileStatusAsync", files);
}

int32_t HVStandInPageData::appCheckIfFilesInstalled(const std::string& files, const std::string& language) {
  return static_cast<int32_t>(record("appCheckIfFilesInstalled", files, language).intValue());
}

void HVStandInPageData::restoreDataFiles(const std::string& pristinePath, const std::string& workingPath) {
  record("restoreDataFiles", pristinePath, workingPath);
}

std::optional<std::string> HVStandInPageData::getPath() { return asText(record("getPath")); }
std::optional<std::string> HVStandInPageData::defaultPath() { return asText(record("defaultPath")); }
std::optional<std::string> HVStandInPageData::queryBrowserPath() { return asText(record("queryBrowserPath")); }
int32_t HVStandInPageData::openPath(const std::string& path) {
  return static_cast<int32_t>(record("openPath", path).intValue());
}

bool HVStandInPageData::deleteFile(const std::string& path) { return record("deleteFile", path).boolValue(); }
std::optional<std::string> HVStandInPageData::requestPost(const std::string& url, const std::string& data) {
  return asText(record("requestPost", url, data));
}

std::optional<std::string> HVStandInPageData::requestGet(const std::string& url, const std::string& data) {
  return asText(record("requestGet", url, data));
}

std::optional<std::string> HVStandInPageData::requestPostWithoutData(const std::string& url) {
  return asText(record("requestPostWithoutData", url));
}

void HVStandInPageData::storageSet(const std::string& key, const std::string& value) {
  record("storageSet", key, value);
}

std::optional<std::string> HVStandInPageData::storageGetValue(const std::string& key) {
  return asText(record("storageGetValue", key));
}

int64_t HVStandInPageData::storageGetLength() { return record("storageGetLength").intValue(); }
std::optional<std::string> HVStandInPageData::storageGetKey(const std::string& index) {
  return asText(record("storageGetKey", index));
}

void HVStandInPageData::storageRemove(const std::string& key) { record("storageRemove", key); }
void HVStandInPageData::storageClear() { record("storageClear"); }

// ---- HVPageApplicationServices

void HVStandInPageApplications::launchApplication(const std::string& details) { record("launchApplication", details); }

void HVStandInPageApplications::readinessLaunch(const std::string& details, const std::string& appName) {
  record("readinessLaunch", details, appName);
}

void HVStandInPageApplications::monitorApplication(const std::string& appName) {
  record("monitorApplication", appName);
}

void HVStandInPageApplications::activateApplication(const std::string& appName) {
  record("activateApplication", appName);
}

int32_t HVStandInPageApplications::environmentCheck(const std::string& details, const std::string& appName) {
  return static_cast<int32_t>(record("environmentCheck", details, appName).intValue());
}

void HVStandInPageApplications::killApplication() { record("killApplication"); }
bool HVStandInPageApplications::restoreApplicationPreferences() {
  return record("restoreApplicationPreferences").boolValue();
}

void HVStandInPageApplications::minimizeHalvane() { record("minimizeHalvane"); }
void HVStandInPageApplications::maximizeHalvane() { record("maximizeHalvane"); }
bool HVStandInPageApplications::isApplicationConnected() { return record("isApplicationConnected").boolValue(); }
void HVStandInPageApplications::stopWebSocketServer() { record("stopWebSocketServer"); }
bool HVStandInPageApplications::copyAcrobatDocumentsFrom(const std::string& from, const std::string& to,
                                                         bool override) {
  return record("copyAcrobatDocumentsFrom", from, to, override).boolValue();
}

std::optional<std::string> HVStandInPageApplications::venlaInit() { return asText(record("venlaInit")); }
void HVStandInPageApplications::setupApplicationWindow(const std::string& details) {
  record("setupApplicationWindow", details);
}

void HVStandInPageApplications::sendToAcrobat(const std::string& message) { record("sendToAcrobat", message); }
void HVStandInPageApplications::pathwayNavigation(const std::string& url) { record("pathwayNavigation", url); }
bool HVStandInPageApplications::checkAccessibilityPermission() {
  return record("checkAccessibilityPermission").boolValue();
}

void HVStandInPageApplications::openSystemSettings(const std::string& pane) { record("openSystemSettings", pane); }
hv::Value HVStandInPageApplications::getLastAcrobatHeartBeat() { return record("getLastAcrobatHeartBeat"); }
void HVStandInPageApplications::restartApplication() { record("restartApplication"); }
void HVStandInPageApplications::handleAcrobatNavigation() { record("handleAcrobatNavigation"); }
bool HVStandInPageApplications::checkIfSupportedApplicationInstalled() {
  return record("checkIfSupportedApplicationInstalled").boolValue();
}

void HVStandInPageApplications::startAcrobatListener(int32_t port) { record("startAcrobatListener", port); }
void HVStandInPageApplications::stopAcrobatListener() { record("stopAcrobatListener"); }
void HVStandInPageApplications::monitorProcessWK(const hv::Value& request, HVBridgeResponse callback) {
  record("monitorProcessWK", request, callback);
}

std::optional<std::string> HVStandInPageApplications::invokeAutomationScript(const std::string& script,
                                                                             const std::string& name) {
  return asText(record("invokeAutomationScript", script, name));
}

void HVStandInPageApplications::exitHalvane(HVServicePage&, int32_t code) { record("exitHalvane", code); }
// Scripted as a dictionary with the members "processName", "nameToCheck",
// "postLaunchScriptPath", "preLaunchScriptSucceeded" and "restoreOnError".
HVPageApplicationServices::LaunchState HVStandInPageApplications::launchState() {
  const hv::Value scripted = record("launchState");
  LaunchState state;
  state.processName = asText(scripted["processName"]);
  state.nameToCheck = asText(scripted["nameToCheck"]);
  state.postLaunchScriptPath = asText(scripted["postLaunchScriptPath"]);
  state.preLaunchScriptSucceeded = scripted["preLaunchScriptSucceeded"].boolValue();
  state.restoreOnError = scripted["restoreOnError"].boolValue();
  return state;
}

bool HVStandInPageApplications::checkForRunningApplication(const std::string& name) {
  return record("checkForRunningApplication", name).boolValue();
}

// Scripted as the error text of a failed run; no answer is a good run.
bool HVStandInPageApplications::launchScript(const std::string& path, std::string& errorCode, bool isReadiness) {
  errorCode = record("launchScript", path, isReadiness).stringValue().value_or("");
  return errorCode.empty();
}

void HVStandInPageApplications::restoreAcrobatOpenDefaultFolderScript() {
  record("restoreAcrobatOpenDefaultFolderScript");
}

// ---- HVPageSystemServices

std::optional<std::string> HVStandInPageSystem::getNetworkType() { return asText(record("getNetworkType")); }
bool HVStandInPageSystem::isWireless() { return record("isWireless").boolValue(); }
std::optional<std::string> HVStandInPageSystem::getActiveIPAddress() { return asText(record("getActiveIPAddress")); }
std::optional<std::string> HVStandInPageSystem::doNetworkDiag() { return asText(record("doNetworkDiag")); }
bool HVStandInPageSystem::isNetworkCache() { return record("isNetworkCache").boolValue(); }
bool HVStandInPageSystem::isNetworkPath() { return record("isNetworkPath").boolValue(); }
int64_t HVStandInPageSystem::checkFirewallUsingURL(const std::string& url) {
  return record("checkFirewallUsingURL", url).intValue();
}

std::optional<std::string> HVStandInPageSystem::getPlatform() { return asText(record("getPlatform")); }
std::optional<std::string> HVStandInPageSystem::getDisplayAdapters() { return asText(record("getDisplayAdapters")); }
std::optional<std::string> HVStandInPageSystem::getProcessHash(const std::string& process) {
  return asText(record("getProcessHash", process));
}

std::optional<std::string> HVStandInPageSystem::getProcessCandidateCDHashFull(const std::string& process) {
  return asText(record("getProcessCandidateCDHashFull", process));
}

bool HVStandInPageSystem::getMicrophoneAccess() { return record("getMicrophoneAccess").boolValue(); }
bool HVStandInPageSystem::getCameraAccess() { return record("getCameraAccess").boolValue(); }
std::optional<std::string> HVStandInPageSystem::verifyDevices(const hv::Value& devices) {
  return asText(record("verifyDevices", devices));
}

bool HVStandInPageSystem::isSecure() { return record("isSecure").boolValue(); }
int32_t HVStandInPageSystem::numberOfMillisecondsSinceReboot() {
  return static_cast<int32_t>(record("numberOfMillisecondsSinceReboot").intValue());
}

hv::Value HVStandInPageSystem::getTickCount() { return record("getTickCount"); }
void HVStandInPageSystem::paste() { record("paste"); }
void HVStandInPageSystem::cut() { record("cut"); }
void HVStandInPageSystem::copy() { record("copy"); }
void HVStandInPageSystem::undo() { record("undo"); }
void HVStandInPageSystem::redo() { record("redo"); }
int64_t HVStandInPageSystem::clearPasteBoard() { return record("clearPasteBoard").intValue(); }
std::optional<std::string> HVStandInPageSystem::readClipBoard() { return asText(record("readClipBoard")); }
void HVStandInPageSystem::setClipboard(const std::string& text) { record("setClipboard", text); }
void HVStandInPageSystem::hide() { record("hide"); }
void HVStandInPageSystem::show() { record("show"); }
std::optional<std::string> HVStandInPageSystem::getZoomLevel() { return asText(record("getZoomLevel")); }
void HVStandInPageSystem::setZoomLevel(const std::string& level) { record("setZoomLevel", level); }
bool HVStandInPageSystem::enableSpeechRecognition() { return record("enableSpeechRecognition").boolValue(); }

// ---- HVPageMediaServices

int64_t HVStandInPageMedia::playAudio(const std::string& url) { return record("playAudio", url).intValue(); }
int64_t HVStandInPageMedia::queryVolume() { return record("queryVolume").intValue(); }
int64_t HVStandInPageMedia::queryAudioLength() { return record("queryAudioLength").intValue(); }
int64_t HVStandInPageMedia::queryAudioProgress() { return record("queryAudioProgress").intValue(); }
int64_t HVStandInPageMedia::stopPlayingAudio() { return record("stopPlayingAudio").intValue(); }
int64_t HVStandInPageMedia::pausePlayingAudio() { return record("pausePlayingAudio").intValue(); }
int64_t HVStandInPageMedia::continuePlayingAudio() { return record("continuePlayingAudio").intValue(); }
int64_t HVStandInPageMedia::startRecordingUsingType(int64_t type, int64_t quality, int64_t defaultVolume,
                                                    int64_t volume) {
  return record("startRecordingUsingType", type, quality, defaultVolume, volume).intValue();
}

int64_t HVStandInPageMedia::stopRecording() { return record("stopRecording").intValue(); }
int64_t HVStandInPageMedia::deleteCurrentRecording() { return record("deleteCurrentRecording").intValue(); }
int64_t HVStandInPageMedia::pauseCurrentRecording() { return record("pauseCurrentRecording").intValue(); }
int64_t HVStandInPageMedia::continueCurrentRecording() { return record("continueCurrentRecording").intValue(); }
int64_t HVStandInPageMedia::playCurrentRecording() { return record("playCurrentRecording").intValue(); }
int64_t HVStandInPageMedia::saveRecordingUsingURL(const std::string& url) {
  return record("saveRecordingUsingURL", url).intValue();
}

int64_t HVStandInPageMedia::replayRecording(const std::string& url, const std::string& cache) {
  return record("replayRecording", url, cache).intValue();
}

bool HVStandInPageMedia::isRecordingComplete() { return record("isRecordingComplete").boolValue(); }
double HVStandInPageMedia::getRecordingDuration() { return record("getRecordingDuration").doubleValue(); }
std::optional<std::string> HVStandInPageMedia::currentRecordingFilename() {
  return asText(record("currentRecordingFilename"));
}

std::optional<std::string> HVStandInPageMedia::queryAudioBrowserVersion() {
  return asText(record("queryAudioBrowserVersion"));
}

std::optional<std::string> HVStandInPageMedia::queryWaveFormat() { return asText(record("queryWaveFormat")); }
std::optional<std::string> HVStandInPageMedia::getListOfPrinters() { return asText(record("getListOfPrinters")); }
void HVStandInPageMedia::printSilent(const std::string& printer) { record("printSilent", printer); }
void HVStandInPageMedia::printWithPrintPanel(const std::string& printer) { record("printWithPrintPanel", printer); }
void HVStandInPageMedia::setPageSetupSize(const std::string& size, const std::string& orientation) {
  record("setPageSetupSize", size, orientation);
}

int32_t HVStandInPageMedia::downloadPrintPDF(const std::string& file, const std::string& path,
                                             const std::string& printer) {
  return static_cast<int32_t>(record("downloadPrintPDF", file, path, printer).intValue());
}

void HVStandInPageMedia::print() { record("print"); }

// ---- HVPageControls

void HVStandInPageControls::disableSecurity() { record("disableSecurity"); }
void HVStandInPageControls::enableSecurity(int32_t level) { record("enableSecurity", level); }
void HVStandInPageControls::enableSecurityWithoutAAC(int32_t level) { record("enableSecurityWithoutAAC", level); }
void HVStandInPageControls::disableAccessibility() { record("disableAccessibility"); }
void HVStandInPageControls::disableRefresh() { record("disableRefresh"); }
void HVStandInPageControls::enableRefresh() { record("enableRefresh"); }
void HVStandInPageControls::configureAlternateURL(const std::string& url) { record("configureAlternateURL", url); }
void HVStandInPageControls::configureBlacklist(const std::string& list) { record("configureBlacklist", list); }
void HVStandInPageControls::configureDomainWhitelist(const std::string& list) {
  record("configureDomainWhitelist", list);
}
void HVStandInPageControls::configureLogPath(const std::string& path) { record("configureLogPath", path); }
void HVStandInPageControls::configureWhitelist(const std::string& list) { record("configureWhitelist", list); }
void HVStandInPageControls::configureExitIfApplicationNotPaused(bool on) {
  record("configureExitIfApplicationNotPaused", on);
}

void HVStandInPageControls::configureExitIfBlacklistNotPaused(bool on) {
  record("configureExitIfBlacklistNotPaused", on);
}
void HVStandInPageControls::configureExitIfCtrlAltDel(bool on) { record("configureExitIfCtrlAltDel", on); }
void HVStandInPageControls::configureLogging(bool on) { record("configureLogging", on); }
void HVStandInPageControls::configureAllowTaskSwitching(bool on) { record("configureAllowTaskSwitching", on); }
void HVStandInPageControls::configureAllowVirtualMachine(bool on) { record("configureAllowVirtualMachine", on); }
void HVStandInPageControls::configureViolationURL(const std::string& url, int32_t types) {
  record("configureViolationURL", url, types);
}

void HVStandInPageControls::clearLog() { record("clearLog"); }
std::optional<std::string> HVStandInPageControls::logFileContents() { return asText(record("logFileContents")); }
void HVStandInPageControls::logMessage(const std::string& message) { record("logMessage", message); }
bool HVStandInPageControls::isApplicationRunning() { return record("isApplicationRunning").boolValue(); }
bool HVStandInPageControls::isBlacklistProcessRunning() { return record("isBlacklistProcessRunning").boolValue(); }
bool HVStandInPageControls::isRemoteDesktopEnabled() { return record("isRemoteDesktopEnabled").boolValue(); }
bool HVStandInPageControls::isVirtualMachine() { return record("isVirtualMachine").boolValue(); }
void HVStandInPageControls::closeSecondaryWindows() { record("closeSecondaryWindows"); }
void HVStandInPageControls::startHiddenURL(const std::string& url) { record("startHiddenURL", url); }
void HVStandInPageControls::addZoomCallBack(HVBridgeResponse callback) { record("addZoomCallBack", callback); }

// ---- the installed set

namespace {

template <typename Family, typename StandIn>
void fill(std::shared_ptr<Family>& family) {
  if (!family) family = std::make_shared<StandIn>();
}

}  // namespace

HVPageServices HVStandInPageServices(HVPageServices base) {
  fill<HVPageDataServices, HVStandInPageData>(base.data);
  fill<HVPageApplicationServices, HVStandInPageApplications>(base.applications);
  fill<HVPageSystemServices, HVStandInPageSystem>(base.system);
  fill<HVPageMediaServices, HVStandInPageMedia>(base.media);
  fill<HVPageControls, HVStandInPageControls>(base.controls);
  return base;
}

void HVInstallStandInPageServices() {
  HVPageServices::install(HVStandInPageServices());
  HVPageEventSources::setShared(std::make_shared<HVStandInEventSources>());
}

// ---- the methods whose parameters do not fit on one line

void HVStandInPageData::backupDataFile(const std::string& file, const std::string& pristinePath,
                                       const std::string& workingPath, const std::string& basePath) {
  record("backupDataFile", file, pristinePath, workingPath, basePath);
}

void HVStandInPageApplications::monitorProcessWV(const hv::Value& process, const hv::Value& processName,
                                                 const hv::Value& exitCode, const hv::Value& callbackMethod) {
  record("monitorProcessWV", process, processName, exitCode, callbackMethod);
}

void HVStandInPageControls::configureSecurityWhitelist(const std::string& whitelist, const std::string& blacklist,
                                                       int32_t vmBlocked, int32_t appSwitching) {
  record("configureSecurityWhitelist", whitelist, blacklist, vmBlocked, appSwitching);
}

// ---- HVPageEventSources

void HVStandInEventSources::startErrorWatchers() { record("startErrorWatchers"); }

std::optional<hv::Value> HVStandInEventSources::startRegisterNetworkCallBack() {
  hv::Value payload = record("startRegisterNetworkCallBack");
  if (payload.isNull()) return std::nullopt;
  return payload;
}

std::optional<hv::Value> HVStandInEventSources::registerBatteryNotifications() {
  hv::Value payload = record("registerBatteryNotifications");
  if (payload.isNull()) return std::nullopt;
  return payload;
}
