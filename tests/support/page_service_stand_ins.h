// The recording stand-ins of the page's service families: every method records its call
// (name and converted arguments) in HVPageServiceRecorder and answers what a test scripted
// there (nothing, false, 0 or null by default). Tests only: the program wires real services.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "services/HVPageDeviceFacts.h"
#include "services/HVPageServices.h"

// What the stand-ins were asked, oldest first, and what they answer.
class HVPageServiceRecorder {
 public:
  struct Call {
    std::string method;
    hv::Array arguments;
  };
  static HVPageServiceRecorder& shared();

  // Records the call and answers the value scripted for the method (null when none).
  hv::Value record(std::string method, hv::Array arguments);
  // Scripts the answer for every later call of `method` until clear(). A later setAnswer for the
  // same name takes precedence, because record() keeps the last match.
  void setAnswer(const std::string& method, hv::Value answer);
  // A snapshot copy of all calls across every family, in the order record() saw them.
  std::vector<Call> calls() const;
  // The calls of one method, oldest first.
  std::vector<hv::Array> callsOf(const std::string& method) const;
  // Forgets both the recorded calls and the scripted answers.
  void clear();

 private:
  // Mutable so that the const readers calls() and callsOf() can lock it. Every member function
  // takes it before touching either vector.
  mutable std::mutex mutex_;
  // Grows with each record(); only clear() empties it.
  std::vector<Call> calls_;
  // A list of pairs rather than a map, so repeated answers for one method are all kept, and
  // record() picks the last one.
  std::vector<std::pair<std::string, hv::Value>> answers_;
};

class HVStandInPageData : public HVPageDataServices {
 public:
  void setGUID(const std::string& guid) override;
  std::optional<std::string> getGUID() override;
  void setInstitutionId(const std::string& institutionId) override;
  void setInstitution(const std::string& institution) override;
  void setProgram(const std::string& program) override;
  void setProgramId(const std::string& programId) override;
  std::optional<std::string> getProgramID() override;
  void setLanguage(const std::string& language) override;
  std::optional<std::string> getLanguageCode() override;
  void setLanguageTextKey(const std::string& key, const std::string& text) override;
  std::optional<std::string> customLanguageTextForKey(const std::string& key, const std::string& defaultValue) override;
  void setKeyValue(const std::string& key, const std::string& value) override;
  std::optional<std::string> getKeyValue(const std::string& key) override;
  bool store(const std::string& name, const std::string& fileContent) override;
  std::optional<std::string> retrieve(const std::string& name) override;
  std::optional<std::string> getToken(const std::string& text) override;
  void setParameters(const std::string& parameters) override;
  void setConfiguration(const std::string& configuration, const std::string& institutionCode,
                        std::function<void()> done) override;
  void setCandidateID(const std::string& candidateID) override;
  std::optional<std::string> getCandidateID() override;
  void getMessages(std::function<void()> done) override;
  void logTestComplete(const std::string& text) override;
  void setBaseUrl(const std::string& url) override;
  int32_t downloadDataFilesAsync(const std::string& files) override;
  void verifyDataFileStatusAsync(const std::string& files) override;
  int32_t appCheckIfFilesInstalled(const std::string& files, const std::string& language) override;
  // Recorded; `done` is called at once.
  void restoreDataFiles(const std::string& dataFile, const std::string& workingFolder,
                        std::function<void()> done) override;
  // Records dataFile and the three paths in declaration order, then calls `done` at once when it
  // is set.
  void backupDataFile(const std::string& dataFile, const std::string& pristinePath, const std::string& workingPath,
                      const std::string& basePath, std::function<void()> done) override;
  std::optional<std::string> getPath() override;
  std::optional<std::string> defaultPath() override;
  std::optional<std::string> queryBrowserPath() override;
  int32_t openPath(const std::string& path) override;
  bool deleteFile(const std::string& path) override;
  // `answer` receives the scripted text, or the null answer's text, before the method returns;
  // requestGet works the same way.
  void requestPost(const std::string& url, const std::string& data, RequestAnswer answer) override;
  void requestGet(const std::string& url, const std::string& data, RequestAnswer answer) override;
  void requestPostWithoutData(const std::string& url, std::function<void()> done) override;
  void storageSet(const std::string& key, const std::string& value) override;
  std::optional<std::string> storageGetValue(const std::string& key) override;
  int64_t storageGetLength() override;
  std::optional<std::string> storageGetKey(const std::string& index) override;
  void storageRemove(const std::string& key) override;
  void storageClear() override;
};

