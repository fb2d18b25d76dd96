// Small services the start-up calls: the browser plug-in installation and the Safari and
// WebKit version queries that feed the settings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hv/value.h"

class HVAppDelegate;

class HVStartupServices {
 public:
  explicit HVStartupServices(HVAppDelegate& delegate);

  void checkAndInstallPlugin();
  // The versions come from the desktop layer and the settings alone (no delegate needed).
  static void queryAndUpdateSafariVersion();
  static std::string getSafariVersionUsingPlistBuddy();
  static void getSafariVersionUsingMDQuery();
  static void updateSafariVersionFromResults(const std::vector<hv::Value>& results);
  static void updateWebKitVersion();

 private:
  HVAppDelegate& delegate_;
};
