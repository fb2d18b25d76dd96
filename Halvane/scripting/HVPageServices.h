// The services behind the page-visible names, by family. Each family is an interface that
// its own developers implement; until then every method records its call (name and
// converted arguments) in HVPageServiceRecorder and answers what a test scripted there.
// A page call reaches the same method with the same arguments on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hv/value.h"

class HVJavaScriptAccessible;

// Answers a bridge call; kept by the callback kinds and called once per later event.
using HVBridgeResponse = std::function<void(const hv::Value& answer)>;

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
  void setAnswer(const std::string& method, hv::Value answer);
  std::vector<Call> calls() const;
  // The calls of one method, oldest first.
  std::vector<hv::Array> callsOf(const std::string& method) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, hv::Value>> answers_;
};

// Data files, page storage, identity and display texts.
class HVPageDataServices {
 public:
  virtual ~HVPageDataServices() = default;
  virtual void setGUID(const std::string& guid);
  virtual std::optional<std::string> getGUID();
  virtual void setInstitutionId(const std::string& institutionId);
  virtual void setInstitution(const std::string& institution);
  virtual void setProgram(const std::string& program);
  virtual void setProgramId(const std::string& programId);
  virtual std::optional<std::string> getProgramID();
  virtual void setLanguage(const std::string& language);
  virtual std::optional<std::string> getLanguageCode();
  virtual void setLanguageTextKey(const std::string& key, const std::string& text);
  virtual std::optional<std::string> customLanguageTextForKey(const std::string& key, const std::string& defaultValue);
  virtual void setKeyValue(const std::string& key, const std::string& value);
  virtual std::optional<std::string> getKeyValue(const std::string& key);
  virtual bool store(const std::string& name, const std::string& fileContent);
  virtual std::optional<std::string> retrieve(const std::string& name);
  virtual std::optional<std::string> getToken(const std::string& text);
  virtual void setParameters(const std::string& parameters);
  virtual void setConfiguration(const std::string& configuration, const std::string& institutionCode);
  virtual void setCandidateID(const std::string& candidateID);
  virtual std::optional<std::string> getCandidateID();
  virtual void getMessages();
  virtual void logTestComplete(const std::string& text);
  virtual void setBaseUrl(const std::string& url);
  virtual int32_t downloadDataFilesAsync(const std::string& files);
  virtual void verifyDataFileStatusAsync(const std::string& files);
  virtual int32_t appCheckIfFilesInstalled(const std::string& files, const std::string& language);
  virtual void restoreDataFiles(const std::string& pristinePath, const std::string& workingPath);
  virtual void backupDataFile(const std::string& file, const std::string& pristinePath, const std::string& workingPath,
                              const std::string& basePath);
  virtual std::optional<std::string> getPath();
  virtual std::optional<std::string> defaultPath();
  virtual std::optional<std::string> queryBrowserPath();
  virtual int32_t openPath(const std::string& path);
  virtual bool deleteFile(const std::string& path);
  virtual std::optional<std::string> requestPost(const std::string& url, const std::string& data);
  virtual std::optional<std::string> requestGet(const std::string& url, const std::string& data);
  virtual std::optional<std::string> requestPostWithoutData(const std::string& url);
  virtual void storageSet(const std::string& key, const std::string& value);
  virtual std::optional<std::string> storageGetValue(const std::string& key);
  virtual int64_t storageGetLength();
  virtual std::optional<std::string> storageGetKey(const std::string& index);
  virtual void storageRemove(const std::string& key);
  virtual void storageClear();
};

// External applications, their listener and WebSocket channel, and the exit script.
class HVPageApplicationServices {
 public:
  // What the launch of an external application left for the exit sequence.
  struct LaunchState {
    std::optional<std::string> processName;          // "Process Name", else "Application Name"
    std::optional<std::string> nameToCheck;          // "Name To Check", else the launch name
    std::optional<std::string> postLaunchScriptPath;  // "PostLaunch Script Path"
    bool preLaunchScriptSucceeded = false;
    bool restoreOnError = false;
  };

