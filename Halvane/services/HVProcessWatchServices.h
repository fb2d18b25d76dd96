// The page's watch on a local process it relies on: while the process runs nothing
// happens; once it is gone the watch ends the test (codes "1" and "2"), calls the page back
// (code "3") or just stops. Each watch owns its timer, so several watches run side by side
// and each stops only itself. Also the page's own exit call and its automation script.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/HVPageServices.h"

namespace hv {
class Timer;
}

class HVProcessWatchServices : public HVPageApplicationServices {
 public:
  ~HVProcessWatchServices() override;
  void monitorProcessWK(const hv::Value& request, HVBridgeResponse callback) override;
  void monitorProcessWV(const hv::Value& process, const hv::Value& processName, const hv::Value& exitCode,
                        const hv::Value& callbackMethod) override;
  // Ends the run with the code through the page object that asked (the legacy engine has no
  // shared one).
  void exitHalvane(HVServicePage& page, int32_t code) override;
  // Hands the script to the local automation program (HVAutomationScripts); answers nothing.
  std::optional<std::string> invokeAutomationScript(const std::string& script, const std::string& name) override;

  // The settings' check interval, kept within 1 to 999 seconds.
  static double checkInterval();
  // Whether a process with that identifier (decimal text) runs under that name.
  static bool checkForRunningProcess(const std::string& processID, const std::string& processName);
  // Whether the last watch that acted found its process gone while the test had to end.
  bool isHalvaneExited() const;
  size_t watchCount() const;

 private:
  struct Watch {
    std::string processID, processName, actionCode;
    bool legacy = false;
    hv::Value request;             // the bridge request, answered for code "3"
    HVBridgeResponse respond;      // the bridge callback
    std::string callbackFunction;  // the legacy page function
    std::shared_ptr<hv::Timer> timer;
    // The last finished check, written by the background check and read by the tick.
    std::atomic<bool> running{false};
    std::atomic<bool> checkDone{false};
  };
  void start(std::shared_ptr<Watch> watch);
  void tick(const std::shared_ptr<Watch>& watch);
  void act(const Watch& watch);
  void endTest(const Watch& watch, bool showMessage);
  void errorPost(const std::string& processName);

  // The background checks under way: none outlives this object (a check reads the process
  // list and the settings, which are gone once the run or a test has ended).
  struct Checks {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
    bool closed = false;
  };
  static constexpr double kCheckWaitLimitSeconds = 30;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Watch>> watches_;
  std::shared_ptr<Checks> checks_ = std::make_shared<Checks>();
  bool isHalvaneExited_ = false;
};
