/*
 * Opens addresses in the desktop's default browser through an application launcher that can be
 * replaced, and reads from the settings which hosts go there. hvOpenURLExternally asks the
 * launcher for the http handler and refuses one whose identifier is on the black list or the
 * hide-but-allow list. Otherwise it launches that handler, and only after a successful launch
 * passes the URL to hvOpenURLInApplicationWithBundleID, which locates the application and opens
 * the address in it. The shared launcher sits behind a mutex and defaults to one that reports
 * failure.
 */
#include "browser/HVExternalDomains.h"

#include <algorithm>
#include <mutex>

#include "browser/HVDomainManager.h"
#include "core/HVSettings.h"
#include "hv/strings.h"
#include "hv/system_log.h"

namespace {

// No default browser is known on this desktop: external addresses stay closed.
class NoDefaultBrowserLauncher : public HVApplicationLauncher {
 public:
  std::optional<std::string> defaultApplicationForScheme(const std::string&) override { return std::nullopt; }
  // Completions run at once with failure, so callers see every launch and every open fail.
  void launchApplication(const std::string&, std::function<void(bool)> completion) override { completion(false); }
  std::optional<std::string> applicationLocation(const std::string&) override { return std::nullopt; }
  void openURL(const hv::Url&, const std::string&,
               std::function<void(std::optional<std::string>)> completion) override {
    completion(std::string("no application"));
  }
};

std::mutex& launcherMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<HVApplicationLauncher>& installed() {
  static auto* l = new std::shared_ptr<HVApplicationLauncher>;
  return *l;
}

// A glob where only "*" is special, matched on the whole (lower-case) text.
bool globMatches(std::string_view pattern, std::string_view text) {
  // star remembers the last "*" and mark the text position it has absorbed up to; on a mismatch
  // the star takes one more character and matching resumes after it, so for "a*c" against "abbc"
  // the star absorbs "bb" before "c" matches.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars match the empty rest, so "abc*" matches "abc".
  return p == pattern.size();
}

}  // namespace

std::shared_ptr<HVApplicationLauncher> HVApplicationLauncher::shared() {
  std::lock_guard lock(launcherMutex());
  // After setShared(nullptr), the next call installs the default launcher again.
  if (!installed()) installed() = std::make_shared<NoDefaultBrowserLauncher>();
  return installed();
}

void HVApplicationLauncher::setShared(std::shared_ptr<HVApplicationLauncher> launcher) {
  std::lock_guard lock(launcherMutex());
  installed() = std::move(launcher);
}

std::vector<std::string> hvExternalDomainPatterns() {
  std::vector<std::string> patterns;
  for (const std::string& entry : HVDomainManager::namesFromValue(HVSettings::settings().domainsToOpenExternally())) {
    if (entry == "*") {
      patterns.push_back(entry);
      continue;
    }
    std::optional<hv::Url> url = hv::Url::parse(entry);
    if (url && url->host() && !url->host()->empty()) patterns.push_back(hv::lowered(*url->host()));
  }
  return patterns;
}

bool hvHostMatchesExternalPatterns(const std::string& lowerHost, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    if (pattern == "*") return true;
    // The pattern is lowered here while the host is expected lower-case already; a pattern without
    // a star must equal the host exactly.
    if (pattern.find('*') != std::string::npos) return globMatches(hv::lowered(pattern), lowerHost);
    return pattern == lowerHost;
  });
}

void hvOpenURLExternally(const hv::Url& url) {
  auto launcher = HVApplicationLauncher::shared();
  std::optional<std::string> browser = launcher->defaultApplicationForScheme("http");
  if (!browser) {
    hv::SystemLog::log("{}", "No default handler for URL scheme 'http'.");
    return;
  }
  const auto listed = [&](const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return hv::equalsIgnoringCase(n, *browser); });
  };
  // The identifier is compared case-insensitively with the black-list names and the hide-but-allow
  // names.
  if (listed(HVDomainManager::namesFromValue(HVSettings::settings().domainsToBlacklist())) ||
      listed(HVSettings::settings().hideButAllow())) {
    hv::SystemLog::log("Default browser {} is blacklisted or hidden", *browser);
    return;
  }
  const std::string bundleID = *browser;
  // The identifier is copied into the completion, which may run after this call returns.
  hvLaunchApplicationWithBundleID(bundleID, [url, bundleID](bool launched) {
    if (launched)
      hvOpenURLInApplicationWithBundleID(url, bundleID);
    else
      hv::SystemLog::log("Failed to launch application with bundle ID: {}", bundleID);
  });
}

void hvLaunchApplicationWithBundleID(const std::string& bundleID, std::function<void(bool)> completion) {
  HVApplicationLauncher::shared()->launchApplication(bundleID, std::move(completion));
}

void hvOpenURLInApplicationWithBundleID(const std::optional<hv::Url>& url, const std::string& bundleID) {
  if (!url) return hv::SystemLog::log("{}", "The provided URL is not a valid NSURL object");
  if (!url->scheme()) return hv::SystemLog::log("{}", "URL or URL scheme is nil");
  const std::string scheme = url->schemeLower();
  // Only http and https addresses are handed to another application.
  if (scheme != "http" && scheme != "https") return hv::SystemLog::log("Invalid URL scheme: {}", *url->scheme());
  auto launcher = HVApplicationLauncher::shared();
  std::optional<std::string> location = launcher->applicationLocation(bundleID);
  if (!location) return hv::SystemLog::log("Application with bundle ID {} not found", bundleID);
  const std::string text = url->absoluteString();
  launcher->openURL(*url, *location, [text, bundleID](std::optional<std::string> error) {
    if (error)
      hv::SystemLog::log("Failed to open URL: {}, error: {}", text, *error);
    else
      hv::SystemLog::log("URL {} opened successfully in application {}", text, bundleID);
  });
}
