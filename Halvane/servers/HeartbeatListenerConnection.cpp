/*
 * Answers each request on a heartbeat listener connection. Body chunks are collected in body_.
 * httpResponseForMethod then reports a heartbeat to the page hooks and passes a POST to "/post" on
 * to the page as text. It replies with the page's next message or with the default reply.
 */
#include "servers/HeartbeatListenerConnection.h"

#include <cstring>

#include "servers/HTTPDataResponse.h"
#include "servers/HTTPLogging.h"
#include "servers/HTTPUtilities.h"

namespace {
hv::Data defaultReply() {
  return hv::Data(kAcrobatListenerDefaultReply,
                  kAcrobatListenerDefaultReply + std::strlen(kAcrobatListenerDefaultReply));
}
}  // namespace

void AcrobatListener::prepareForBodyWithSize(uint64_t) { body_.clear(); }

void AcrobatListener::processBodyData(const hv::Data& postDataChunk) {
  // The base connection refuses bodies beyond the bound before they are read.
  if (body_.size() + postDataChunk.size() > kMaxRequestBodyLength) return;
  body_.insert(body_.end(), postDataChunk.begin(), postDataChunk.end());
}

std::shared_ptr<HTTPResponse> AcrobatListener::httpResponseForMethod(const std::string& method, const hv::Data&,
                                                                     const std::string& path) {
  // Looked up once per connection and kept; while the provider answers null, the lookup is
  // repeated on each request.
  if (!acrobatHVJavaScriptObject_) acrobatHVJavaScriptObject_ = HeartbeatPageHooks::js(this);
  auto page = acrobatHVJavaScriptObject_;
  if (page) page->acrobatHeartBeat();

  if (method == "POST" && path == "/post") {
    if (page && page->wantsApplicationPeer()) page->setIsAcrobatApplicationConnected(HTTPPeer::ofSocket(*asyncSocket_));
    hv::Data body;
    // Swapping empties body_, so a later request on the same connection starts without this body.
    body.swap(body_);
    std::optional<std::string> text;
    std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
    if (hvhttp::isValidUTF8(bytes)) text = std::string(bytes);
    // A body of exactly CR LF reaches the page as empty text.
    if (text == std::optional<std::string>("\r\n")) text = "";
    if (page) page->makeAcrobatCallBacks(text);
    try {
      return std::make_shared<HTTPDataResponse>(page ? std::optional<hv::Data>(page->getAcrobatMessage())
                                                     : std::nullopt);
    } catch (const std::exception& e) {
      HTTPLogError("Exception in getAcrobatMessage - {}", e.what());
      return nullptr;
    }
  }
  return std::make_shared<HTTPDataResponse>(defaultReply());
}
