/*
 * Installs the browser plug-in shipped in the bundle and records the Safari and WebKit versions in
 * the shared settings. The Safari version comes first from the desktop layer's browser facts. Only
 * when that is empty is a single metadata result built for the system Safari.app and matched by
 * its path. The WebKit version is then read from the system framework's bundle, falling back to
 * the desktop layer's engine version. The version steps are static and touch only the settings
 * singleton.
 */
#include "app/HVStartupServices.h"

#include "app/HVAppDelegate.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/desktop_services.h"
#include "hv/files.h"
#include "hv/host_info.h"
#include "hv/paths.h"
#include "hv/strings.h"

namespace {

std::string safariBundlePath() { return hv::Paths::join(hv::Paths::systemApplications(), "Safari.app"); }

}  // namespace

HVStartupServices::HVStartupServices(HVAppDelegate& delegate) : delegate_(delegate) {}

void HVStartupServices::checkAndInstallPlugin() {
  const std::string library = hv::Paths::library();
  if (!hv::files::isDirectory(library)) return;
  const std::string plugInsFolder = hv::Paths::join(library, "Internet Plug-Ins");
  const std::string installed = hv::Paths::join(plugInsFolder, "Halvane.plugin");
  const std::string shipped = hv::Paths::join(hv::Bundle::main().contentsPath(), "PlugIns/Halvane.plugin");
  // An installed plug-in, checked without following links, is never overwritten. A missing shipped
  // copy or a missing plug-ins folder also ends the step without a log line.
  if (hv::files::existsNoFollow(installed) || !hv::files::exists(shipped) || !hv::files::isDirectory(plugInsFolder))
    return;
  if (hv::Status copied = hv::files::copy(shipped, installed); copied)
    HVLOG_INFO("Plugin Installed");
  else
    HVLOG_INFO("Error installing plugin: {}", copied.error().description);
}

void HVStartupServices::queryAndUpdateSafariVersion() {
  std::string version = getSafariVersionUsingPlistBuddy();
  // An empty or all-blank answer from the desktop layer sends the query to the bundle metadata
  // instead.
  if (!version.empty()) {
    HVLOG_INFO("SafariVersion using PlistBuddy {}", version);
    HVSettings::settings().setSafariVersion(version);
  } else {
    getSafariVersionUsingMDQuery();
  }
  updateWebKitVersion();
}

std::string HVStartupServices::getSafariVersionUsingPlistBuddy() {
  // No plist tool here: the desktop layer knows its browser (the simulated desktop's, or
  // the real engine's own).
  return hv::trimmed(hv::BrowserFacts::shared().browserVersion());
}

void HVStartupServices::getSafariVersionUsingMDQuery() {
  // The metadata search is limited to the applications folder, where the browser lives.
  std::vector<hv::Value> results;
  hv::Bundle safari(safariBundlePath());
  hv::Dictionary item;
  if (auto name = safari.displayName()) item.set("name", hv::Value(*name));
  // The path, which is the key the result is matched on, is only set when the bundle directory
  // exists. Without it the version found below is never used.
  if (hv::files::isDirectory(safari.bundlePath())) {
    item.set("path", hv::Value(safari.bundlePath()));
    item.set("type", hv::Value("com.apple.application-bundle"));
  }
  if (auto version = safari.shortVersionString()) item.set("version", hv::Value(*version));
  // When the bundle gives none of the fields, the list stays empty and the settings are left
  // unchanged.
  if (!item.empty()) results.emplace_back(std::move(item));
  updateSafariVersionFromResults(results);
}

void HVStartupServices::updateSafariVersionFromResults(const std::vector<hv::Value>& results) {
  std::optional<std::string> version;
  const std::string wanted = safariBundlePath();
  for (const hv::Value& result : results) {
    const hv::Dictionary* dict = result.asDictionary();
    if (!dict || dict->get("path").stringValue() != wanted) continue;
    // A later result with the same path overrides an earlier one.
    version = dict->get("version").stringValue();
  }
  if (version) HVSettings::settings().setSafariVersion(*version);
}

void HVStartupServices::updateWebKitVersion() {
  hv::Bundle webKit(hv::Paths::system("/System/Library/Frameworks/WebKit.framework"));
  std::optional<std::string> version = webKit.version();
  // Only the minor field of the OS version decides how many leading characters are cut. For
  // example, "10605.1" with a cut of 2 becomes "605.1".
  const size_t drop = hv::HostInfo::shared().operatingSystemVersion().minor < 10 ? 1 : 2;
  // The length check keeps the cut value non-empty, so a version of one or two characters falls
  // through to the engine's version.
  if (version && version->size() > drop) {
    HVSettings::settings().setWebKitVersion(version->substr(drop));
    return;
  }
  // Without the framework's bundle, the engine's version as the desktop layer gives it.
  const std::string engine = hv::trimmed(hv::BrowserFacts::shared().webEngineVersion());
  if (!engine.empty()) HVSettings::settings().setWebKitVersion(engine);
}
