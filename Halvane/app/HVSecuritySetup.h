// The security set-up before the lockdown (pre-flight script, cookie policy, monitor
// launch agent, identity file, process manager, snapshot and cache managers, plug-in), the
// scripts run at shut-down, extended attributes, the restore-file path and hard-reboot rule.
//
// Scripts are bundle resources run through the command runner's "osascript" with the
// script's path as one argument; their printed result is the script's result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class HVAppDelegate;

class HVSecuritySetup {
 public:
  explicit HVSecuritySetup(HVAppDelegate& delegate);
  virtual ~HVSecuritySetup() = default;

  virtual void performSecuritySetup();

  // Shut-down scripts.
  virtual void runPostflightApplescriptIfNeeded();
  virtual void runLogoutScriptAndForceLogout(bool force);
  virtual void relaunchFinder();

  // Extended attributes of the running bundle as UTF-8 text (nullopt when absent).
  virtual std::optional<std::string> getQuarantine();
  virtual std::optional<std::string> getHalvaneAttributes();
  // The attribute's bytes when they could be read (at most 32768), else nullopt.
  virtual std::optional<std::vector<uint8_t>> getDataValueForName(const std::string& name, const std::string& path);

  // Restore file: path, existence, and whether it was written before the last boot.
  virtual void creatingRestoreFilePath();
  virtual bool checkRestoreFileExists();
  virtual bool checkHardRebootStatusWithRestoreFile();

  // ---- start-up pieces
  // Runs the pre-flight script; answers false when the script ended the program.
  bool runPreflightApplescriptIfNeeded();
  // Installs and loads the monitor's launch agent and writes the identity file; answers
  // whether the monitor is in place (its copy there, its agent written and loaded, and the
  // monitor it started watching this very process).
  bool callCrashRecoveryMonitorApp();
  // Waits for the monitor's word that it watches this process; false when the monitor
  // ended without it (another one was still at work) or did not give it in kMonitorWatchWait.
  bool waitForMonitorToWatch();
  // "~/Library/Application Support/ORN/com.quorvel.HVMonitor.plist" (its folder created).
  std::string isPListPathOfHVMonitorExist();
  bool SetFullAccessOnAgentPListFile(const std::string& monitorAppPath, const std::string& agentPlistPath);
  // Answers whether the agent loaded.
  bool LoadHVAgent(const std::string& agentPlistPath);
  void isHalvanePlistExist();
  void halvanePlist(const std::string& path);

  static constexpr const char* kAgentLabel = "com.quorvel.HVMonitor";
  // Seconds of real time the monitor has to say that it watches (a hang guard: a monitor that
  // ends without a word is seen at once).
  static constexpr double kMonitorWatchWait = 60;
  // The wait in force from now on, for every start (tests give a monitor their own bound).
  static void setMonitorWatchWait(double seconds);
  // Clock seconds of each turn of the loop between two looks at the monitor.
  static constexpr double kMonitorWatchSlice = 0.05;
  static std::string ornFolder();

  // When the machine last started, seconds since 1970 (nullopt: unknown). Replaceable for
  // tests; the standard one (an empty provider) asks the host.
  using BootTimeProvider = std::function<std::optional<double>()>;
  void setBootTimeProvider(BootTimeProvider provider) { bootTimeProvider_ = std::move(provider); }

 protected:
  HVAppDelegate& delegate_;
  BootTimeProvider bootTimeProvider_;
};
