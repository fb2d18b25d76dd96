#include "gtk/xvfb_display.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "hv/gtk_desktop.h"

// Toolkit and engine libraries keep caches for the life of the process; every program
// that drives the real engine links this file.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\n"
         "leak:libfontconfig\nleak:libpango\nleak:libcairo\nleak:libX11\nleak:libwebkit2gtk\n"
         "leak:libjavascriptcoregtk\nleak:libsoup\nleak:libgnutls\nleak:libharfbuzz\nleak:libEGL\nleak:libGL\n"
         "leak:libmesa\nleak:libgallium\nleak:libLLVM\nleak:libepoxy\nleak:libatk\nleak:libdbus-1\n";
}

namespace hvtest {

XvfbDisplay& XvfbDisplay::shared() {
  static auto* display = new XvfbDisplay;
  return *display;
}

XvfbDisplay::XvfbDisplay() {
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
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    error_ = "cannot fork for Xvfb";
    return;
  }
  // Xvfb writes its display number once it accepts clients.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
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
    return;
  }
  number.pop_back();
  setenv("DISPLAY", (":" + number).c_str(), 1);
  if (!hv::gtk::installDesktop()) error_ = "the display of Xvfb :" + number + " does not open";
  // Xvfb ends with this process: a stop signal would race the engine's own clean-up.
  std::atexit([] {
    if (shared().pid_ > 0) kill(shared().pid_, SIGTERM);
  });
}

}  // namespace hvtest
