/*
 * Test helpers that drive the WebSocket server from the outside and record what it reports.
 * NodePeer runs a Node.js script as a child process and trades newline-delimited JSON with it:
 * commands go in on the child's stdin, and events come out on its stdout. RawClient speaks raw TCP
 * on loopback and pairs with clientFrame and parseServerFrames to build and read frames by hand.
 * AppChannelDelegate records each server callback for the tests to inspect. Waits run the main hv
 * run loop through runUntil so the server's main-thread work keeps going, except the
 * HoldingTheLoop variants, which block in poll instead.
 */
#include "websocket_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "hv/clock.h"
#include "hv/run_loop.h"
#include "support/build_paths.h"

extern char** environ;

namespace wstest {
namespace fs = std::filesystem;

namespace {

// Splits PATH on ':', skips empty entries, and returns the first directory's node that is
// executable for this process.
std::optional<std::string> findNode() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

fs::path nodeFolder() { return fs::path(HV_SOURCE_DIR) / "tests" / "fixtures" / "node"; }

}  // namespace

// Runs the main run loop until done returns true or the timeout passes, and returns its result.
bool runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  return hv::RunLoop::main().runUntil(done, timeoutSeconds);
}

// Returns a readable reason the Node.js peer cannot run, or nothing when both node and the ws
// package are present.
std::optional<std::string> nodePeerProblem() {
  if (!findNode()) return "node is not on PATH (scripts/install-deps installs it)";
  if (!fs::exists(nodeFolder() / "node_modules" / "ws" / "package.json"))
    return "the ws package is missing from tests/fixtures/node (run scripts/install-deps)";
  return std::nullopt;
}

// ---- NodePeer ---------------------------------------------------------------------------------

NodePeer::NodePeer(const std::string& url, const nlohmann::json& options)
    : NodePeer(Script{"ws_peer.js"}, std::vector<std::string>{url, options.dump()}) {}

// Any failure returns early, leaving the descriptors and pid at their initial values. send and
// poll do nothing while those descriptors are negative.
NodePeer::NodePeer(const Script& script, const std::vector<std::string>& arguments) {
  auto node = findNode();
  if (!node || nodePeerProblem()) return;
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps these pipe ends out of the child. The dup2 actions still give it stdin and
  // stdout, because a duplicated descriptor does not keep the close-on-exec flag.
  if (::pipe2(toChild, O_CLOEXEC) != 0) return;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  const std::string scriptPath = (nodeFolder() / script.name).string();
  // The child's argv is node, the script path, then the arguments. The const_casts only satisfy
  // posix_spawn's signature, and the strings outlive the call.
  std::vector<char*> argv{const_cast<char*>(node->c_str()), const_cast<char*>(scriptPath.c_str())};
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, node->c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
  ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
}

