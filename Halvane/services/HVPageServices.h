// The services behind the page-visible names, by family. Each family is an interface whose
// every method a real service implements (a missing one does not compile); app/ wires one
// implementation of each. A page call reaches the same method with the same arguments on
// every path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/value.h"

class HVServicePage;

// Answers a bridge call; kept by the callback kinds and called once per later event.
using HVBridgeResponse = std::function<void(const hv::Value& answer)>;

// Data files, page storage, identity and display texts.
class HVPageDataServices {
 public:
  virtual ~HVPageDataServices() = default;
  virtual void setGUID(const std::string& guid) = 0;
  virtual std::optional<std::string> getGUID() = 0;
  virtual void setInstitutionId(const std::string& institutionId) = 0;
  virtual void setInstitution(const std::string& institution) = 0;
  virtual void setProgram(const std::string& program) = 0;
  virtual void setProgramId(const std::string& programId) = 0;
  virtual std::optional<std::string> getProgramID() = 0;
  virtual void setLanguage(const std::string& language) = 0;
  virtual std::optional<std::string> getLanguageCode() = 0;
  virtual void setLanguageTextKey(const std::string& key, const std::string& text) = 0;
  virtual std::optional<std::string> customLanguageTextForKey(const std::string& key,
                                                              const std::string& defaultValue) = 0;
  virtual void setKeyValue(const std::string& key, const std::string& value) = 0;
  virtual std::optional<std::string> getKeyValue(const std::string& key) = 0;
  virtual bool store(const std::string& name, const std::string& fileContent) = 0;
  virtual std::optional<std::string> retrieve(const std::string& name) = 0;
  virtual std::optional<std::string> getToken(const std::string& text) = 0;
  virtual void setParameters(const std::string& parameters) = 0;
  // Rebuilds the settings, their configuration fetched off the main thread; `done` runs on
  // the main thread once the new settings are in place.
  virtual void setConfiguration(const std::string& configuration, const std::string& institutionCode,
                                std::function<void()> done) = 0;
  virtual void setCandidateID(const std::string& candidateID) = 0;
  virtual std::optional<std::string> getCandidateID() = 0;
  // Fetches the display messages off the main thread; `done` runs on the main thread once
  // they are in place.
  virtual void getMessages(std::function<void()> done) = 0;
  virtual void logTestComplete(const std::string& text) = 0;
  virtual void setBaseUrl(const std::string& url) = 0;
  virtual int32_t downloadDataFilesAsync(const std::string& files) = 0;
  virtual void verifyDataFileStatusAsync(const std::string& files) = 0;
  virtual int32_t appCheckIfFilesInstalled(const std::string& files, const std::string& language) = 0;
  // The application's backups: their file work runs off the main thread, one call at a time
  // in the order they came, and `done` is called on the main thread once it is over.
  virtual void restoreDataFiles(const std::string& dataFile, const std::string& workingFolder,
                                std::function<void()> done) = 0;
  virtual void backupDataFile(const std::string& dataFile, const std::string& pristinePath,
                              const std::string& workingPath, const std::string& basePath,
                              std::function<void()> done) = 0;
  virtual std::optional<std::string> getPath() = 0;
  virtual std::optional<std::string> defaultPath() = 0;
  virtual std::optional<std::string> queryBrowserPath() = 0;
  virtual int32_t openPath(const std::string& path) = 0;
  virtual bool deleteFile(const std::string& path) = 0;
  // The page's requests run off the main thread; the reply text (nothing when there is
  // none) goes to `answer` on the main thread once the exchange has ended.
  using RequestAnswer = std::function<void(std::optional<std::string> text)>;
  virtual void requestPost(const std::string& url, const std::string& data, RequestAnswer answer) = 0;
  virtual void requestGet(const std::string& url, const std::string& data, RequestAnswer answer) = 0;
  virtual void requestPostWithoutData(const std::string& url, std::function<void()> done) = 0;
  virtual void storageSet(const std::string& key, const std::string& value) = 0;
  virtual std::optional<std::string> storageGetValue(const std::string& key) = 0;
  virtual int64_t storageGetLength() = 0;
  virtual std::optional<std::string> storageGetKey(const std::string& index) = 0;
  virtual void storageRemove(const std::string& key) = 0;
  virtual void storageClear() = 0;
};

