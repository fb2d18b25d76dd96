// The heartbeat listener on a loopback port, for load tests: prints "PORT <n>" once it
// listens and serves until it is terminated. The page side answers every poll with
// the default text, as an idle page does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hv/descriptor_limit.h"
#include "hv/run_loop.h"
#include "servers/HTTPServer.h"
#include "servers/HeartbeatListenerConnection.h"
#include "support/idle_heartbeat_page.h"

int main(int argc, char** argv) {
  hv::raiseOpenDescriptorLimit();  // as the program does at start
  auto page = std::make_shared<hvtest::IdleHeartbeatPage>();
  HeartbeatPageHooks::setSharedProvider([page](const void*) { return page; });
  auto server = std::make_shared<HTTPServer>();
  server->setConnectionClass<AcrobatListener>();
  server->setPort(argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 0);
  hv::Error error;
  if (!server->start(&error)) {
    std::fprintf(stderr, "cannot start: %s\n", error.description.c_str());
    return 1;
  }
  std::printf("PORT %u\n", server->listeningPort());
  std::fflush(stdout);
  hv::RunLoop::current().run();
  return 0;
}