class HVStandInPageApplications : public HVPageApplicationServices {
 public:
  void launchApplication(const std::string& details) override;
  void readinessLaunch(const std::string& details, const std::string& appName) override;
  void monitorApplication(const std::string& appName) override;
  void activateApplication(const std::string& appName) override;
  int32_t environmentCheck(const std::string& details, const std::string& appName) override;
  void killApplication() override;
  bool restoreApplicationPreferences() override;
  void minimizeHalvane() override;
  void maximizeHalvane() override;
  bool isApplicationConnected() override;
  void stopWebSocketServer() override;
  bool copyAcrobatDocumentsFrom(const std::string& from, const std::string& to, bool override) override;
  std::optional<std::string> venlaInit() override;
  void setupApplicationWindow(const std::string& details) override;
  void sendToAcrobat(const std::string& message) override;
  void pathwayNavigation(const std::string& url) override;
  bool checkAccessibilityPermission() override;
  void openSystemSettings(const std::string& pane) override;
  hv::Value getLastAcrobatHeartBeat() override;
  void restartApplication() override;
  void handleAcrobatNavigation() override;
  bool checkIfSupportedApplicationInstalled() override;
  void startAcrobatListener(int32_t port) override;
  void stopAcrobatListener() override;
  // The callback is recorded only as "<callback>" and is never called.
  void monitorProcessWK(const hv::Value& request, HVBridgeResponse callback) override;
  void monitorProcessWV(const hv::Value& process, const hv::Value& processName, const hv::Value& exitCode,
                        const hv::Value& callbackMethod) override;
  std::optional<std::string> invokeAutomationScript(const std::string& script, const std::string& name) override;
  // Records only `code`; the page is not touched.
  void exitHalvane(HVServicePage& page, int32_t code) override;
  // Builds the state field by field from one scripted value per call.
  LaunchState launchState() override;
  bool checkForRunningApplication(const std::string& name) override;
  // Returns true exactly when errorCode ends up empty, that is, when nothing is scripted or an
  // empty string is scripted.
  bool launchScript(const std::string& path, std::string& errorCode, bool isReadiness) override;
  void restoreAcrobatOpenDefaultFolderScript() override;
};

// The device facts and the process list come from the simulated desktop, as in the program.
class HVStandInPageSystem : public HVPageFactsFromDesktop<HVPageSystemServices> {
 public:
  std::optional<std::string> getNetworkType() override;
  bool isWireless() override;
  std::optional<std::string> getActiveIPAddress() override;
  std::optional<std::string> doNetworkDiag() override;
  bool isNetworkCache() override;
  bool isNetworkPath() override;
  // `answer` is called synchronously with the scripted number.
  void checkFirewallUsingURL(const std::string& url, std::function<void(int64_t)> answer) override;
  std::optional<std::string> getPlatform() override;
  std::optional<std::string> getDisplayAdapters() override;
  std::optional<std::string> getProcessHash(const std::string& process) override;
  std::optional<std::string> getProcessCandidateCDHashFull(const std::string& process) override;
  bool getMicrophoneAccess() override;
  bool getCameraAccess() override;
  std::optional<std::string> verifyDevices(const hv::Value& devices) override;
  bool isSecure() override;
  int32_t numberOfMillisecondsSinceReboot() override;
  // Hands back the scripted value itself, with no numeric conversion.
  hv::Value getTickCount() override;
  void paste() override;
  void cut() override;
  void copy() override;
  void undo() override;
  void redo() override;
  int64_t clearPasteBoard() override;
  std::optional<std::string> readClipBoard() override;
  void setClipboard(const std::string& text) override;
  void hide() override;
  void show() override;
  std::optional<std::string> getZoomLevel() override;
  void setZoomLevel(const std::string& level) override;
  bool enableSpeechRecognition() override;
};