// External applications, their listener and WebSocket channel, and the exit script.
class HVPageApplicationServices {
 public:
  // What the launch of an external application left for the exit sequence.
  struct LaunchState {
    std::optional<std::string> processName;           // "Process Name", else "Application Name"
    std::optional<std::string> nameToCheck;           // "Name To Check", else the launch name
    std::optional<std::string> postLaunchScriptPath;  // "PostLaunch Script Path"
    bool preLaunchScriptSucceeded = false;
    bool restoreOnError = false;
  };

  virtual ~HVPageApplicationServices() = default;
  virtual void launchApplication(const std::string& details) = 0;
  virtual void readinessLaunch(const std::string& details, const std::string& appName) = 0;
  virtual void monitorApplication(const std::string& appName) = 0;
  virtual void activateApplication(const std::string& appName) = 0;
  virtual int32_t environmentCheck(const std::string& details, const std::string& appName) = 0;
  virtual void killApplication() = 0;
  virtual bool restoreApplicationPreferences() = 0;
  virtual void minimizeHalvane() = 0;
  virtual void maximizeHalvane() = 0;
  virtual bool isApplicationConnected() = 0;
  virtual void stopWebSocketServer() = 0;
  virtual bool copyAcrobatDocumentsFrom(const std::string& from, const std::string& to, bool override) = 0;
  virtual std::optional<std::string> venlaInit() = 0;
  virtual void setupApplicationWindow(const std::string& details) = 0;
  virtual void sendToAcrobat(const std::string& message) = 0;
  virtual void pathwayNavigation(const std::string& url) = 0;
  virtual bool checkAccessibilityPermission() = 0;
  virtual void openSystemSettings(const std::string& pane) = 0;
  // The listener peer's last heartbeat (a number), null before the first.
  virtual hv::Value getLastAcrobatHeartBeat() = 0;
  virtual void restartApplication() = 0;
  virtual void handleAcrobatNavigation() = 0;
  virtual bool checkIfSupportedApplicationInstalled() = 0;
  virtual void startAcrobatListener(int32_t port) = 0;
  virtual void stopAcrobatListener() = 0;
  // Bridge form: keeps `callback` and answers through it later.
  virtual void monitorProcessWK(const hv::Value& request, HVBridgeResponse callback) = 0;
  // Legacy form: the page's callback function is the last argument.
  virtual void monitorProcessWV(const hv::Value& process, const hv::Value& processName, const hv::Value& exitCode,
                                const hv::Value& callbackMethod) = 0;
  virtual std::optional<std::string> invokeAutomationScript(const std::string& script, const std::string& name) = 0;
  // Ends the run with the code through the page object that asked.
  virtual void exitHalvane(HVServicePage& page, int32_t code) = 0;

  // ---- read by the exit sequence
  virtual LaunchState launchState() = 0;
  virtual bool checkForRunningApplication(const std::string& name) = 0;
  // Runs a script; false with `errorCode` set when it failed.
  virtual bool launchScript(const std::string& path, std::string& errorCode, bool isReadiness) = 0;
  virtual void restoreAcrobatOpenDefaultFolderScript() = 0;
};

