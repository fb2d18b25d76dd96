#include "services/HVPageRequests.h"

#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/application.h"
#include "hv/http_client.h"
#include "hv/main_thread.h"
#include "hv/strings.h"
#include "hv/utf8.h"
#include "services/ServiceText.h"

namespace {

constexpr int kAlertWindowLevel = 121;

bool isWebAddress(const std::string& url) {
  std::string scheme = hv::lowered(url.substr(0, url.find(':')));
  return url.find("://") != std::string::npos && (scheme == "http" || scheme == "https");
}

}  // namespace

std::optional<std::string> HVPageRequests::requestPost(const std::string& url, const std::string& data) {
  return requestFromServer("POST", url, data);
}

std::optional<std::string> HVPageRequests::requestGet(const std::string& url, const std::string& data) {
  return requestFromServer("GET", url, data);
}

void HVPageRequests::requestPostWithoutData(const std::string& url) { requestFromServer("POST", url, std::nullopt); }

std::optional<std::string> HVPageRequests::requestFromServer(const std::string& method, const std::string& url,
                                                             const std::optional<std::string>& data) {
  if (!isWebAddress(url)) {
    HVLOG_INFO("Request refused: only http and https addresses are requested");
    return std::nullopt;
  }
  hv::HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = timeout_;
  request.maxBodyBytes = kMaxReplyBytes;
  request.headers.add("Content-Type", "application/json");
  request.headers.add("User-Agent", HVServiceInterface::sharedInstance().userAgentString());
  if (data) request.body.assign(data->begin(), data->end());
  // The address may carry the page's tokens and the body its data: sizes only.
  HVLOG_INFO("Request = {} ({} address bytes, {} body bytes)", method, url.size(), request.body.size());
  // The legacy page has the answer as the call's result, within the request's time-out.
  hv::MainLoopWaitAllowed answeredInTheCall("a page's request answered in its call");
  hv::Result<hv::HttpResponse> reply = hv::HttpClient::shared().send(request);
  if (!reply) {
    HVLOG_INFO("Request failed: {}", reply.error().description);
    return std::nullopt;
  }
  if (!hv::isValidUtf8(reply->body)) return std::nullopt;
  return reply->text();
}

void HVPageRequests::postMessage(const void* source, const std::string& message, const std::string& target) {
  HVLOG_INFO("postMessage: {} bytes for {}", message.size(), target);
  int64_t engine = engine_ ? engine_() : HVSettings::settings().halvaneEngineID();
  if (engine != 6 || !poster_) return;
  poster_(source, message, target);
}

void HVPageRequests::showMessage(const std::string& message) {
  hv::Alert alert;
  alert.messageText = "Halvane";
  alert.informativeText = message;
  alert.addButton("Ok");
  alert.windowLevel = kAlertWindowLevel;
  if (hv::Application* application = hv::Application::shared()) application->activateIgnoringOtherApps(true);
  alert.runModal();
}
