/*
 * Gathers what both main browser windows need for their first page from the command line, the
 * settings, the user defaults and the bundle. The launch arguments come from the running
 * application or, when there is none, from the settings host's hook. Home page text is parsed as
 * it stands and escaped only when that fails. The stored local server address is appended to the
 * home page as a query value, the bundle version goes into the user-agent name, and the bundled
 * loading page gets the start-up message. The functions share no state, and none depends on
 * another being called first.
 */
#include "browser/HVHomePage.h"

#include <fmt/format.h>

#include <vector>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/application.h"
#include "hv/bundle.h"
#include "hv/files.h"
#include "hv/strings.h"
#include "hv/url.h"
#include "hv/user_defaults.h"

namespace {

// The running application's arguments win; without one, the settings host's arguments hook is
// used, and an empty list when that hook is unset.
std::vector<std::string> launchArguments() {
  if (const hv::Application* app = hv::Application::shared()) return app->arguments();
  return HVSettings::host().arguments ? HVSettings::host().arguments() : std::vector<std::string>();
}

// The search runs on lowered copies and its index cuts the original text, so "App %VERSION%" with
// "%version%" and "2.1" gives "App 2.1"; only the first occurrence is replaced, and text without a
// match is returned unchanged.
std::string replacedFirstIgnoringCase(const std::string& text, const std::string& what, const std::string& with) {
  size_t at = hv::lowered(text).find(hv::lowered(what));
  if (at == std::string::npos) return text;
  return text.substr(0, at) + with + text.substr(at + what.size());
}

}  // namespace

std::optional<std::string> hvLaunchURLArgument() {
  const std::vector<std::string> args = launchArguments();
  // `i + 1 < size` ignores a "-url" given last; an empty value skips on to a later "-url", so
  // {"prog", "-url", "", "-url", "a"} gives "a".
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-url" || args[i + 1].empty()) continue;
    std::string value;
    // Only '\n' is dropped; every other character, carriage returns included, is kept.
    for (char c : args[i + 1])
      if (c != '\n') value += c;
    return value;
  }
  return std::nullopt;
}

bool hvIsHTTPAddress(const std::string& text) {
  return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

std::optional<hv::Url> hvParseEscapingWhenNeeded(const std::string& text) {
  if (std::optional<hv::Url> url = hv::Url::parse(text)) return url;
  // Reached only when the plain parse fails; nullopt when the escaped text does not parse either.
  return hv::Url::parse(hv::percentEncode(text, hv::CharSet::legacyUrlAllowed()));
}

std::string hvSettingsHomePageWithLocalServerAddress() {
  std::string home = HVSettings::settings().homePage().value_or("");
  std::optional<std::string> address = hv::UserDefaults::standard().stringForKey("LocalServerAddress");
  if (address && !hv::trimmed(*address).empty())
    home += fmt::format("{}LocalServerAddress={}", home.find('?') == std::string::npos ? "?" : "&",
                        hv::percentEncode(*address, hv::CharSet::queryValueAllowed()));
  return home;
}

std::string hvApplicationNameWithVersion() {
  std::string name = HVSettings::settings().userAgentAppName();
  // Without a bundle version the name is returned as it is, placeholder included. With version
  // "3.2": "Browser" gives "Browser/3.2" and "Browser %Version% x" gives "Browser 3.2 x".
  if (std::optional<std::string> version = hv::Bundle::main().shortVersionString()) {
    if (hv::lowered(name).find("%version%") != std::string::npos)
      name = replacedFirstIgnoringCase(name, "%version%", *version);
    else
      name = fmt::format("{}/{}", name, *version);
  }
  return name;
}

std::string hvUserAgentApplicationName(const std::string& name) {
  HVSettings& settings = HVSettings::settings();
  // With Safari version "17.0", WebKit version "605.1.15" and name "Browser/3.2", this gives
  // "Version/17.0 Safari/605.1.15 Browser/3.2".
  return fmt::format("Version/{} Safari/{} {}", settings.safariVersion(), settings.webKitVersion(), name);
}

std::optional<HVLoadingPage> hvLoadingPage() {
  std::optional<std::string> path = hv::Bundle::main().pathForResource("loading", "html", "html");
  if (!path) {
    HVLOG_ERROR("could not find loading.html in the html folder in Resources..");
    return std::nullopt;
  }
  std::optional<std::string> message = HVSettings::settings().startupMessage();
  hv::Result<std::string> text = hv::files::readText(*path);
  // An unreadable file or a missing start-up message gives nullopt without a log line. Every
  // "&Loading;" is replaced, and the page's base URL is its own file URL, so relative resources
  // resolve next to it.
  if (!text.ok() || !message) return std::nullopt;
  return HVLoadingPage{hv::replacingOccurrences(*text, "&Loading;", *message),
                       hv::Url::fileUrl(*path).absoluteString()};
}
