#include "app/HVStartupServices.h"

#include <fmt/format.h>

#include "app/HVAppDelegate.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/bundle.h"
#include "hv/command_runner.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/host_info.h"
#include "hv/strings.h"
#include "hv/system_log.h"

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
  if (hv::files::existsNoFollow(installed) || !hv::files::exists(shipped) || !hv::files::isDirectory(plugInsFolder))
    return;
  if (hv::Status copied = hv::files::copy(shipped, installed); copied)
    HVLOG_INFO("Plugin Installed");
  else
    HVLOG_INFO("Error installing plugin: {}", copied.error().description);
}

void HVStartupServices::queryAndUpdateSafariVersion() {
  std::string version = getSafariVersionUsingPlistBuddy();
  if (!version.empty()) {
    HVLOG_INFO("SafariVersion using PlistBuddy {}", version);
    HVSettings::settings().setSafariVersion(version);
  } else {
    getSafariVersionUsingMDQuery();
  }
  updateWebKitVersion();
}

std::string HVStartupServices::getSafariVersionUsingPlistBuddy() {
  // The tool is run with its arguments as a vector, not through a shell text.
  hv::Command command("/usr/libexec/PlistBuddy", {"-c", "Print CFBundleShortVersionString",
                                                  hv::Paths::join(safariBundlePath(), "Contents/Info.plist")});
  command.timeout = 10;
  hv::Result<hv::CommandResult> result = hv::CommandRunner::shared().run(command);
  if (!result.ok()) {
    hv::SystemLog::write(fmt::format("error {}", result.error().description));
    return {};
  }
  if (!result->succeeded()) {
    hv::SystemLog::write(fmt::format("error {}", hv::trimmed(result->standardError)));
    return {};
  }
  return hv::trimmed(result->standardOutput);
}

void HVStartupServices::getSafariVersionUsingMDQuery() {
  // The metadata search is limited to the applications folder, where the browser lives.
  std::vector<hv::Value> results;
  hv::Bundle safari(safariBundlePath());
  hv::Dictionary item;
  if (auto name = safari.displayName()) item.set("name", hv::Value(*name));
  if (hv::files::isDirectory(safari.bundlePath())) {
    item.set("path", hv::Value(safari.bundlePath()));
    item.set("type", hv::Value("com.apple.application-bundle"));
  }
  if (auto version = safari.shortVersionString()) item.set("version", hv::Value(*version));
  if (!item.empty()) results.emplace_back(std::move(item));
  updateSafariVersionFromResults(results);
}

void HVStartupServices::updateSafariVersionFromResults(const std::vector<hv::Value>& results) {
  std::optional<std::string> version;
  const std::string wanted = safariBundlePath();
  for (const hv::Value& result : results) {
    const hv::Dictionary* dict = result.asDictionary();
    if (!dict || dict->get("path").stringValue() != wanted) continue;
    version = dict->get("version").stringValue();
  }
  if (version) HVSettings::settings().setSafariVersion(*version);
}

void HVStartupServices::updateWebKitVersion() {
  hv::Bundle webKit(hv::Paths::system("/System/Library/Frameworks/WebKit.framework"));
  std::optional<std::string> version = webKit.version();
  if (!version || version->empty()) return;
  const size_t drop = hv::HostInfo::shared().operatingSystemVersion().minor < 10 ? 1 : 2;
  if (version->size() <= drop) return;
  HVSettings::settings().setWebKitVersion(version->substr(drop));
}
