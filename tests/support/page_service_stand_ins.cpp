#include "page_service_stand_ins.h"

#include <utility>

namespace {

hv::Value argument(const std::string& v) { return hv::Value(v); }
hv::Value argument(bool v) { return hv::Value(v); }
hv::Value argument(int32_t v) { return hv::Value(v); }
hv::Value argument(int64_t v) { return hv::Value(v); }
hv::Value argument(const hv::Value& v) { return v; }
// A callback cannot be held as a value, so the recorder keeps only the placeholder text
// "<callback>". The callback itself is neither stored nor called, so a test can check that one was
// passed but cannot trigger it through the recorder.
hv::Value argument(const HVBridgeResponse&) { return hv::Value("<callback>"); }

// Packs the arguments into one array in parameter order, so callsOf(method)[i][0] is the first
// parameter of the i-th call. Returns whatever answer is scripted for the method name.
template <typename... Args>
hv::Value recordServiceCall(const char* method, const Args&... args) {
  return HVPageServiceRecorder::shared().record(method, hv::Array{argument(args)...});
}

std::optional<std::string> asText(const hv::Value& v) { return v.stringValue(); }

}  // namespace

// The recorder is allocated on first use and never deleted, so it stays usable even from code that
// runs during static destruction. The function-local static is initialised once, even when several
// threads call this first.
HVPageServiceRecorder& HVPageServiceRecorder::shared() {
  static auto* recorder = new HVPageServiceRecorder;
  return *recorder;
}

hv::Value HVPageServiceRecorder::record(std::string method, hv::Array arguments) {
  std::lock_guard lock(mutex_);
  hv::Value answer;
  // The loop does not stop at the first match, so the last answer set for a method wins. After
  // setAnswer("getGUID", "a") and setAnswer("getGUID", "b"), every later getGUID() answers "b". A
  // call does not use an answer up.
  for (const auto& [name, value] : answers_)
    if (name == method) answer = value;
  // The method name is moved only here, after the loop has finished comparing it.
  calls_.push_back({std::move(method), std::move(arguments)});
  return answer;
}

// Appends rather than replaces, so earlier answers for the same method stay in the list but are
// shadowed by this one. Only clear() removes them.
void HVPageServiceRecorder::setAnswer(const std::string& method, hv::Value answer) {
  std::lock_guard lock(mutex_);
  answers_.emplace_back(method, std::move(answer));
}

// Returns a copy taken under the lock, so a test can walk it while other threads keep recording.
std::vector<HVPageServiceRecorder::Call> HVPageServiceRecorder::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Filters by exact method name and keeps only the argument arrays, in recording order. A name that
// was never called gives an empty vector.
std::vector<hv::Array> HVPageServiceRecorder::callsOf(const std::string& method) const {
  std::lock_guard lock(mutex_);
  std::vector<hv::Array> found;
  for (const Call& call : calls_)
    if (call.method == method) found.push_back(call.arguments);
  return found;
}

// Drops the scripted answers along with the calls, so a test that needs answers after clear() must
// set them again.
void HVPageServiceRecorder::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  answers_.clear();
}

// ---- HVPageDataServices

void HVStandInPageData::setGUID(const std::string& guid) { recordServiceCall("setGUID", guid); }
std::optional<std::string> HVStandInPageData::getGUID() { return asText(recordServiceCall("getGUID")); }
void HVStandInPageData::setInstitutionId(const std::string& institutionId) {
  recordServiceCall("setInstitutionId", institutionId);
}

void HVStandInPageData::setInstitution(const std::string& institution) {
  recordServiceCall("setInstitution", institution);
}
void HVStandInPageData::setProgram(const std::string& program) { recordServiceCall("setProgram", program); }
void HVStandInPageData::setProgramId(const std::string& programId) { recordServiceCall("setProgramId", programId); }
std::optional<std::string> HVStandInPageData::getProgramID() { return asText(recordServiceCall("getProgramID")); }
void HVStandInPageData::setLanguage(const std::string& language) { recordServiceCall("setLanguage", language); }
std::optional<std::string> HVStandInPageData::getLanguageCode() { return asText(recordServiceCall("getLanguageCode")); }
void HVStandInPageData::setLanguageTextKey(const std::string& key, const std::string& text) {
  recordServiceCall("setLanguageTextKey", key, text);
}