  virtual ~HVPageApplicationServices() = default;
  virtual void launchApplication(const std::string& details);
  virtual void readinessLaunch(const std::string& details, const std::string& appName);
  virtual void monitorApplication(const std::string& appName);
  virtual void activateApplication(const std::string& appName);
  virtual int32_t environmentCheck(const std::string& details, const std::string& appName);
  virtual void killApplication();
  virtual bool restoreApplicationPreferences();
  virtual void minimizeHalvane();
  virtual void maximizeHalvane();
  virtual bool isApplicationConnected();
  virtual void stopWebSocketServer();
  virtual bool copyAcrobatDocumentsFrom(const std::string& from, const std::string& to, bool override);
  virtual std::optional<std::string> venlaInit();
  virtual void setupApplicationWindow(const std::string& details);
  virtual void sendToAcrobat(const std::string& message);
  virtual void pathwayNavigation(const std::string& url);
  virtual bool checkAccessibilityPermission();
  virtual void openSystemSettings(const std::string& pane);
  // The listener peer's last heartbeat (a number), null before the first.
  virtual hv::Value getLastAcrobatHeartBeat();
  virtual void restartApplication();
  virtual void handleAcrobatNavigation();
  virtual bool checkIfSupportedApplicationInstalled();
  virtual void startAcrobatListener(int32_t port);
  virtual void stopAcrobatListener();
  // Bridge form: keeps `callback` and answers through it later.
  virtual void monitorProcessWK(const hv::Value& request, HVBridgeResponse callback);
  // Legacy form: the page's callback function is the last argument.
  virtual void monitorProcessWV(const hv::Value& process, const hv::Value& processName, const hv::Value& exitCode,
                                const hv::Value& callbackMethod);
  virtual std::optional<std::string> invokeAutomationScript(const std::string& script, const std::string& name);
  // Ends the run with the code through the page object that asked.
  virtual void exitHalvane(HVJavaScriptAccessible& page, int32_t code);

  // ---- read by the exit sequence
  virtual LaunchState launchState();
  virtual bool checkForRunningApplication(const std::string& name);
  // Runs a script; false with `errorCode` set when it failed.
  virtual bool launchScript(const std::string& path, std::string& errorCode, bool isReadiness);
  virtual void restoreAcrobatOpenDefaultFolderScript();
};

// System facts, clipboard and editing, permissions, window visibility and zoom.
class HVPageSystemServices {
 public:
  virtual ~HVPageSystemServices() = default;
  virtual std::optional<std::string> getNetworkType();
  virtual bool isWireless();
  virtual std::optional<std::string> getActiveIPAddress();
  virtual std::optional<std::string> doNetworkDiag();
  virtual bool isNetworkCache();
  virtual bool isNetworkPath();
  virtual int64_t checkFirewallUsingURL(const std::string& url);
  virtual std::optional<std::string> getPlatform();
  virtual std::optional<std::string> getDisplayAdapters();
  virtual std::optional<std::string> getProcessHash(const std::string& process);
  virtual std::optional<std::string> getProcessCandidateCDHashFull(const std::string& process);
  virtual bool getMicrophoneAccess();
  virtual bool getCameraAccess();
  virtual std::optional<std::string> verifyDevices(const hv::Value& devices);
  virtual bool isSecure();
  virtual int32_t numberOfMillisecondsSinceReboot();
  // The tick count as a number.
  virtual hv::Value getTickCount();
  virtual void paste();
  virtual void cut();
  virtual void copy();
  virtual void undo();
  virtual void redo();
  virtual int64_t clearPasteBoard();
  virtual std::optional<std::string> readClipBoard();
  virtual void setClipboard(const std::string& text);
  virtual void hide();
  virtual void show();
  virtual std::optional<std::string> getZoomLevel();
  virtual void setZoomLevel(const std::string& level);
  virtual bool enableSpeechRecognition();
};

