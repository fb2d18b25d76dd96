/*
 * Carries out the page's HTTP requests, its window messages for the legacy engine, and its message
 * alert. Every request, whatever its method, goes through requestFromServer. That function refuses
 * anything that is not http or https, then sends a JSON-typed request with the app's user agent, a
 * time-out and a reply-size limit. It hands the reply text, or nothing, to the answer on the main
 * loop.
 */
#include "services/HVPageRequests.h"

#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/alert.h"
#include "hv/application.h"
#include "hv/http_client.h"
#include "hv/run_loop.h"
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

void HVPageRequests::requestPost(const std::string& url, const std::string& data, Answer answer) {
  requestFromServer("POST", url, data, std::move(answer));
}

void HVPageRequests::requestGet(const std::string& url, const std::string& data, Answer answer) {
  requestFromServer("GET", url, data, std::move(answer));
}

void HVPageRequests::requestPostWithoutData(const std::string& url, std::function<void()> done) {
  // The reply is dropped; done runs after the exchange whatever its outcome, and done may be
  // empty.
  requestFromServer("POST", url, std::nullopt, [done = std::move(done)](std::optional<std::string>) {
    if (done) done();
  });
}

void HVPageRequests::requestFromServer(const std::string& method, const std::string& url,
                                       const std::optional<std::string>& data, Answer answer) {
  if (!isWebAddress(url)) {
    HVLOG_INFO("Request refused: only http and https addresses are requested");
    // From the loop, as every other answer.
    hv::RunLoop::main().post([answer = std::move(answer)] { answer(std::nullopt); });
    return;
  }
  hv::HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = timeout_;
  request.maxBodyBytes = kMaxReplyBytes;
  request.headers.add("Content-Type", "application/json");
  request.headers.add("User-Agent", HVServiceInterface::sharedInstance().userAgentString());
  // Without data, the body stays empty, as it does for requestPostWithoutData.
  if (data) request.body.assign(data->begin(), data->end());
  // The address may carry the page's tokens and the body its data: sizes only.
  HVLOG_INFO("Request = {} ({} address bytes, {} body bytes)", method, url.size(), request.body.size());
  // The page waits in its call, the loop goes on; the answer comes within the time-out.
  (void)hv::HttpClient::shared().sendAsync(std::move(request), hv::RunLoop::main(),
                                           [answer = std::move(answer)](hv::Result<hv::HttpResponse> reply) {
                                             if (!reply) {
                                               HVLOG_INFO("Request failed: {}", reply.error().description);
                                               return answer(std::nullopt);
                                             }
                                             // A body that is not valid UTF-8 is answered as
                                             // nothing, not as garbled text.
                                             if (!hv::isValidUtf8(reply->body)) return answer(std::nullopt);
                                             answer(reply->text());
                                           });
}

void HVPageRequests::postMessage(const void* source, const std::string& message, const std::string& target) {
  HVLOG_INFO("postMessage: {} bytes for {}", message.size(), target);
  // An engine source set through setEngineSource takes precedence over the settings' engine
  // identifier.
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
  // When there is a shared application, it is activated first so the modal alert comes to the
  // front.
  if (hv::Application* application = hv::Application::shared()) application->activateIgnoringOtherApps(true);
  alert.runModal();
}
