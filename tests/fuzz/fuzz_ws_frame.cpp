// The WebSocket frame parser on arbitrary bytes, fed in chunks, with and without
// compression and in both modes. The first byte picks the set-up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "servers/WebSocketDriver.h"

namespace {

// Echoes each message and ping back so that the send paths and the deflater run on parsed input.
// It counts reported failures, keeps the first bytes written and totals all bytes written.
struct Sink : PSWebSocketDriverDelegate {
  PSWebSocketDriver* driver = nullptr;
  int failures = 0;
  size_t written = 0;
  std::string first;  // the handshake
  void driverDidOpen(PSWebSocketDriver&) override {}
  void driverDidReceiveMessage(PSWebSocketDriver& d, PSWebSocketMessage message) override {
    // Echoing exercises the framing and the deflater on what came in.
    if (auto* text = std::get_if<std::string>(&message)) {
      if (!PSWebSocketDriver::isValidUTF8(reinterpret_cast<const uint8_t*>(text->data()), text->size())) std::abort();
      d.sendText(*text);
    } else {
      d.sendBinary(std::get<hv::Data>(message));
    }
  }
  void driverDidReceivePing(PSWebSocketDriver& d, const hv::Data& payload) override {
    // 125 bytes is the largest control-frame payload that RFC 6455 allows, so a larger ping must
    // never reach the delegate.
    if (payload.size() > 125) std::abort();
    d.sendPong(payload);
  }
  void driverDidReceivePong(PSWebSocketDriver&, const hv::Data&) override {}
  void driverDidFailWithError(PSWebSocketDriver&, const hv::Error&) override { ++failures; }
  void driverDidCloseWithCode(PSWebSocketDriver&, long, std::optional<std::string>) override {}
  void driverWrite(PSWebSocketDriver&, const uint8_t* bytes, size_t length) override {
    // Only the first write is kept. In client mode that write is the handshake request, which is
    // parsed back further down.
    if (written == 0) first.assign(reinterpret_cast<const char*>(bytes), length);
    written += length;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  // Bit 0 selects client mode and bit 1 selects deflate. Bits 2 to 7 give a chunk size from 1 to
  // 64; for example, setup 0x0B means client with deflate in chunks of 1 + 2 = 3 bytes.
  const bool client = setup & 1;
  const bool deflate = setup & 2;
  const size_t chunk = 1 + ((setup >> 2) & 0x3F);
  data += 1;
  size -= 1;

  Sink sink;
  std::unique_ptr<PSWebSocketDriver> driver;
  PSWebSocketRequest request;
  if (client) {
    request.url = "ws://127.0.0.1:8433/";
    driver = PSWebSocketDriver::clientDriverWithRequest(request);
  } else {
    request.url = "http://127.0.0.1/";
    // In server mode the driver gets a complete upgrade request, which offers permessage-deflate
    // only when deflate is set.
    request.headerFields = {{"Upgrade", "websocket"},
                            {"Connection", "Upgrade"},
                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                            {"Sec-WebSocket-Version", "13"}};
    if (deflate)
      request.headerFields.emplace_back("Sec-WebSocket-Extensions", "permessage-deflate; client_max_window_bits");
    driver = PSWebSocketDriver::serverDriverWithRequest(request);
  }
  driver->setDelegate(&sink);
  // Messages are limited to 1 MiB.
  driver->setMaxMessageLength(1 << 20);
  driver->start();
  if (client) {
    // Answer our own handshake so that what follows is read as server frames.
    auto request = pshttp::parseRequestHead(sink.first);
    if (!request) std::abort();
    const std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        PSWebSocketDriver::acceptHeaderForKey(request->valueForHTTPHeaderField("Sec-WebSocket-Key").value_or("")) +
        (deflate ? "\r\nSec-WebSocket-Extensions: permessage-deflate" : "") + "\r\n\r\n";
    // The reply carries the accept value computed from the key the driver sent. It must be
    // consumed in full and cause no failure, or the set-up itself is broken.
    if (driver->execute(reinterpret_cast<const uint8_t*>(response.data()), response.size()) !=
            static_cast<long>(response.size()) ||
        sink.failures != 0)
      std::abort();
  }

  // Holds the bytes the driver has not yet consumed. Each round appends one chunk, runs the driver
  // over everything held, and erases the prefix it reports as used, which must lie between 0 and
  // the held size.
  std::string pending;
  size_t at = 0;
  while (at < size) {
    const size_t take = std::min(chunk, size - at);
    pending.append(reinterpret_cast<const char*>(data + at), take);
    at += take;
    const long used = driver->execute(reinterpret_cast<const uint8_t*>(pending.data()), pending.size());
    if (used < 0 || static_cast<size_t>(used) > pending.size()) std::abort();
    pending.erase(0, static_cast<size_t>(used));
    if (driver->hasFailed()) {
      // After a violation nothing more is read or reported.
      if (driver->execute(reinterpret_cast<const uint8_t*>(pending.data()), pending.size()) != 0) std::abort();
      break;
    }
    // A parser that holds back more than a header's worth of bytes is stuck.
    if (pending.size() > 14 + chunk) std::abort();
  }
  // A single violation must be reported at most once.
  if (sink.failures > 1) std::abort();
  return 0;
}