// defaultValue is only recorded as the second argument and is never used as a fallback. Without a
// script, the result comes from the null answer, not from defaultValue.
std::optional<std::string> HVStandInPageData::customLanguageTextForKey(const std::string& key,
                                                                       const std::string& defaultValue) {
  return asText(recordServiceCall("customLanguageTextForKey", key, defaultValue));
}

void HVStandInPageData::setKeyValue(const std::string& key, const std::string& value) {
  recordServiceCall("setKeyValue", key, value);
}

std::optional<std::string> HVStandInPageData::getKeyValue(const std::string& key) {
  return asText(recordServiceCall("getKeyValue", key));
}

bool HVStandInPageData::store(const std::string& name, const std::string& fileContent) {
  return recordServiceCall("store", name, fileContent).boolValue();
}

std::optional<std::string> HVStandInPageData::retrieve(const std::string& name) {
  return asText(recordServiceCall("retrieve", name));
}

std::optional<std::string> HVStandInPageData::getToken(const std::string& text) {
  return asText(recordServiceCall("getToken", text));
}

void HVStandInPageData::setParameters(const std::string& parameters) { recordServiceCall("setParameters", parameters); }
// Records the configuration and the institution code, then runs `done` before returning when it
// holds a target. The caller's continuation therefore runs inside this call, and an empty function
// is skipped.
void HVStandInPageData::setConfiguration(const std::string& configuration, const std::string& institutionCode,
                                         std::function<void()> done) {
  recordServiceCall("setConfiguration", configuration, institutionCode);
  if (done) done();
}

void HVStandInPageData::setCandidateID(const std::string& candidateID) {
  recordServiceCall("setCandidateID", candidateID);
}
std::optional<std::string> HVStandInPageData::getCandidateID() { return asText(recordServiceCall("getCandidateID")); }
// No arguments are recorded; `done` runs right after the record, as in setConfiguration.
void HVStandInPageData::getMessages(std::function<void()> done) {
  recordServiceCall("getMessages");
  if (done) done();
}
void HVStandInPageData::logTestComplete(const std::string& text) { recordServiceCall("logTestComplete", text); }
void HVStandInPageData::setBaseUrl(const std::string& url) { recordServiceCall("setBaseUrl", url); }
// The scripted number is read with intValue() and narrowed to int32_t by the cast. A value outside
// the int32_t range is not checked.
int32_t HVStandInPageData::downloadDataFilesAsync(const std::string& files) {
  return static_cast<int32_t>(recordServiceCall("downloadDataFilesAsync", files).intValue());
}

void HVStandInPageData::verifyDataFileStatusAsync(const std::string& files) {
  recordServiceCall("verifyDataFileStatusAsync", files);
}

// Both the file list and the language are recorded, and the result is narrowed to int32_t as in
// downloadDataFilesAsync.
int32_t HVStandInPageData::appCheckIfFilesInstalled(const std::string& files, const std::string& language) {
  return static_cast<int32_t>(recordServiceCall("appCheckIfFilesInstalled", files, language).intValue());
}

void HVStandInPageData::restoreDataFiles(const std::string& dataFile, const std::string& workingFolder,
                                         std::function<void()> done) {
  recordServiceCall("restoreDataFiles", dataFile, workingFolder);
  if (done) done();
}

std::optional<std::string> HVStandInPageData::getPath() { return asText(recordServiceCall("getPath")); }
std::optional<std::string> HVStandInPageData::defaultPath() { return asText(recordServiceCall("defaultPath")); }
std::optional<std::string> HVStandInPageData::queryBrowserPath() {
  return asText(recordServiceCall("queryBrowserPath"));
}
int32_t HVStandInPageData::openPath(const std::string& path) {
  return static_cast<int32_t>(recordServiceCall("openPath", path).intValue());
}

bool HVStandInPageData::deleteFile(const std::string& path) {
  return recordServiceCall("deleteFile", path).boolValue();
}
// The stand-ins answer in the call.
void HVStandInPageData::requestPost(const std::string& url, const std::string& data, RequestAnswer answer) {
  // Records url and data, then hands the scripted text to `answer` before requestPost returns.
  // requestGet below behaves the same under its own method name.
  answer(asText(recordServiceCall("requestPost", url, data)));
}

