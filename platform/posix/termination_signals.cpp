// SIGTERM and SIGINT end the program through its normal termination: the handler only
// writes to a pipe that the main run loop watches.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "hv/application.h"
#include "hv/run_loop.h"

namespace hv {
namespace {

int g_pipe[2] = {-1, -1};

void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

bool pipeReady() { return g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0; }

bool g_installed = false;

}  // namespace

int terminationSignalDescriptor() { return pipeReady() ? g_pipe[0] : -1; }

void installTerminationSignalHandlers() {
  if (g_installed || !pipeReady()) return;
  g_installed = true;
  RunLoop::main().watchFd(g_pipe[0], FdReadable, [](unsigned) {
    char buffer[64];
    while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
    if (Application* app = Application::shared()) app->terminate();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace hv