// System facts, clipboard and editing, permissions, window visibility and zoom.
class HVPageSystemServices {
 public:
  virtual ~HVPageSystemServices() = default;
  virtual std::optional<std::string> getNetworkType() = 0;
  virtual bool isWireless() = 0;
  virtual std::optional<std::string> getActiveIPAddress() = 0;
  virtual std::optional<std::string> doNetworkDiag() = 0;
  virtual bool isNetworkCache() = 0;
  virtual bool isNetworkPath() = 0;
  // The check's request runs off the main thread; its code goes to `answer` on the main
  // thread once it has ended.
  virtual void checkFirewallUsingURL(const std::string& url, std::function<void(int64_t code)> answer) = 0;
  virtual std::optional<std::string> getPlatform() = 0;
  virtual std::optional<std::string> getDisplayAdapters() = 0;
  virtual std::optional<std::string> getProcessHash(const std::string& process) = 0;
  virtual std::optional<std::string> getProcessCandidateCDHashFull(const std::string& process) = 0;
  virtual bool getMicrophoneAccess() = 0;
  virtual bool getCameraAccess() = 0;
  virtual std::optional<std::string> verifyDevices(const hv::Value& devices) = 0;
  virtual bool isSecure() = 0;
  virtual int32_t numberOfMillisecondsSinceReboot() = 0;
  // The tick count as a number.
  virtual hv::Value getTickCount() = 0;
  virtual void paste() = 0;
  virtual void cut() = 0;
  virtual void copy() = 0;
  virtual void undo() = 0;
  virtual void redo() = 0;
  virtual int64_t clearPasteBoard() = 0;
  virtual std::optional<std::string> readClipBoard() = 0;
  virtual void setClipboard(const std::string& text) = 0;
  virtual void hide() = 0;
  virtual void show() = 0;
  virtual std::optional<std::string> getZoomLevel() = 0;
  virtual void setZoomLevel(const std::string& level) = 0;
  virtual bool enableSpeechRecognition() = 0;
  // The device and program facts (services/HVPageDeviceFacts.h).
  virtual std::string getOSVersion() = 0;
  virtual std::optional<std::string> getModel() = 0;
  virtual std::optional<std::string> getSerial() = 0;
  virtual std::string getSystemMemory() = 0;
  virtual std::optional<std::string> getProcessor() = 0;
  virtual std::string getProcessorSpeed() = 0;
  virtual std::string getMACAddress() = 0;
  virtual std::optional<std::string> getActiveMACAddress() = 0;
  virtual std::optional<std::string> getNetworkName() = 0;
  virtual std::string getNetworkUser() = 0;
  virtual std::optional<std::string> getUUID() = 0;
  virtual std::optional<std::string> getMachineID() = 0;
  virtual std::optional<std::string> getFingerprint() = 0;
  virtual std::string getHalvaneType() = 0;
  virtual std::string getHalvaneVersion() = 0;
  // The process list as XML (services/HVPageProcessList.h).
  virtual std::string getProcessesAsXML() = 0;
};

// Audio playback and recording, printing and speech.
class HVPageMediaServices {
 public:
  virtual ~HVPageMediaServices() = default;
  virtual int64_t playAudio(const std::string& url) = 0;
  virtual int64_t queryVolume() = 0;
  virtual int64_t queryAudioLength() = 0;
  virtual int64_t queryAudioProgress() = 0;
  virtual int64_t stopPlayingAudio() = 0;
  virtual int64_t pausePlayingAudio() = 0;
  virtual int64_t continuePlayingAudio() = 0;
  virtual int64_t startRecordingUsingType(int64_t type, int64_t quality, int64_t defaultVolume, int64_t volume) = 0;
  virtual int64_t stopRecording() = 0;
  virtual int64_t deleteCurrentRecording() = 0;
  virtual int64_t pauseCurrentRecording() = 0;
  virtual int64_t continueCurrentRecording() = 0;
  virtual int64_t playCurrentRecording() = 0;
  virtual int64_t saveRecordingUsingURL(const std::string& url) = 0;
  // Downloads off the main thread; the code goes to `answer` on the main loop once done.
  virtual void replayRecording(const std::string& url, const std::string& cache,
                               std::function<void(int64_t code)> answer) = 0;
  virtual bool isRecordingComplete() = 0;
  virtual double getRecordingDuration() = 0;
  virtual std::optional<std::string> currentRecordingFilename() = 0;
  virtual std::optional<std::string> queryAudioBrowserVersion() = 0;
  virtual std::optional<std::string> queryWaveFormat() = 0;
  virtual std::optional<std::string> getListOfPrinters() = 0;
  virtual void printSilent(const std::string& printer) = 0;
  virtual void printWithPrintPanel(const std::string& printer) = 0;
  virtual void setPageSetupSize(const std::string& size, const std::string& orientation) = 0;
  // Downloads off the main thread; the code goes to `answer` on the main loop once done.
  virtual void downloadPrintPDF(const std::string& file, const std::string& path, const std::string& printer,
                                std::function<void(int32_t code)> answer) = 0;
  virtual void print() = 0;
};