void HVStandInPageData::requestGet(const std::string& url, const std::string& data, RequestAnswer answer) {
  answer(asText(recordServiceCall("requestGet", url, data)));
}

// Only the url is recorded; `done` then runs at once when it holds a target.
void HVStandInPageData::requestPostWithoutData(const std::string& url, std::function<void()> done) {
  recordServiceCall("requestPostWithoutData", url);
  if (done) done();
}

void HVStandInPageData::storageSet(const std::string& key, const std::string& value) {
  recordServiceCall("storageSet", key, value);
}

std::optional<std::string> HVStandInPageData::storageGetValue(const std::string& key) {
  return asText(recordServiceCall("storageGetValue", key));
}

// Returns the scripted intValue() at full int64_t width, with no narrowing cast.
int64_t HVStandInPageData::storageGetLength() { return recordServiceCall("storageGetLength").intValue(); }
// The index arrives as text and is recorded as text, so a test checks it as a string, not as a
// number.
std::optional<std::string> HVStandInPageData::storageGetKey(const std::string& index) {
  return asText(recordServiceCall("storageGetKey", index));
}

void HVStandInPageData::storageRemove(const std::string& key) { recordServiceCall("storageRemove", key); }
void HVStandInPageData::storageClear() { recordServiceCall("storageClear"); }

// ---- HVPageApplicationServices

void HVStandInPageApplications::launchApplication(const std::string& details) {
  recordServiceCall("launchApplication", details);
}

void HVStandInPageApplications::readinessLaunch(const std::string& details, const std::string& appName) {
  recordServiceCall("readinessLaunch", details, appName);
}

void HVStandInPageApplications::monitorApplication(const std::string& appName) {
  recordServiceCall("monitorApplication", appName);
}

void HVStandInPageApplications::activateApplication(const std::string& appName) {
  recordServiceCall("activateApplication", appName);
}

// Records details and appName, and narrows the scripted number to int32_t.
int32_t HVStandInPageApplications::environmentCheck(const std::string& details, const std::string& appName) {
  return static_cast<int32_t>(recordServiceCall("environmentCheck", details, appName).intValue());
}

void HVStandInPageApplications::killApplication() { recordServiceCall("killApplication"); }
bool HVStandInPageApplications::restoreApplicationPreferences() {
  return recordServiceCall("restoreApplicationPreferences").boolValue();
}

void HVStandInPageApplications::minimizeHalvane() { recordServiceCall("minimizeHalvane"); }
void HVStandInPageApplications::maximizeHalvane() { recordServiceCall("maximizeHalvane"); }
bool HVStandInPageApplications::isApplicationConnected() {
  return recordServiceCall("isApplicationConnected").boolValue();
}
void HVStandInPageApplications::stopWebSocketServer() { recordServiceCall("stopWebSocketServer"); }
bool HVStandInPageApplications::copyAcrobatDocumentsFrom(const std::string& from, const std::string& to,
                                                         bool override) {
  // The flag named override is recorded as a boolean third argument, after the two paths.
  return recordServiceCall("copyAcrobatDocumentsFrom", from, to, override).boolValue();
}

std::optional<std::string> HVStandInPageApplications::venlaInit() { return asText(recordServiceCall("venlaInit")); }
void HVStandInPageApplications::setupApplicationWindow(const std::string& details) {
  recordServiceCall("setupApplicationWindow", details);
}

void HVStandInPageApplications::sendToAcrobat(const std::string& message) {
  recordServiceCall("sendToAcrobat", message);
}
void HVStandInPageApplications::pathwayNavigation(const std::string& url) {
  recordServiceCall("pathwayNavigation", url);
}
bool HVStandInPageApplications::checkAccessibilityPermission() {
  return recordServiceCall("checkAccessibilityPermission").boolValue();
}

void HVStandInPageApplications::openSystemSettings(const std::string& pane) {
  recordServiceCall("openSystemSettings", pane);
}
// Returns the scripted value unconverted, so a test may script any shape for the heartbeat.
hv::Value HVStandInPageApplications::getLastAcrobatHeartBeat() { return recordServiceCall("getLastAcrobatHeartBeat"); }
void HVStandInPageApplications::restartApplication() { recordServiceCall("restartApplication"); }
void HVStandInPageApplications::handleAcrobatNavigation() { recordServiceCall("handleAcrobatNavigation"); }
bool HVStandInPageApplications::checkIfSupportedApplicationInstalled() {
  return recordServiceCall("checkIfSupportedApplicationInstalled").boolValue();
}

