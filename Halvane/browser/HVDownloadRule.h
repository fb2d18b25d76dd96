// The browser's one rule for downloads, on both engines. A response the view cannot show as
// a page (a type it cannot show, or one the server sends as an attachment) is a download
// decision, never a page. Every download the engine starts, from such a response or from a
// link with a download attribute, is refused while the settings' AllowFileDownload is off,
// and saved in the user's Downloads folder, never over another file, while it is on.
#pragma once

#include <optional>
#include <string>

#include "hv/web_types.h"

class HVDownloadRule {
 public:
  // Shown, downloaded or refused. A response decided as a download is remembered: the end of
  // its load that follows is no load error.
  hv::NavigationResponsePolicy decideResponse(const hv::NavigationResponse& response);
  // True (once) when a failed load is the end of the last response decided as a download.
  bool endsDownloadDecision(const hv::WebError& error);

  // Where a download the engine started is saved; nullopt refuses it.
  static std::optional<std::string> destinationFor(const hv::DownloadRequest& download);
  // Where a download of `suggestedName` goes in `folder`: its last path component only,
  // numbered so nothing is overwritten; nullopt when no name is left.
  static std::optional<std::string> destinationIn(const std::string& folder, const std::string& suggestedName);

 private:
  std::optional<std::string> decidedURL_;
};