// The lockdown and logging controls that the page drives, the hidden page and zoom watching.
class HVPageControls {
 public:
  virtual ~HVPageControls() = default;
  virtual void disableSecurity() = 0;
  virtual void enableSecurity(int32_t level) = 0;
  virtual void enableSecurityWithoutAAC(int32_t level) = 0;
  virtual void disableAccessibility() = 0;
  virtual void disableRefresh() = 0;
  virtual void enableRefresh() = 0;
  virtual void configureAlternateURL(const std::string& url) = 0;
  virtual void configureBlacklist(const std::string& list) = 0;
  virtual void configureDomainWhitelist(const std::string& list) = 0;
  virtual void configureLogPath(const std::string& path) = 0;
  virtual void configureWhitelist(const std::string& list) = 0;
  virtual void configureExitIfApplicationNotPaused(bool on) = 0;
  virtual void configureExitIfBlacklistNotPaused(bool on) = 0;
  virtual void configureExitIfCtrlAltDel(bool on) = 0;
  virtual void configureLogging(bool on) = 0;
  virtual void configureAllowTaskSwitching(bool on) = 0;
  virtual void configureAllowVirtualMachine(bool on) = 0;
  virtual void configureSecurityWhitelist(const std::string& whitelist, const std::string& blacklist, int32_t vmBlocked,
                                          int32_t appSwitching) = 0;
  virtual void configureViolationURL(const std::string& url, int32_t types) = 0;
  virtual void clearLog() = 0;
  virtual std::optional<std::string> logFileContents() = 0;
  virtual void logMessage(const std::string& message) = 0;
  virtual bool isApplicationRunning() = 0;
  virtual bool isBlacklistProcessRunning() = 0;
  virtual bool isRemoteDesktopEnabled() = 0;
  virtual bool isVirtualMachine() = 0;
  virtual void closeSecondaryWindows() = 0;
  virtual void startHiddenURL(const std::string& url) = 0;
  virtual void addZoomCallBack(HVBridgeResponse callback) = 0;
};

// The families one page object calls. Each object starts with the installed set.
struct HVPageServices {
  std::shared_ptr<HVPageDataServices> data;
  std::shared_ptr<HVPageApplicationServices> applications;
  std::shared_ptr<HVPageSystemServices> system;
  std::shared_ptr<HVPageMediaServices> media;
  std::shared_ptr<HVPageControls> controls;

  // The set new page objects take. A family app/ did not wire ends the program: a page name
  // must never answer from a default.
  static HVPageServices installed();
  static void install(HVPageServices services);
};

// The watchers and facts that the page's callback registrations start.
class HVPageEventSources {
 public:
  virtual ~HVPageEventSources() = default;
  // Starts the microphone, keyboard-and-mouse, input-device and hot-key watchers, in order.
  virtual void startErrorWatchers() = 0;
  // Starts network watching; answers the current network payload when there is one.
  virtual std::optional<hv::Value> startRegisterNetworkCallBack() = 0;
  // Starts battery notifications; answers the current power payload when there is one.
  virtual std::optional<hv::Value> registerBatteryNotifications() = 0;

  // The process-wide sources; unwired, they end the program as installed() does.
  static std::shared_ptr<HVPageEventSources> shared();
  static void setShared(std::shared_ptr<HVPageEventSources> sources);
};