// The port is recorded through the int32_t overload, as a numeric argument.
void HVStandInPageApplications::startAcrobatListener(int32_t port) { recordServiceCall("startAcrobatListener", port); }
void HVStandInPageApplications::stopAcrobatListener() { recordServiceCall("stopAcrobatListener"); }
// The request is recorded as it is and the callback only as "<callback>". The callback is never
// invoked, so code that waits on it does not continue here.
void HVStandInPageApplications::monitorProcessWK(const hv::Value& request, HVBridgeResponse callback) {
  recordServiceCall("monitorProcessWK", request, callback);
}

std::optional<std::string> HVStandInPageApplications::invokeAutomationScript(const std::string& script,
                                                                             const std::string& name) {
  return asText(recordServiceCall("invokeAutomationScript", script, name));
}

// Only the exit code is recorded; the page reference is ignored.
void HVStandInPageApplications::exitHalvane(HVServicePage&, int32_t code) { recordServiceCall("exitHalvane", code); }
// Scripted as a dictionary with the members "processName", "nameToCheck",
// "postLaunchScriptPath", "preLaunchScriptSucceeded" and "restoreOnError".
HVPageApplicationServices::LaunchState HVStandInPageApplications::launchState() {
  // The scripted value is fetched once, and each field is then read from it. For example,
  // scripting {"processName": "Foo", "restoreOnError": true} gives processName "Foo" and
  // restoreOnError true, and each other field gets whatever its missing member reads as.
  const hv::Value scripted = recordServiceCall("launchState");
  LaunchState state;
  state.processName = asText(scripted["processName"]);
  state.nameToCheck = asText(scripted["nameToCheck"]);
  state.postLaunchScriptPath = asText(scripted["postLaunchScriptPath"]);
  state.preLaunchScriptSucceeded = scripted["preLaunchScriptSucceeded"].boolValue();
  state.restoreOnError = scripted["restoreOnError"].boolValue();
  return state;
}

bool HVStandInPageApplications::checkForRunningApplication(const std::string& name) {
  return recordServiceCall("checkForRunningApplication", name).boolValue();
}

// Scripted as the error text of a failed run; no answer is a good run.
bool HVStandInPageApplications::launchScript(const std::string& path, std::string& errorCode, bool isReadiness) {
  // errorCode is an output: it is filled from the script, not recorded; the recorded arguments are
  // path and isReadiness. Scripting "denied" sets errorCode to "denied" and returns false. A
  // scripted empty string also counts as a good run.
  errorCode = recordServiceCall("launchScript", path, isReadiness).stringValue().value_or("");
  return errorCode.empty();
}

void HVStandInPageApplications::restoreAcrobatOpenDefaultFolderScript() {
  recordServiceCall("restoreAcrobatOpenDefaultFolderScript");
}

// ---- HVPageSystemServices

std::optional<std::string> HVStandInPageSystem::getNetworkType() { return asText(recordServiceCall("getNetworkType")); }
bool HVStandInPageSystem::isWireless() { return recordServiceCall("isWireless").boolValue(); }
std::optional<std::string> HVStandInPageSystem::getActiveIPAddress() {
  return asText(recordServiceCall("getActiveIPAddress"));
}
std::optional<std::string> HVStandInPageSystem::doNetworkDiag() { return asText(recordServiceCall("doNetworkDiag")); }
bool HVStandInPageSystem::isNetworkCache() { return recordServiceCall("isNetworkCache").boolValue(); }
bool HVStandInPageSystem::isNetworkPath() { return recordServiceCall("isNetworkPath").boolValue(); }
void HVStandInPageSystem::checkFirewallUsingURL(const std::string& url, std::function<void(int64_t)> answer) {
  // The scripted intValue() is delivered to `answer` synchronously, before this method returns.
  answer(recordServiceCall("checkFirewallUsingURL", url).intValue());
}