// Audio playback and recording, printing and speech.
class HVPageMediaServices {
 public:
  virtual ~HVPageMediaServices() = default;
  virtual int64_t playAudio(const std::string& url);
  virtual int64_t queryVolume();
  virtual int64_t queryAudioLength();
  virtual int64_t queryAudioProgress();
  virtual int64_t stopPlayingAudio();
  virtual int64_t pausePlayingAudio();
  virtual int64_t continuePlayingAudio();
  virtual int64_t startRecordingUsingType(int64_t type, int64_t quality, int64_t defaultVolume, int64_t volume);
  virtual int64_t stopRecording();
  virtual int64_t deleteCurrentRecording();
  virtual int64_t pauseCurrentRecording();
  virtual int64_t continueCurrentRecording();
  virtual int64_t playCurrentRecording();
  virtual int64_t saveRecordingUsingURL(const std::string& url);
  virtual int64_t replayRecording(const std::string& url, const std::string& cache);
  virtual bool isRecordingComplete();
  virtual double getRecordingDuration();
  virtual std::optional<std::string> currentRecordingFilename();
  virtual std::optional<std::string> queryAudioBrowserVersion();
  virtual std::optional<std::string> queryWaveFormat();
  virtual std::optional<std::string> getListOfPrinters();
  virtual void printSilent(const std::string& printer);
  virtual void printWithPrintPanel(const std::string& printer);
  virtual void setPageSetupSize(const std::string& size, const std::string& orientation);
  virtual int32_t downloadPrintPDF(const std::string& file, const std::string& path, const std::string& printer);
  virtual void print();
};

// The lockdown and logging controls that the page drives, the hidden page and zoom watching.
class HVPageControls {
 public:
  virtual ~HVPageControls() = default;
  virtual void disableSecurity();
  virtual void enableSecurity(int32_t level);
  virtual void enableSecurityWithoutAAC(int32_t level);
  virtual void disableAccessibility();
  virtual void disableRefresh();
  virtual void enableRefresh();
  virtual void configureAlternateURL(const std::string& url);
  virtual void configureBlacklist(const std::string& list);
  virtual void configureDomainWhitelist(const std::string& list);
  virtual void configureLogPath(const std::string& path);
  virtual void configureWhitelist(const std::string& list);
  virtual void configureExitIfApplicationNotPaused(bool on);
  virtual void configureExitIfBlacklistNotPaused(bool on);
  virtual void configureExitIfCtrlAltDel(bool on);
  virtual void configureLogging(bool on);
  virtual void configureAllowTaskSwitching(bool on);
  virtual void configureAllowVirtualMachine(bool on);
  virtual void configureSecurityWhitelist(const std::string& whitelist, const std::string& blacklist, int32_t vmBlocked,
                                          int32_t appSwitching);
  virtual void configureViolationURL(const std::string& url, int32_t types);
  virtual void clearLog();
  virtual std::optional<std::string> logFileContents();
  virtual void logMessage(const std::string& message);
  virtual bool isApplicationRunning();
  virtual bool isBlacklistProcessRunning();
  virtual bool isRemoteDesktopEnabled();
  virtual bool isVirtualMachine();
  virtual void closeSecondaryWindows();
  virtual void startHiddenURL(const std::string& url);
  virtual void addZoomCallBack(HVBridgeResponse callback);
};

// The families one page object calls. Each object starts with the installed set.
struct HVPageServices {
  std::shared_ptr<HVPageDataServices> data;
  std::shared_ptr<HVPageApplicationServices> applications;
  std::shared_ptr<HVPageSystemServices> system;
  std::shared_ptr<HVPageMediaServices> media;
  std::shared_ptr<HVPageControls> controls;

  // The set new page objects take; families left null fall back to the recording ones.
  static HVPageServices installed();
  static void install(HVPageServices services);
};

// The watchers and facts that the page's callback registrations start.
class HVPageEventSources {
 public:
  virtual ~HVPageEventSources() = default;
  // Starts the microphone, keyboard-and-mouse, input-device and hot-key watchers, in order.
  virtual void startErrorWatchers();
  // Starts network watching; answers the current network payload when there is one.
  virtual std::optional<hv::Value> startRegisterNetworkCallBack();
  // Starts battery notifications; answers the current power payload when there is one.
  virtual std::optional<hv::Value> registerBatteryNotifications();

  // The process-wide sources (recording ones until the watchers are installed).
  static std::shared_ptr<HVPageEventSources> shared();
  static void setShared(std::shared_ptr<HVPageEventSources> sources);
};