NodePeer::~NodePeer() {
  if (in_ >= 0) ::close(in_);  // the peer exits when its input ends
  if (pid_ > 0) {
    int status = 0;
    // Waits up to about 5 seconds, reaping with WNOHANG while the run loop keeps turning. If the
    // child has not ended by then, it is killed and reaped with a blocking wait so no zombie is
    // left.
    const double deadline = hv::Clock::shared().monotonic() + 5;
    bool ended = false;
    runUntil(
        [&] {
          ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
          return ended;
        },
        5);
    if (!ended || hv::Clock::shared().monotonic() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

void NodePeer::send(const nlohmann::json& command) {
  if (in_ < 0) return;
  // A compact dump has no newlines, so each command is exactly one line for the peer.
  std::string line = command.dump() + "\n";
  size_t at = 0;
  while (at < line.size()) {
    // Retries on EINTR and stops quietly on any other error or zero-byte write, so a dead peer
    // never blocks the test here.
    ssize_t n = ::write(in_, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void NodePeer::poll() {
  if (out_ < 0) return;
  char chunk[65536];
  for (;;) {
    // Reads until the pipe is empty (-1 with EAGAIN) or at end-of-file (0).
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    partial_.append(chunk, static_cast<size_t>(n));
  }
  size_t newline;
  // Only complete lines are parsed. A trailing partial line stays in partial_ until more data
  // arrives.
  while ((newline = partial_.find('\n')) != std::string::npos) {
    std::string line = partial_.substr(0, newline);
    partial_.erase(0, newline + 1);
    auto event = nlohmann::json::parse(line, nullptr, false);
    // Lines that are not JSON become "garbage" events rather than aborting. history_ keeps every
    // event, while events_ is the queue that next consumes.
    if (event.is_discarded()) event = nlohmann::json{{"event", "garbage"}, {"line", line}};
    history_.push_back(event);
    events_.push_back(std::move(event));
  }
}

// Runs the run loop while polling the pipe until an event is queued or the timeout passes, then
// pops the oldest event.
std::optional<nlohmann::json> NodePeer::next(double timeoutSeconds) {
  runUntil(
      [&] {
        poll();
        return !events_.empty();
      },
      timeoutSeconds);
  if (events_.empty()) return std::nullopt;
  auto event = std::move(events_.front());
  events_.pop_front();
  return event;
}

// Consumes and discards events until one named name arrives. The time left is recomputed each
// pass, so the whole call stays within timeoutSeconds.
std::optional<nlohmann::json> NodePeer::waitFor(const std::string& name, double timeoutSeconds) {
  const double deadline = hv::Clock::shared().monotonic() + timeoutSeconds;
  for (;;) {
    const double left = deadline - hv::Clock::shared().monotonic();
    if (left <= 0) return std::nullopt;
    auto event = next(left);
    if (!event) return std::nullopt;
    if ((*event)["event"] == name) return event;
    // Nothing more comes after these.
    if ((*event)["event"] == "fatal" || (*event)["event"] == "close") return std::nullopt;
  }
}

// ---- RawClient -----------------------------------------------------------------------------

RawClient::RawClient(unsigned port) {
  // A blocking connect to loopback. After it succeeds the socket becomes non-blocking, and
  // TCP_NODELAY sends small frames at once.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  fd_ = fd;
}

RawClient::~RawClient() { close(); }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes close safe to call twice, since the destructor calls it again.
  fd_ = -1;
}

// Sends everything; `wait` runs while the socket is full and says whether to go on.
bool RawClient::sendAll(const std::string& bytes, const std::function<bool()>& wait) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE. The result
  // is true only when every byte went out, so a closed fd_ or a wait that gives up yields false.
  size_t at = 0;
  while (at < bytes.size() && fd_ >= 0) {
    ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait()) return false;
      continue;
    }
    return false;
  }
  return at == bytes.size();
}

bool RawClient::send(const std::string& bytes, double timeoutSeconds) {
  // The deadline covers the whole send. Each stall runs the run loop for 5 ms, so a server that
  // reads on the main loop can drain the socket.
  const double deadline = hv::Clock::shared().monotonic() + timeoutSeconds;
  return sendAll(bytes, [&] {
    if (hv::Clock::shared().monotonic() > deadline) return false;
    runUntil([] { return false; }, 0.005);  // let the server's callbacks run meanwhile
    return true;
  });
}

bool RawClient::sendHoldingTheLoop(const std::string& bytes, double timeoutSeconds) {
  // Blocks in poll without running the run loop. The timeout applies to each stall separately, not
  // to the whole send.
  return sendAll(bytes, [&] {
    pollfd writable{fd_, POLLOUT, 0};
    return ::poll(&writable, 1, static_cast<int>(timeoutSeconds * 1000)) > 0;
  });
}

// Reads without running the run loop, alternating drain, check and poll. Each poll may wait the
// full timeout, and an end-of-stream still gets a final check against what was buffered.
bool RawClient::readHoldingTheLoop(const std::function<bool(const std::string&)>& done, double timeoutSeconds) {
  while (fd_ >= 0 && !peerClosed_) {
    pump();
    if (done(buffer_)) return true;
    pollfd readable{fd_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(timeoutSeconds * 1000)) <= 0) return false;
  }
  return done(buffer_);
}

uint16_t RawClient::localPort() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Returns 0 when there is no socket or the system call fails.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

void RawClient::pump() {
  if (fd_ < 0 || peerClosed_) return;
  char chunk[65536];
  for (;;) {
    // Drains everything available. Zero bytes (end-of-stream) or any error besides EAGAIN or EINTR
    // marks the peer closed, and later pumps then do nothing.
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) peerClosed_ = true;
    break;
  }
}

bool RawClient::readUntil(const std::function<bool(const std::string&)>& done, double timeoutSeconds) {
  bool result = false;
  // Runs the run loop until done accepts the buffer or the peer closes. The result is done's last
  // answer, so a close before the condition holds gives false.
  runUntil(
      [&] {
        pump();
        result = done(buffer_);
        return result || peerClosed_;
      },
      timeoutSeconds);
  return result;
}

bool RawClient::waitForClose(double timeoutSeconds) {
  // done never accepts, so this runs until the peer closes or the timeout passes.
  readUntil([](const std::string&) { return false; }, timeoutSeconds);
  return peerClosed_;
}

std::optional<std::string> RawClient::handshake(const std::string& extraHeaders) {
  // The key is fixed. extraHeaders must end each header with CRLF, since the CRLF appended here
  // only closes the head.
  const std::string request =
      "GET /channel HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
      extraHeaders + "\r\n";
  if (!send(request)) return std::nullopt;
  if (!readUntil([](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }))
    return std::nullopt;
  // The find cannot miss, because readUntil returned only after the blank line was seen.
  const size_t end = buffer_.find("\r\n\r\n") + 4;
  std::string head = buffer_.substr(0, end);
  // Only the head is removed. Frames the server sent right after the 101 response stay in buffer_.
  buffer_.erase(0, end);
  if (head.rfind("HTTP/1.1 101 ", 0) != 0) return std::nullopt;
  return head;
}