std::optional<std::string> HVStandInPageSystem::getPlatform() { return asText(recordServiceCall("getPlatform")); }
std::optional<std::string> HVStandInPageSystem::getDisplayAdapters() {
  return asText(recordServiceCall("getDisplayAdapters"));
}
std::optional<std::string> HVStandInPageSystem::getProcessHash(const std::string& process) {
  return asText(recordServiceCall("getProcessHash", process));
}

std::optional<std::string> HVStandInPageSystem::getProcessCandidateCDHashFull(const std::string& process) {
  return asText(recordServiceCall("getProcessCandidateCDHashFull", process));
}

bool HVStandInPageSystem::getMicrophoneAccess() { return recordServiceCall("getMicrophoneAccess").boolValue(); }
bool HVStandInPageSystem::getCameraAccess() { return recordServiceCall("getCameraAccess").boolValue(); }
// The devices value is recorded as it was passed, unconverted.
std::optional<std::string> HVStandInPageSystem::verifyDevices(const hv::Value& devices) {
  return asText(recordServiceCall("verifyDevices", devices));
}

bool HVStandInPageSystem::isSecure() { return recordServiceCall("isSecure").boolValue(); }
int32_t HVStandInPageSystem::numberOfMillisecondsSinceReboot() {
  return static_cast<int32_t>(recordServiceCall("numberOfMillisecondsSinceReboot").intValue());
}

// Returns the raw scripted value, so no conversion is applied.
hv::Value HVStandInPageSystem::getTickCount() { return recordServiceCall("getTickCount"); }
void HVStandInPageSystem::paste() { recordServiceCall("paste"); }
void HVStandInPageSystem::cut() { recordServiceCall("cut"); }
void HVStandInPageSystem::copy() { recordServiceCall("copy"); }
void HVStandInPageSystem::undo() { recordServiceCall("undo"); }
void HVStandInPageSystem::redo() { recordServiceCall("redo"); }
// Returns the scripted intValue() as int64_t, unlike the int32_t results of the data family.
int64_t HVStandInPageSystem::clearPasteBoard() { return recordServiceCall("clearPasteBoard").intValue(); }
std::optional<std::string> HVStandInPageSystem::readClipBoard() { return asText(recordServiceCall("readClipBoard")); }
void HVStandInPageSystem::setClipboard(const std::string& text) { recordServiceCall("setClipboard", text); }
void HVStandInPageSystem::hide() { recordServiceCall("hide"); }
void HVStandInPageSystem::show() { recordServiceCall("show"); }
std::optional<std::string> HVStandInPageSystem::getZoomLevel() { return asText(recordServiceCall("getZoomLevel")); }
void HVStandInPageSystem::setZoomLevel(const std::string& level) { recordServiceCall("setZoomLevel", level); }
bool HVStandInPageSystem::enableSpeechRecognition() { return recordServiceCall("enableSpeechRecognition").boolValue(); }

// ---- HVPageMediaServices

int64_t HVStandInPageMedia::playAudio(const std::string& url) { return recordServiceCall("playAudio", url).intValue(); }
int64_t HVStandInPageMedia::queryVolume() { return recordServiceCall("queryVolume").intValue(); }
int64_t HVStandInPageMedia::queryAudioLength() { return recordServiceCall("queryAudioLength").intValue(); }
int64_t HVStandInPageMedia::queryAudioProgress() { return recordServiceCall("queryAudioProgress").intValue(); }
int64_t HVStandInPageMedia::stopPlayingAudio() { return recordServiceCall("stopPlayingAudio").intValue(); }
int64_t HVStandInPageMedia::pausePlayingAudio() { return recordServiceCall("pausePlayingAudio").intValue(); }
int64_t HVStandInPageMedia::continuePlayingAudio() { return recordServiceCall("continuePlayingAudio").intValue(); }
// All four numbers are recorded in parameter order: type, quality, defaultVolume, volume.
int64_t HVStandInPageMedia::startRecordingUsingType(int64_t type, int64_t quality, int64_t defaultVolume,
                                                    int64_t volume) {
  return recordServiceCall("startRecordingUsingType", type, quality, defaultVolume, volume).intValue();
}

