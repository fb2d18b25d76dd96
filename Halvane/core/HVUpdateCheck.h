// The update check against the provider's feed and the hand-off to the updater.
//
// Only what the rest of the delegate calls is declared here; HVUpdateCheck.cpp is still a
// stand-in that records the call and finds no update.
#pragma once

#include <string>
#include <vector>

class HVAppDelegate;

class HVUpdateCheck {
 public:
  explicit HVUpdateCheck(HVAppDelegate& delegate);
  virtual ~HVUpdateCheck() = default;

  // The whole check; on hand-off the application terminates with exit code 14.
  virtual void performUpdateChecks();

  const std::vector<std::string>& calls() const { return calls_; }

 protected:
  HVAppDelegate& delegate_;
  std::vector<std::string> calls_;
};
