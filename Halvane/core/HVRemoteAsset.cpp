/*
 * Downloads one remote file into an asset's memory, either on the caller's thread or with the
 * result handed over on the main loop. Both paths share refusal(), which fills contentFileName and
 * builds downloadRequest or refuses the address, and take(), which turns the exchange's result
 * into the asset's result codes. refusal() must run before any send, because it builds the
 * downloadRequest that both paths dereference.
 */
#include "core/HVRemoteAsset.h"

#include <utility>

#include "core/MLog.h"
#include "hv/run_loop.h"
#include "hv/url.h"

namespace {

// The code of an address that is not to be fetched; nullopt for a web address.
std::optional<int32_t> refusal(HVRemoteAsset& asset) {
  asset.fetching = true;
  std::optional<hv::Url> url = hv::Url::parse(asset.remoteContentURL);
  asset.contentFileName = url ? url->lastPathComponent() : std::string();
  // Page requests go to web addresses only: http or https with a host.
  const std::string scheme = url ? url->schemeLower() : std::string();
  // An unparsable URL leaves the scheme empty, so the test stops before url is dereferenced; an
  // ftp address or an https address without a host gets 9.
  if ((scheme != "https" && scheme != "http") || !url->host() || url->host()->empty()) {
    HVLOG_WARNING("Remote asset refused: not an http or https address ({} bytes)", asset.remoteContentURL.size());
    return HVRemoteAsset::kFailed;
  }
  asset.downloadRequest = hv::HttpRequest::get(asset.remoteContentURL, HVRemoteAsset::kTimeout);
  // The asset's own limit goes with the request, so a caller can lower or raise it per asset
  // before downloading.
  asset.downloadRequest->maxBodyBytes = asset.maxContentBytes;
  return std::nullopt;
}

int32_t take(HVRemoteAsset& asset, hv::Result<hv::HttpResponse> response) {
  if (!response.ok()) {
    HVLOG_WARNING("Remote asset download failed: {}", response.error().description);
    return HVRemoteAsset::kFailed;
  }
  // The answer is used only when the server says it is the file.
  if (!response->isSuccess()) {
    HVLOG_WARNING("Remote asset download answered HTTP {}", response->status);
    // Only 404 and 501 have codes of their own; 403 or 500, for example, give 9.
    if (response->status == 404) return HVRemoteAsset::kNotFound;
    if (response->status == 501) return HVRemoteAsset::kNotImplemented;
    return HVRemoteAsset::kFailed;
  }
  asset.contentBuffer = std::move(response->body);
  return HVRemoteAsset::kDownloaded;
}

}  // namespace

int32_t HVRemoteAsset::downloadContent() {
  if (std::optional<int32_t> refused = refusal(*this)) return *refused;
  return take(*this, hv::HttpClient::shared().send(*downloadRequest));
}

void HVRemoteAsset::downloadContentInBackground(std::shared_ptr<HVRemoteAsset> asset,
                                                std::function<void(int32_t)> done) {
  if (std::optional<int32_t> refused = refusal(*asset)) {
    // The result is posted rather than called, so `done` always runs on the main loop, even for a
    // refused address.
    hv::RunLoop::main().post([done = std::move(done), code = *refused] { done(code); });
    return;
  }
  (void)hv::HttpClient::shared().sendAsync(*asset->downloadRequest, hv::RunLoop::main(),
                                           [asset, done = std::move(done)](hv::Result<hv::HttpResponse> response) {
                                             done(take(*asset, std::move(response)));
                                           });
}
