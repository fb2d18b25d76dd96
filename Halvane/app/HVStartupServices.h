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
  void queryAndUpdateSafariVersion();
  std::string getSafariVersionUsingPlistBuddy();
  void getSafariVersionUsingMDQuery();
  void updateSafariVersionFromResults(const std::vector<hv::Value>& results);
  void updateWebKitVersion();

 private:
  HVAppDelegate& delegate_;
};
