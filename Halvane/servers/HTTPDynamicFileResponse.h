// A template file sent chunked, with each placeholder (separator, key, separator)
// replaced by the text of the key's value as it streams through.
#pragma once

#include "servers/HTTPAsyncFileResponse.h"

class HTTPDynamicFileResponse : public HTTPAsyncFileResponse {
 public:
  static std::shared_ptr<HTTPDynamicFileResponse> create(const std::optional<std::string>& filePath,
                                                         std::weak_ptr<HTTPConnection> connection,
                                                         const std::string& separator,
                                                         hv::Dictionary replacementDictionary);
  HTTPDynamicFileResponse(std::string filePath, uint64_t fileLength, std::weak_ptr<HTTPConnection> connection,
                          const std::string& separator, hv::Dictionary replacementDictionary);

  uint64_t contentLength() override { return 0; }
  void setOffset(uint64_t) override {}
  bool isChunked() override { return true; }
  bool isDone() override;

  // A placeholder left open for longer than this is taken as plain text.
  static constexpr uint64_t kMaxPlaceholderLength = 65536;

 protected:
  void processReadBuffer() override;

 private:
  hv::Data separator_;
  hv::Dictionary replacementDict_;
};