int64_t HVStandInPageMedia::stopRecording() { return recordServiceCall("stopRecording").intValue(); }
int64_t HVStandInPageMedia::deleteCurrentRecording() { return recordServiceCall("deleteCurrentRecording").intValue(); }
int64_t HVStandInPageMedia::pauseCurrentRecording() { return recordServiceCall("pauseCurrentRecording").intValue(); }
int64_t HVStandInPageMedia::continueCurrentRecording() {
  return recordServiceCall("continueCurrentRecording").intValue();
}
int64_t HVStandInPageMedia::playCurrentRecording() { return recordServiceCall("playCurrentRecording").intValue(); }
int64_t HVStandInPageMedia::saveRecordingUsingURL(const std::string& url) {
  return recordServiceCall("saveRecordingUsingURL", url).intValue();
}

void HVStandInPageMedia::replayRecording(const std::string& url, const std::string& cache,
                                         std::function<void(int64_t)> answer) {
  // Records url and cache, then gives the scripted intValue() to `answer` before returning.
  answer(recordServiceCall("replayRecording", url, cache).intValue());
}

bool HVStandInPageMedia::isRecordingComplete() { return recordServiceCall("isRecordingComplete").boolValue(); }
// The scripted answer is read with doubleValue(), so a fractional duration survives.
double HVStandInPageMedia::getRecordingDuration() { return recordServiceCall("getRecordingDuration").doubleValue(); }
std::optional<std::string> HVStandInPageMedia::currentRecordingFilename() {
  return asText(recordServiceCall("currentRecordingFilename"));
}

std::optional<std::string> HVStandInPageMedia::queryAudioBrowserVersion() {
  return asText(recordServiceCall("queryAudioBrowserVersion"));
}

std::optional<std::string> HVStandInPageMedia::queryWaveFormat() {
  return asText(recordServiceCall("queryWaveFormat"));
}
std::optional<std::string> HVStandInPageMedia::getListOfPrinters() {
  return asText(recordServiceCall("getListOfPrinters"));
}
void HVStandInPageMedia::printSilent(const std::string& printer) { recordServiceCall("printSilent", printer); }
void HVStandInPageMedia::printWithPrintPanel(const std::string& printer) {
  recordServiceCall("printWithPrintPanel", printer);
}
void HVStandInPageMedia::setPageSetupSize(const std::string& size, const std::string& orientation) {
  recordServiceCall("setPageSetupSize", size, orientation);
}

void HVStandInPageMedia::downloadPrintPDF(const std::string& file, const std::string& path, const std::string& printer,
                                          std::function<void(int32_t)> answer) {
  // The three strings are recorded in order; the scripted number is narrowed to int32_t and passed
  // to `answer` synchronously.
  answer(static_cast<int32_t>(recordServiceCall("downloadPrintPDF", file, path, printer).intValue()));
}

void HVStandInPageMedia::print() { recordServiceCall("print"); }

// ---- HVPageControls

void HVStandInPageControls::disableSecurity() { recordServiceCall("disableSecurity"); }
// The level goes through the int32_t overload and is recorded as a number.
void HVStandInPageControls::enableSecurity(int32_t level) { recordServiceCall("enableSecurity", level); }
void HVStandInPageControls::enableSecurityWithoutAAC(int32_t level) {
  recordServiceCall("enableSecurityWithoutAAC", level);
}
void HVStandInPageControls::disableAccessibility() { recordServiceCall("disableAccessibility"); }
void HVStandInPageControls::disableRefresh() { recordServiceCall("disableRefresh"); }
void HVStandInPageControls::enableRefresh() { recordServiceCall("enableRefresh"); }
void HVStandInPageControls::configureAlternateURL(const std::string& url) {
  recordServiceCall("configureAlternateURL", url);
}
void HVStandInPageControls::configureBlacklist(const std::string& list) {
  recordServiceCall("configureBlacklist", list);
}
void HVStandInPageControls::configureDomainWhitelist(const std::string& list) {
  recordServiceCall("configureDomainWhitelist", list);
}
void HVStandInPageControls::configureLogPath(const std::string& path) { recordServiceCall("configureLogPath", path); }
void HVStandInPageControls::configureWhitelist(const std::string& list) {
  recordServiceCall("configureWhitelist", list);
}
void HVStandInPageControls::configureExitIfApplicationNotPaused(bool on) {
  recordServiceCall("configureExitIfApplicationNotPaused", on);
}

