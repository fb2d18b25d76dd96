/*
 * Starts Xvfb as a child and passes it the write end of a pipe with -displayfd, so the server
 * picks a free display and writes its number there. The parent reads that number, waiting at most
 * the hang guard per read. Without a full line, the child is killed and reaped. The destructor
 * sends SIGTERM and reaps the child.
 */
#include "gtk/xvfb_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/wait_bounds.h"

namespace hvtest {

XvfbServer::XvfbServer() {
  int fds[2];
  if (pipe(fds) != 0) {
    error_ = "no pipe for Xvfb";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-terminate",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Closed in the parent too, so a server that exits without writing gives end of file rather than
  // a wait.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    error_ = "cannot fork for Xvfb";
    return;
  }
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos &&
         poll(&p, 1, static_cast<int>(hvtest::kHangGuardSeconds * 1000)) > 0) {
    char buffer[16];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (number.empty() || number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not start";
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return;
  }
  // Drops the newline: "1\n" gives ":1".
  number.pop_back();
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace hvtest
