// The external application a test page starts beside the browser: its entry in
// "Application.plist", the install and version check, the pre-launch script, the launch
// through the workspace, the watch for its end and the restore file's entry that lets the
// monitor undo the pre-launch script after a crash.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "hv/desktop_services.h"
#include "hv/run_loop.h"
#include "hv/value.h"
#include "services/HVApplicationControl.h"
#include "services/HVLaunchScripts.h"
#include "services/HVPageServices.h"
#include "services/HVProcessWatchServices.h"

// The whole application family: the external application here, the process watch and the
// exit call from its base.
class HVPageSession;

class HVExternalApplication : public HVProcessWatchServices {
 public:
  // The launch configuration read from the application's entry.
  struct Configuration {
    bool requiresWSS = false;
    std::string applicationPath;
    std::string postLaunchScriptPath;
    std::string preLaunchScriptPath;
    std::string versionScript;
    std::string requiredVersion;
    std::string applicationVersion;
    std::string applicationName;
    std::string processName;
    bool restoreOnError = false;
    bool restartApplication = false;
    std::string nameToCheck;
  };

  // Ends the test with a code (the page object's exit sequence by default).
  using EndTest = std::function<void(int32_t code)>;
  // The test's page session: the data folder the scripts come from, the documents the
  // launch prepares (and, in HVApplicationChannels, the channels).
  explicit HVExternalApplication(HVPageSession& session, EndTest endTest = {});
  ~HVExternalApplication() override;

  void launchApplication(const std::string& name) override;
  LaunchState launchState() override;
  bool checkForRunningApplication(const std::string& name) override;
  bool launchScript(const std::string& path, std::string& errorCode, bool isReadiness) override;
  // 0 the environment script succeeded, 1 it failed or is missing, 2 the application runs.
  int32_t environmentCheck(const std::string& scriptPath, const std::string& appName) override;
  // Starts the application of an entry once, for a readiness trial; not awaited.
  void readinessLaunch(const std::string& plistPath, const std::string& appName) override;
  void activateApplication(const std::string& name) override { control_.activateApplication(name); }
  void monitorApplication(const std::string& name) override { control_.monitorApplication(name); }
  // The document application's last folder, pointed at the working folder by its launch.
  void restoreAcrobatOpenDefaultFolderScript() override;
  HVApplicationControl& control() { return control_; }

  // The prerequisites come from the data-file download's destination.
  std::string getPrerequisitesPristinePath() const;
  static std::string getPrerequisitesLocalPath();
  static std::string getEnvironmentCheckPath();
  // The folder of "Application.plist" and the scripts, with its trailing separator.
  static std::string applicationConfigurationFolder(const std::string& name);
  // Reads the entry; wrong-typed keys read as absent.
  static Configuration configurationFromEntry(const hv::Value& entry, const std::string& pageName);
  // NO when the application is missing or older than `requiredVersion` (numeric order).
  static bool checkIfApplicationInstalled(const std::string& path, const std::string& versionScript,
                                          const std::string& requiredVersion, bool& available,
                                          std::string& installedVersion);
  // Version texts compared by their digit runs as numbers: < 0, 0, > 0.
  static int compareNumerically(const std::string& a, const std::string& b);
  // The names the permitted list gains for one name: itself, after its first 16
  // characters when it is longer.
  static std::vector<std::string> permittedNames(const std::string& name);

  const Configuration& configuration() const { return configuration_; }
  int launchedPid() const { return launchedPid_; }
  // Checks once whether the launched application ended (the watch's timer calls it).
  void checkTermination();
  void setApplicationRestart(bool restart) { isApplicationRestart_ = restart; }

 protected:
  HVPageSession& session_;
  // Steps the command channel adds around a launch: before the application starts (the
  // pre-launch script went well), once it runs, and when it ends (true: handed over, the
  // test goes on).
  virtual void willLaunch() {}
  virtual void didLaunch(const hv::RunningApplication& app) {}
  virtual bool handOverAtTermination() { return false; }
  // Watches a running application for its end (the launch does this).
  void watchTermination(int pid);
  // Launches the application at `path` through the workspace; its record, as the workspace lists it.
  static hv::Result<hv::RunningApplication> launch(const std::string& path, const std::vector<std::string>& arguments,
                                                   const std::string& name);

 private:
  HVScriptContext scriptContext() const;
  void endTest(int32_t code);
  bool copyPrerequisites();
  // Replaces `destination` by a copy of `source`; false (logged) when the copy failed.
  static bool copyFolder(const std::string& source, const std::string& destination);
  bool checkAndHandleRunningApplication();
  void updatePermittedApplicationsList(const std::string& name);
  void showNotInstalled(bool available, const std::string& installedVersion);
  bool executePreLaunchScript();
  void launchAndMonitorApplication();
  void setACAKeysToPlist(const std::string& postLaunchScriptPath);

  EndTest endTest_;
  Configuration configuration_;
  std::string configurationFolder_;
  std::string appNameInLaunchApplication_;
  std::string launchFilePath_;
  bool preLaunchSucceeded_ = false;
  bool preLaunchScriptFailed_ = false;
  bool isApplicationRestart_ = false;
  std::atomic<int> launchedPid_{0};
  std::shared_ptr<hv::Timer> terminationWatch_;
  HVApplicationControl control_;
};
