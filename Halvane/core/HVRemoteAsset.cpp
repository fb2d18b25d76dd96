#include "core/HVRemoteAsset.h"

#include "core/MLog.h"
#include "hv/url.h"

int32_t HVRemoteAsset::downloadContent() {
  fetching = true;
  std::optional<hv::Url> url = hv::Url::parse(remoteContentURL);
  contentFileName = url ? url->lastPathComponent() : std::string();

  // Page requests go to web addresses only: http or https with a host.
  const std::string scheme = url ? url->schemeLower() : std::string();
  if ((scheme != "https" && scheme != "http") || !url->host() || url->host()->empty()) {
    HVLOG_WARNING("Remote asset refused: not an http or https address ({} bytes)", remoteContentURL.size());
    return kFailed;
  }

  downloadRequest = hv::HttpRequest::get(remoteContentURL, kTimeout);
  hv::Result<hv::HttpResponse> response = hv::HttpClient::shared().send(*downloadRequest);
  if (!response.ok()) {
    HVLOG_WARNING("Remote asset download failed: {}", response.error().description);
    return kFailed;
  }
  // The answer is used only when the server says it is the file.
  if (!response->isSuccess()) {
    HVLOG_WARNING("Remote asset download answered HTTP {}", response->status);
    if (response->status == 404) return kNotFound;
    if (response->status == 501) return kNotImplemented;
    return kFailed;
  }
  contentBuffer = std::move(response->body);
  return kDownloaded;
}
