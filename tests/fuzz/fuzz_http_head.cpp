// Request heads as the connection reads them: one line at a time into the message,
// then the fields the connection interprets (lengths, chunk sizes, upgrade, credentials,
// query parameters, ranges) and the serialised form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "servers/HTTPAuthentication.h"
#include "servers/HTTPConnection.h"
#include "servers/HTTPMessage.h"
#include "servers/HTTPWebSocketHook.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  HTTPMessage request = HTTPMessage::initEmptyRequest();
  size_t start = 0;
  bool ok = true;
  while (ok && start < input.size() && !request.isHeaderComplete()) {
    size_t nl = input.find("\r\n", start);
    size_t end = nl == std::string_view::npos ? input.size() : nl + 2;
    ok = request.appendData(input.substr(start, end - start));
    start = end;
  }
  if (ok && request.isHeaderComplete()) {
    if (auto cl = request.headerField("Content-Length")) HTTPConnection::parseContentLength(*cl);
    if (auto range = request.headerField("Range")) HTTPConnection::parseRangeHeaderValue(*range, 1000);
    HTTPWebSocketHook::isWebSocketRequest(request);
    HTTPAuthenticationRequest auth(request);
    if (auto url = request.url()) {
      size_t q = url->find('?');
      if (q != std::string::npos) HTTPConnection::parseParams(url->substr(q + 1));
    }
    request.messageData();
  }
  // The rest of the input as chunk-size lines.
  while (start < input.size()) {
    size_t nl = input.find("\r\n", start);
    size_t end = nl == std::string_view::npos ? input.size() : nl + 2;
    hv::Data line(input.begin() + static_cast<std::ptrdiff_t>(start), input.begin() + static_cast<std::ptrdiff_t>(end));
    HTTPConnection::parseChunkSizeLine(line);
    start = end;
  }
  return 0;
}
