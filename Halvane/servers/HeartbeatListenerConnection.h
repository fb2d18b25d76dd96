// The connection class of the heartbeat listener that an external application polls:
// every request counts as a heartbeat, a POST to "/post" carries a message for the page,
// and every reply carries the next message queued for the application.
#pragma once

#include <memory>

#include "servers/HTTPConnection.h"
#include "servers/HeartbeatPageHooks.h"

inline constexpr const char* kAcrobatListenerDefaultReply = "{\"name\":\"nomessage from Heart Beat HV\"}";

class AcrobatListener : public HTTPConnection {
 public:
  using HTTPConnection::HTTPConnection;

  std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string& method, const hv::Data& data,
                                                      const std::string& path) override;
  void prepareForBodyWithSize(uint64_t contentLength) override;
  void processBodyData(const hv::Data& postDataChunk) override;
  std::optional<uint64_t> maximumRequestBodyLength() override { return kMaxRequestBodyLength; }

  // The page gets the whole body of a message, up to this size (larger: 413).
  static constexpr uint64_t kMaxRequestBodyLength = 16 * 1024 * 1024;

 private:
  std::shared_ptr<HeartbeatPageHooks> acrobatHVJavaScriptObject_;
  hv::Data body_;
};
