// The security set-up before the lockdown (pre-flight script, cookie policy, monitor
// launch agent, identity file, process manager, snapshot and cache managers, plug-in), the
// scripts run at shut-down, extended attributes, the restore-file path and hard-reboot rule.
//
// Only what the rest of the delegate calls is declared here; HVSecuritySetup.cpp is still
// a stand-in that records the calls and answers from the file system where that is trivial.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

  const std::vector<std::string>& calls() const { return calls_; }

 protected:
  HVAppDelegate& delegate_;
  std::vector<std::string> calls_;
};
