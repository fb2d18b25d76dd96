// The local WebSocket server as an echo server for the benchmarks: every message goes
// back through the delegate. With --main-queue the delegate is called on the main queue,
// as the program's own command channel is; without it, on each socket's own queue as soon
// as the message is read. The message bound is the program's.
// Prints "port N" once listening; runs until its standard input ends (or 10 minutes).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "hv/run_loop.h"
#include "servers/WebSocketConnection.h"
#include "servers/WebSocketServer.h"

namespace {

class EchoDelegate : public PSWebSocketServerDelegate {
 public:
  bool failed = false;
  void serverDidStart(PSWebSocketServer& server) override {
    std::printf("port %u\n", server.port());
    std::fflush(stdout);
  }
  void serverDidFailWithError(PSWebSocketServer&, const hv::Error& error) override {
    std::fprintf(stderr, "cannot listen: %s\n", error.description.c_str());
    failed = true;
    hv::RunLoop::main().stop();
  }
  void serverDidStop(PSWebSocketServer&) override {}
  void serverWebSocketDidOpen(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>&) override {}
  void serverWebSocketDidReceiveMessage(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>& socket,
                                        const PSWebSocketMessage& message) override {
    socket->send(message);
  }
  void serverWebSocketDidFailWithError(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>&,
                                       const hv::Error&) override {}
  void serverWebSocketDidCloseWithCode(PSWebSocketServer&, const std::shared_ptr<PSWebSocket>&, long,
                                       const std::optional<std::string>&, bool) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const bool onMainQueue = argc > 1 && std::strcmp(argv[1], "--main-queue") == 0;
  hv::RunLoop& loop = hv::RunLoop::main();
  auto delegate = std::make_shared<EchoDelegate>();
  auto server = PSWebSocketServer::serverWithHost("127.0.0.1", 0);
  server->setDelegate(delegate);
  server->setDelegateCallsOnSocketQueues(!onMainQueue);
  server->start();
  // Ended by events only, so that the loop sleeps while no client talks to it.
  loop.watchFd(STDIN_FILENO, hv::FdReadable, [&](unsigned) {
    char buffer[256];
    if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) loop.stop();
  });
  auto bound = loop.scheduleTimer(600, false, [&](hv::Timer&) { loop.stop(); });
  loop.run();
  bound->invalidate();
  server->setDelegate({});
  server->stop();
  return delegate->failed ? 1 : 0;
}