std::string clientFrame(uint8_t firstByte, const std::string& payload, bool masked,
                        std::optional<uint64_t> declaredLength) {
  std::string frame(1, static_cast<char>(firstByte));
  // declaredLength lets the header claim a length other than the payload's, for frames that lie
  // about their size.
  const uint64_t length = declaredLength.value_or(payload.size());
  const uint8_t maskBit = masked ? 0x80 : 0;
  // For example, a 300-byte payload gives the byte 126 (with the mask bit when masked), then 0x01
  // and 0x2C. A 70000-byte payload takes the 127 form with eight big-endian length bytes.
  if (length <= 125) {
    frame += static_cast<char>(maskBit | length);
  } else if (length <= 65535) {
    frame += static_cast<char>(maskBit | 126);
    frame += static_cast<char>(length >> 8);
    frame += static_cast<char>(length & 0xFF);
  } else {
    frame += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((length >> (8 * i)) & 0xFF);
  }
  if (!masked) return frame + payload;
  const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  frame.append(reinterpret_cast<const char*>(key), 4);
  // Each payload byte i is XORed with key[i % 4] and follows the four key bytes.
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

// Reads frames as the server sends them, unmasked: no mask key is skipped. It stops at the first
// incomplete frame and returns only the complete ones before it, each with its first byte and
// payload.
std::vector<ParsedFrame> parseServerFrames(const std::string& bytes) {
  std::vector<ParsedFrame> frames;
  size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const auto b0 = static_cast<uint8_t>(bytes[at]);
    const auto b1 = static_cast<uint8_t>(bytes[at + 1]);
    uint64_t length = b1 & 0x7F;
    size_t header = 2;
    if (length == 126) {
      if (at + 4 > bytes.size()) break;
      // For example, header bytes 0x01 0x2C give a length of 300 with a 4-byte header.
      length = (static_cast<uint8_t>(bytes[at + 2]) << 8) | static_cast<uint8_t>(bytes[at + 3]);
      header = 4;
    } else if (length == 127) {
      if (at + 10 > bytes.size()) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(bytes[at + 2 + i]);
      header = 10;
    }
    if (at + header + length > bytes.size()) break;
    frames.push_back({b0, bytes.substr(at + header, length)});
    at += header + length;
  }
  return frames;
}

// ---- AppChannelDelegate -------------------------------------------------------------------------

void AppChannelDelegate::serverDidFailWithError(PSWebSocketServer&, const hv::Error& error) {
  // The server failed to start. startServer watches startError to stop waiting early.
  startError = error;
  exitCodes.push_back(72);
}

std::optional<bool> AppChannelDelegate::serverAcceptWebSocketWithRequest(PSWebSocketServer&,
                                                                         const PSWebSocketRequest&) {
  // Every request is counted, accepted or not. Only the first one is accepted, and later ones get
  // false (never an empty result).
  ++requests;
  if (applicationConnected) return false;
  applicationConnected = true;
  return true;
}

void AppChannelDelegate::serverWebSocketDidOpen(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>& webSocket) {
  ++opened;
  socket = webSocket;
}

void AppChannelDelegate::serverWebSocketDidReceiveMessage(PSWebSocketServer&,
                                                          const std::shared_ptr<PSWebSocket>& webSocket,
                                                          const PSWebSocketMessage& message) {
  // Stored before onMessage runs, so a test's hook sees the message already recorded.
  messages.push_back(message);
  if (onMessage) onMessage(webSocket, message);
}

void AppChannelDelegate::serverWebSocketDidFailWithError(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>&,
                                                         const hv::Error& error) {
  failures.push_back(error);
  // Exit code 72 is recorded unless pathwayFlag is set.
  if (!pathwayFlag) exitCodes.push_back(72);
}

void AppChannelDelegate::serverWebSocketDidCloseWithCode(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>&,
                                                         long code, const std::optional<std::string>& reason,
                                                         bool wasClean) {
  closes.push_back({code, reason, wasClean});
  // Exit code 73 is recorded only when neither pathwayFlag nor restartFlag is set.
  if (!pathwayFlag && !restartFlag) exitCodes.push_back(73);
}

std::shared_ptr<PSWebSocketServer> startServer(const std::shared_ptr<AppChannelDelegate>& delegate,
                                               std::optional<std::vector<hv::Data>> certificates) {
  // Port 0 lets the system pick a free port, which the server reports through port().
  auto server = PSWebSocketServer::serverWithHost("127.0.0.1", 0, std::move(certificates));
  server->setDelegate(delegate);
  server->start();
  // Returns nullptr if the wait times out or the server reported a start error, so callers only
  // get a started server.
  if (!runUntil([&] { return delegate->started > 0 || delegate->startError; }) || delegate->started == 0)
    return nullptr;
  return server;
}

std::string text(const PSWebSocketMessage& message) {
  if (const auto* string = std::get_if<std::string>(&message)) return *string;
  // Binary messages are copied byte for byte into a string, so text and binary can be compared the
  // same way.
  const auto& data = std::get<hv::Data>(message);
  return std::string(data.begin(), data.end());
}

}  // namespace wstest
