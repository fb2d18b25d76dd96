/*
 * Decides whether a navigation response is shown, downloaded or cancelled, and where a permitted
 * download is saved. decideResponse records the URL of each response it does not show, so that
 * endsDownloadDecision can recognise the load failure that follows it, once. destinationFor checks
 * the setting again because it also serves downloads started from links with a download attribute,
 * which never pass through decideResponse.
 */
#include "browser/HVDownloadRule.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/strings.h"

hv::NavigationResponsePolicy HVDownloadRule::decideResponse(const hv::NavigationResponse& response) {
  if (response.showsAsPage()) return hv::NavigationResponsePolicy::Allow;
  decidedURL_ = response.url;
  // The engine's download asks destinationFor() once the file's name is known.
  if (HVSettings::settings().allowFileDownload()) return hv::NavigationResponsePolicy::Download;
  HVLOG_INFO("Response not shown and not downloaded (file downloads are off): {}", response.url);
  return hv::NavigationResponsePolicy::Cancel;
}

bool HVDownloadRule::endsDownloadDecision(const hv::WebError& error) {
  // Only the most recently decided URL is remembered; clearing it makes a second failure for the
  // same URL an ordinary error.
  if (!decidedURL_ || *decidedURL_ != error.failingURL) return false;
  decidedURL_.reset();
  HVLOG_INFO("Load ended by its download decision: {}", error.failingURL);
  return true;
}

std::optional<std::string> HVDownloadRule::destinationFor(const hv::DownloadRequest& download) {
  if (!HVSettings::settings().allowFileDownload()) {
    HVLOG_INFO("Download refused (file downloads are off): {}", download.url);
    return std::nullopt;
  }
  HVLOG_INFO("Suggested file name {}", download.suggestedFilename);
  const std::string folder = hv::Paths::downloads();
  if (hv::Status made = hv::files::createDirectory(folder); !made.ok()) {
    HVLOG_WARNING("download of '{}' has no Downloads folder: {}", download.url, made.error().description);
    return std::nullopt;
  }
  std::optional<std::string> destination = destinationIn(folder, download.suggestedFilename);
  if (!destination) {
    HVLOG_WARNING("download of '{}' has no usable file name", download.url);
    return std::nullopt;
  }
  HVLOG_INFO("downloading {}", download.url);
  return destination;
}

std::optional<std::string> HVDownloadRule::destinationIn(const std::string& folder, const std::string& suggestedName) {
  // The server's name may carry path parts: only its last component is kept.
  std::string name = suggestedName;
  // Both separators count, so "a/b\report.pdf" keeps "report.pdf".
  if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  name = hv::trimmed(name);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::filesystem::path base(name);
  const std::string stem = base.stem().string();
  const std::string extension = base.extension().string();
  std::error_code ec;
  // The number goes before the last extension: if "archive.tar.gz" exists, "archive.tar-1.gz" is
  // tried next, and so on up to 9999 before giving up.
  for (int n = 0; n < 10000; ++n) {
    std::string candidate = n == 0 ? name : fmt::format("{}-{}{}", stem, n, extension);
    std::filesystem::path path = std::filesystem::path(folder) / candidate;
    // symlink_status makes a link, even a dangling one, count as an existing file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return path.string();
  }
  return std::nullopt;
}
