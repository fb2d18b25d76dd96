#include "core/HVRemoteAsset.h"

#include "core/MLog.h"
#include "hv/url.h"

int32_t HVRemoteAsset::downloadContent() {
  fetching = true;
  std::optional<hv::Url> url = hv::Url::parse(remoteContentURL);
  contentFileName = url ? url->lastPathComponent() : std::string();

  // Downloaded bytes are stored or printed: they come over https only.
  if (!url || url->schemeLower() != "https" || !url->host() || url->host()->empty()) {
    HVLOG_WARNING("Remote asset refused: not an https address ({} bytes)", remoteContentURL.size());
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