class HVStandInPageMedia : public HVPageMediaServices {
 public:
  int64_t playAudio(const std::string& url) override;
  int64_t queryVolume() override;
  int64_t queryAudioLength() override;
  int64_t queryAudioProgress() override;
  int64_t stopPlayingAudio() override;
  int64_t pausePlayingAudio() override;
  int64_t continuePlayingAudio() override;
  int64_t startRecordingUsingType(int64_t type, int64_t quality, int64_t defaultVolume, int64_t volume) override;
  int64_t stopRecording() override;
  int64_t deleteCurrentRecording() override;
  int64_t pauseCurrentRecording() override;
  int64_t continueCurrentRecording() override;
  int64_t playCurrentRecording() override;
  int64_t saveRecordingUsingURL(const std::string& url) override;
  // `answer` gets the scripted number before this returns.
  void replayRecording(const std::string& url, const std::string& cache, std::function<void(int64_t)> answer) override;
  bool isRecordingComplete() override;
  double getRecordingDuration() override;
  std::optional<std::string> currentRecordingFilename() override;
  std::optional<std::string> queryAudioBrowserVersion() override;
  std::optional<std::string> queryWaveFormat() override;
  std::optional<std::string> getListOfPrinters() override;
  void printSilent(const std::string& printer) override;
  void printWithPrintPanel(const std::string& printer) override;
  void setPageSetupSize(const std::string& size, const std::string& orientation) override;
  // The scripted number is narrowed to int32_t before being passed to `answer`.
  void downloadPrintPDF(const std::string& file, const std::string& path, const std::string& printer,
                        std::function<void(int32_t)> answer) override;
  void print() override;
};

class HVStandInPageControls : public HVPageControls {
 public:
  void disableSecurity() override;
  void enableSecurity(int32_t level) override;
  void enableSecurityWithoutAAC(int32_t level) override;
  void disableAccessibility() override;
  void disableRefresh() override;
  void enableRefresh() override;
  void configureAlternateURL(const std::string& url) override;
  void configureBlacklist(const std::string& list) override;
  void configureDomainWhitelist(const std::string& list) override;
  void configureLogPath(const std::string& path) override;
  void configureWhitelist(const std::string& list) override;
  void configureExitIfApplicationNotPaused(bool on) override;
  void configureExitIfBlacklistNotPaused(bool on) override;
  void configureExitIfCtrlAltDel(bool on) override;
  void configureLogging(bool on) override;
  void configureAllowTaskSwitching(bool on) override;
  void configureAllowVirtualMachine(bool on) override;
  void configureSecurityWhitelist(const std::string& whitelist, const std::string& blacklist, int32_t vmBlocked,
                                  int32_t appSwitching) override;
  void configureViolationURL(const std::string& url, int32_t types) override;
  void clearLog() override;
  std::optional<std::string> logFileContents() override;
  void logMessage(const std::string& message) override;
  bool isApplicationRunning() override;
  bool isBlacklistProcessRunning() override;
  bool isRemoteDesktopEnabled() override;
  bool isVirtualMachine() override;
  void closeSecondaryWindows() override;
  void startHiddenURL(const std::string& url) override;
  // The callback is recorded as the placeholder text only, so zoom changes are never reported
  // through it.
  void addZoomCallBack(HVBridgeResponse callback) override;
};

class HVStandInEventSources : public HVPageEventSources {
 public:
  void startErrorWatchers() override;
  // Both registrations return nullopt when their scripted answer is null, and the scripted value
  // otherwise.
  std::optional<hv::Value> startRegisterNetworkCallBack() override;
  std::optional<hv::Value> registerBatteryNotifications() override;
};

// A full set of stand-ins; `base` keeps the families it has.
HVPageServices HVStandInPageServices(HVPageServices base = {});
// Installs the stand-ins for every family not installed yet, and the stand-in event sources
// when none are (the tests' main does this before any test runs).
void HVInstallStandInPageServices();