void HVStandInPageControls::configureExitIfBlacklistNotPaused(bool on) {
  recordServiceCall("configureExitIfBlacklistNotPaused", on);
}
void HVStandInPageControls::configureExitIfCtrlAltDel(bool on) { recordServiceCall("configureExitIfCtrlAltDel", on); }
void HVStandInPageControls::configureLogging(bool on) { recordServiceCall("configureLogging", on); }
void HVStandInPageControls::configureAllowTaskSwitching(bool on) {
  recordServiceCall("configureAllowTaskSwitching", on);
}
void HVStandInPageControls::configureAllowVirtualMachine(bool on) {
  recordServiceCall("configureAllowVirtualMachine", on);
}
// Records the url first and the type bits second.
void HVStandInPageControls::configureViolationURL(const std::string& url, int32_t types) {
  recordServiceCall("configureViolationURL", url, types);
}

void HVStandInPageControls::clearLog() { recordServiceCall("clearLog"); }
// Log contents come only from the script; clearLog and logMessage above record but do not change
// what this returns.
std::optional<std::string> HVStandInPageControls::logFileContents() {
  return asText(recordServiceCall("logFileContents"));
}
void HVStandInPageControls::logMessage(const std::string& message) { recordServiceCall("logMessage", message); }
bool HVStandInPageControls::isApplicationRunning() { return recordServiceCall("isApplicationRunning").boolValue(); }
bool HVStandInPageControls::isBlacklistProcessRunning() {
  return recordServiceCall("isBlacklistProcessRunning").boolValue();
}
bool HVStandInPageControls::isRemoteDesktopEnabled() { return recordServiceCall("isRemoteDesktopEnabled").boolValue(); }
bool HVStandInPageControls::isVirtualMachine() { return recordServiceCall("isVirtualMachine").boolValue(); }
void HVStandInPageControls::closeSecondaryWindows() { recordServiceCall("closeSecondaryWindows"); }
void HVStandInPageControls::startHiddenURL(const std::string& url) { recordServiceCall("startHiddenURL", url); }
void HVStandInPageControls::addZoomCallBack(HVBridgeResponse callback) {
  recordServiceCall("addZoomCallBack", callback);
}

// ---- the installed set

namespace {

template <typename Family, typename StandIn>
void fill(std::shared_ptr<Family>& family) {
  // Only an empty pointer is replaced, so a family the caller already set keeps its own object.
  // StandIn must derive from Family for the make_shared result to convert.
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

void HVStandInPageData::backupDataFile(const std::string& dataFile, const std::string& pristinePath,
                                       const std::string& workingPath, const std::string& basePath,
                                       std::function<void()> done) {
  // dataFile and the three paths are recorded in declaration order, then `done` runs at once when
  // set.
  recordServiceCall("backupDataFile", dataFile, pristinePath, workingPath, basePath);
  if (done) done();
}

void HVStandInPageApplications::monitorProcessWV(const hv::Value& process, const hv::Value& processName,
                                                 const hv::Value& exitCode, const hv::Value& callbackMethod) {
  // All four values are recorded as they were passed, with no conversion.
  recordServiceCall("monitorProcessWV", process, processName, exitCode, callbackMethod);
}

void HVStandInPageControls::configureSecurityWhitelist(const std::string& whitelist, const std::string& blacklist,
                                                       int32_t vmBlocked, int32_t appSwitching) {
  // The two lists are recorded as text, followed by vmBlocked and appSwitching as numbers.
  recordServiceCall("configureSecurityWhitelist", whitelist, blacklist, vmBlocked, appSwitching);
}

// ---- HVPageEventSources

void HVStandInEventSources::startErrorWatchers() { recordServiceCall("startErrorWatchers"); }

std::optional<hv::Value> HVStandInEventSources::startRegisterNetworkCallBack() {
  // A null scripted payload becomes nullopt. Any other scripted value is returned as the payload,
  // so a test turns this source on by scripting a value for "startRegisterNetworkCallBack".
  hv::Value payload = recordServiceCall("startRegisterNetworkCallBack");
  if (payload.isNull()) return std::nullopt;
  return payload;
}

std::optional<hv::Value> HVStandInEventSources::registerBatteryNotifications() {
  // Same rule as the network registration, keyed on "registerBatteryNotifications".
  hv::Value payload = recordServiceCall("registerBatteryNotifications");
  if (payload.isNull()) return std::nullopt;
  return payload;
}
