// The listener's favoured check against the size of the machine's TCP table: the time to
// answer whether a newcomer's connection is held by the favoured processes, with 100, 1,000
// and 10,000 other loopback connections held by helper processes. The check asks the kernel
// about the one connection (socket diagnostics) and looks at the favoured processes'
// descriptors (here this process's: it holds the newcomer). Beside it, the way it used to
// find the connection: a read of /proc/net/tcp and tcp6. Each newcomer is made after the last
// look, so each check looks again, as for a newcomer at a full listener.
// Prints the time a check at each size, and the ratios to the time at 100 connections, each
// batch against the batch of the same index at 100: flat is what the check is held to.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "hv/files.h"
#include "hv/process_table.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatches = 7;
constexpr int kChecks = 200;      // a batch of the check
constexpr int kTableReads = 10;   // a batch of the table read
constexpr int kGroupSize = 4000;  // connections a helper holds (two descriptors each)

int listenOnLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  port = ntohs(address.sin_port);
  return fd;
}

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

uint16_t localPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Closed at once with a reset: no TIME_WAIT entry is left to grow the table.
void closeNow(int fd) {
  linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

// Other processes holding loopback connections, both ends of each, until ended. They are
// not this process's descendants (each leaves its parent at once), as another program's
// connections are not the favoured processes'.
class Crowd {
 public:
  Crowd() { (void)!::pipe2(life_, O_CLOEXEC); }
  ~Crowd() {
    for (pid_t pid : helpers_) ::kill(pid, SIGKILL);
    ::close(life_[1]);
    ::close(life_[0]);
  }
  size_t size() const { return size_; }

  // Grows the crowd to `total` connections; false when a helper could not make its share.
  bool growTo(size_t total) {
    while (size_ < total) {
      const size_t share = std::min<size_t>(kGroupSize, total - size_);
      if (!addHelper(share)) return false;
      size_ += share;
    }
    return true;
  }

 private:
  bool addHelper(size_t count) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return false;
    const pid_t parent = ::fork();
    if (parent < 0) return false;
    if (parent == 0 && ::fork() != 0) ::_exit(0);
    if (parent == 0) {
      ::close(ready[0]);
      ::close(life_[1]);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      uint16_t port = 0;
      const int listener = listenOnLoopback(port);
      size_t made = 0;
      for (; listener >= 0 && made < count; ++made) {
        const int client = connectTo(port);
        if (client < 0 || ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0) break;
      }
      const Said said{::getpid(), made == count};
      (void)!::write(ready[1], &said, sizeof said);
      // Until this benchmark ends, however it ends: then the pipe's writing end is closed.
      char nothing = 0;
      while (::read(life_[0], &nothing, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::waitpid(parent, nullptr, 0);
    Said said{};
    const bool told = ::read(ready[0], &said, sizeof said) == static_cast<ssize_t>(sizeof said);
    ::close(ready[0]);
    if (told) helpers_.push_back(said.pid);
    return told && said.made;
  }

  struct Said {
    pid_t pid;
    bool made;
  };
  std::vector<pid_t> helpers_;
  int life_[2] = {-1, -1};
  size_t size_ = 0;
};

// Lines of the machine's TCP tables now: other programs' connections count too.
size_t tableLines() {
  size_t lines = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    hv::Result<std::string> text = hv::files::readText(table, 64 * 1024 * 1024);
    if (text.ok()) lines += static_cast<size_t>(std::count(text->begin(), text->end(), '\n'));
  }
  return lines;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Microseconds of one check (the median of a batch) of a fresh connection to the listener.
template <class Check>
std::vector<double> batches(int listener, uint16_t port, int perBatch, Check check, bool& wrong) {
  std::vector<double> result;
  for (int batch = 0; batch < kBatches; ++batch) {
    std::vector<double> times;
    for (int i = 0; i < perBatch; ++i) {
      const int client = connectTo(port);
      const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || accepted < 0) {
        wrong = true;
        return result;
      }
      const uint16_t clientPort = localPortOf(client);
      const auto start = Clock::now();
      wrong |= !check(clientPort, start);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      closeNow(client);
      closeNow(accepted);
    }
    result.push_back(median(times));
  }
  return result;
}

void printRatios(const char* figure, const std::vector<double>& at, const std::vector<double>& base, const char* goal) {
  std::vector<double> ratios;
  for (size_t i = 0; i < at.size(); ++i) ratios.push_back(at[i] / base[i]);
  std::sort(ratios.begin(), ratios.end());
  std::printf("SUMMARY|%s|%.2f|%.2f|%.2f|%s|the same at 100\n", figure, ratios.front(), median(ratios), ratios.back(),
              goal);
}

}  // namespace

int main() {
  uint16_t port = 0;
  const int listener = listenOnLoopback(port);
  if (listener < 0) return std::perror("favoured_check: listen"), 1;
  const pid_t self = hv::ProcessTable::currentPid();
  auto check = [&](uint16_t clientPort, Clock::time_point connectedBy) {
    return hv::ProcessTable::tcpPeerHeldBy("127.0.0.1", clientPort, "127.0.0.1", port, {self}, connectedBy);
  };
  auto tableRead = [&](uint16_t clientPort, Clock::time_point) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      hv::Result<std::string> text = hv::files::readText(table, 64 * 1024 * 1024);
      if (text.ok() && hv::ProcessTable::tcpSocketInode(*text, "127.0.0.1", clientPort, "127.0.0.1", port)) return true;
    }
    return false;
  };

  Crowd crowd;
  const size_t sizes[] = {100, 1000, 10000};
  std::vector<std::vector<double>> checks, reads;
  std::printf("the favoured check of a newcomer against other loopback connections on the machine\n");
  std::printf("%-28s %12s %14s %14s   (median of %d batches; a batch: the median of %d checks, %d reads)\n",
              "other loopback connections", "table lines", "check us", "table read us", kBatches, kChecks, kTableReads);
  for (size_t size : sizes) {
    if (!crowd.growTo(size)) return std::fprintf(stderr, "favoured_check: cannot hold %zu connections\n", size), 1;
    bool wrong = false;
    checks.push_back(batches(listener, port, kChecks, check, wrong));
    reads.push_back(batches(listener, port, kTableReads, tableRead, wrong));
    if (wrong) return std::fprintf(stderr, "favoured_check: a check at %zu connections answered wrong\n", size), 1;
    std::printf("%-28zu %12zu %14.1f %14.1f\n", size, tableLines(), median(checks.back()), median(reads.back()));
    std::fflush(stdout);
  }
  // Flat: the time at a table a hundred times larger is about the same.
  printRatios("favoured check, 1,000 / 100 other connections", checks[1], checks[0], "<= 1.5");
  printRatios("favoured check, 10,000 / 100 other connections", checks[2], checks[0], "<= 1.5");
  printRatios("/proc/net/tcp read, 10,000 / 100 other connections", reads[2], reads[0], "-");
  return 0;
}
