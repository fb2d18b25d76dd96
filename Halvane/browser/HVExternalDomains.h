// Addresses the settings send to the user's default browser instead of the test window,
// and how the window launches an application or opens an address in one. The desktop
// side is a seam: the standard one knows no default browser (nothing leaves the test).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/url.h"

class HVApplicationLauncher {
 public:
  virtual ~HVApplicationLauncher() = default;
  // The bundle identifier of the default application for a URL scheme, nullopt for none.
  virtual std::optional<std::string> defaultApplicationForScheme(const std::string& scheme) = 0;
  // Launches the application asynchronously; the completion gets whether it launched.
  virtual void launchApplication(const std::string& bundleID, std::function<void(bool)> completion) = 0;
  // The application's location, nullopt when no application has that identifier.
  virtual std::optional<std::string> applicationLocation(const std::string& bundleID) = 0;
  // Opens the URL with the application at that location; the completion gets the error
  // text, nullopt on success.
  virtual void openURL(const hv::Url& url, const std::string& applicationLocation,
                       std::function<void(std::optional<std::string>)> completion) = 0;

  static std::shared_ptr<HVApplicationLauncher> shared();
  // nullptr restores the standard launcher.
  static void setShared(std::shared_ptr<HVApplicationLauncher> launcher);
};

// The patterns of the settings' "domainsToOpenExternally": "*" as it is, else the host of
// each entry read as a URL (entries that are no URL with a host are dropped).
std::vector<std::string> hvExternalDomainPatterns();
// The first pattern matching the host: "*" any host, a pattern with "*" as a glob on the
// whole host (only "*" special, any letter case), else the exact host.
bool hvHostMatchesExternalPatterns(const std::string& lowerHost, const std::vector<std::string>& patterns);

// Opens the address in the default browser unless that browser is black-listed or hidden.
void hvOpenURLExternally(const hv::Url& url);
void hvLaunchApplicationWithBundleID(const std::string& bundleID, std::function<void(bool)> completion);
// Only http and https addresses are opened; every outcome goes to the system log.
void hvOpenURLInApplicationWithBundleID(const std::optional<hv::Url>& url, const std::string& bundleID);
