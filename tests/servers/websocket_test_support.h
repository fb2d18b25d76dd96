// Helpers of the WebSocket server tests: a `ws` client run by Node.js, a raw loopback
// client for bytes a correct client never sends, and the application delegate of the
// local WebSocket channel as the page services will implement it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "hv/error.h"
#include "servers/WebSocketConnection.h"
#include "servers/WebSocketServer.h"
#include "servers/WebSocketServerDelegate.h"
#include "support/wait_bounds.h"

namespace wstest {

// Why the Node.js peer cannot run (node missing from PATH, ws not installed), or nullopt.
std::optional<std::string> nodePeerProblem();

// A `ws` client in a node process: send() takes commands, events come back as JSON.
// Every wait runs the main run loop and is bounded.
class NodePeer {
 public:
  NodePeer(const std::string& url, const nlohmann::json& options = nlohmann::json::object());
  // Another script of tests/fixtures/node with its arguments.
  struct Script {
    std::string name;
  };
  NodePeer(const Script& script, const std::vector<std::string>& arguments);
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const nlohmann::json& command);
  // The next event (or the next one named `name`, skipping others); nullopt on time-out.
  // The bound is a hang guard, not an expectation: a node start on a loaded machine can
  // take a minute.
  std::optional<nlohmann::json> next(double timeoutSeconds = hvtest::kHangGuardSeconds);
  std::optional<nlohmann::json> waitFor(const std::string& name, double timeoutSeconds = hvtest::kHangGuardSeconds);
  // Every event seen so far, taken or not.
  const std::vector<nlohmann::json>& history() const { return history_; }

 private:
  void poll();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string partial_;
  std::deque<nlohmann::json> events_;
  std::vector<nlohmann::json> history_;
};

// A raw TCP client that speaks exact bytes; reads spin the main run loop. The default
// bounds of its waits are hang guards, not expectations: on a loaded machine a server may
// take many seconds to get to an event.
class RawClient {
 public:
  static constexpr double kHangGuardSeconds = hvtest::kHangGuardSeconds;
  explicit RawClient(unsigned port);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  // Gives up after `timeoutSeconds` when the server does not take the bytes.
  bool send(const std::string& bytes, double timeoutSeconds = kHangGuardSeconds);
  void close();
  // Reads until `done(buffer)` or the peer closes or the time-out; answers done's result.
  bool readUntil(const std::function<bool(const std::string&)>& done, double timeoutSeconds = kHangGuardSeconds);
  // Reads until the peer closes; answers whether it did.
  bool waitForClose(double timeoutSeconds = kHangGuardSeconds);
  bool peerClosed() const { return peerClosed_; }
  std::string& buffer() { return buffer_; }

  // The same without running the main loop, which holds whatever the server posts to it
  // meanwhile (a hang guard bounds each wait).
  bool sendHoldingTheLoop(const std::string& bytes, double timeoutSeconds = kHangGuardSeconds);
  bool readHoldingTheLoop(const std::function<bool(const std::string&)>& done,
                          double timeoutSeconds = kHangGuardSeconds);
  // Our end's port, as the server sees the peer.
  uint16_t localPort() const;

  // Sends an upgrade request and reads the 101 head; answers the head, or nullopt.
  std::optional<std::string> handshake(const std::string& extraHeaders = "");

 private:
  bool sendAll(const std::string& bytes, const std::function<bool()>& wait);
  void pump();
  int fd_ = -1;
  bool peerClosed_ = false;
  std::string buffer_;
};

// A client frame: masked unless told otherwise; `lengthCode` forces the 7-bit length
// field (126/127 extended forms are written to match), `declaredLength` lies about it.
std::string clientFrame(uint8_t firstByte, const std::string& payload, bool masked = true,
                        std::optional<uint64_t> declaredLength = std::nullopt);

struct ParsedFrame {
  uint8_t firstByte = 0;
  std::string payload;
};
// Server frames (unmasked) at the start of `bytes`; stops at an incomplete one.
std::vector<ParsedFrame> parseServerFrames(const std::string& bytes);

// The application end of the channel, as the page services do it: the first upgrade of a
// run is accepted and later ones refused; the open socket is kept; a failing server or
// socket ends the browser with 72, a closed socket with 73 (recorded here instead).
class AppChannelDelegate : public PSWebSocketServerDelegate {
 public:
  struct Close {
    long code;
    std::optional<std::string> reason;
    bool wasClean;
  };

  int started = 0;
  int stopped = 0;
  std::optional<hv::Error> startError;
  bool applicationConnected = false;  // the process-wide "first request accepted" flag
  bool pathwayFlag = false;           // set by the channel's PATHWAYURL$ command
  bool restartFlag = false;           // set while the application restarts
  int requests = 0;
  std::shared_ptr<PSWebSocket> socket;
  int opened = 0;
  std::vector<PSWebSocketMessage> messages;
  std::vector<hv::Error> failures;
  std::vector<Close> closes;
  std::vector<int> exitCodes;
  // The command dispatcher: by default every message is sent back.
  std::function<void(const std::shared_ptr<PSWebSocket>&, const PSWebSocketMessage&)> onMessage =
      [](const std::shared_ptr<PSWebSocket>& socket, const PSWebSocketMessage& message) { socket->send(message); };

  void serverDidStart(PSWebSocketServer&) override { ++started; }
  void serverDidFailWithError(PSWebSocketServer&, const hv::Error& error) override;
  void serverDidStop(PSWebSocketServer&) override { ++stopped; }
  std::optional<bool> serverAcceptWebSocketWithRequest(PSWebSocketServer& server,
                                                       const PSWebSocketRequest& request) override;
  void serverWebSocketDidOpen(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>& webSocket) override;
  void serverWebSocketDidReceiveMessage(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>& webSocket,
                                        const PSWebSocketMessage& message) override;
  void serverWebSocketDidFailWithError(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>&,
                                       const hv::Error& error) override;
  void serverWebSocketDidCloseWithCode(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>&, long code,
                                       const std::optional<std::string>& reason, bool wasClean) override;
};

// Runs the main loop until `done` or the time-out (by default a hang guard).
bool runUntil(const std::function<bool()>& done, double timeoutSeconds = RawClient::kHangGuardSeconds);

// A started server on an ephemeral loopback port with `delegate`; nullptr when it failed.
// With certificates (PEM, identity first) it serves TLS.
std::shared_ptr<PSWebSocketServer> startServer(const std::shared_ptr<AppChannelDelegate>& delegate,
                                               std::optional<std::vector<hv::Data>> certificates = std::nullopt);

std::string text(const PSWebSocketMessage& message);

}  // namespace wstest
