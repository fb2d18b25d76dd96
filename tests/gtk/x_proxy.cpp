#include "gtk/x_proxy.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <utility>

namespace hvtest {
namespace {

constexpr const char* kSocketFolder = "/tmp/.X11-unix";
// Display numbers away from the low ones that servers given -displayfd take first, unless
// HV_TEST_PROXY_DISPLAYS ("first-last") gives the ones this machine leaves to the tests.
std::pair<int, int> proxyDisplays() {
  int first = 300, last = 999;
  if (const char* range = std::getenv("HV_TEST_PROXY_DISPLAYS"); range && *range) {
    int a = 0, b = 0;
    if (std::sscanf(range, "%d-%d", &a, &b) == 2 && 0 <= a && a <= b) first = a, last = b;
  }
  return {first, last};
}

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  return address;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The process at the other end of a connection.
pid_t peerOf(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 ? peer.pid : 0;
}

std::string nameOf(pid_t pid) {
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
  return name + "[" + std::to_string(pid) + "]";
}

// A display's lock file whose process no longer runs.
bool lockIsStale(const std::string& lock) {
  std::ifstream file(lock);
  long pid = 0;
  return (file >> pid) && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Claims a display's lock as X servers do: the process id written in a file of its own, then
// linked to the lock's name. A server that meets a lock file not written yet takes it for a
// bogus one and removes it, and would then share the number.
bool claimLock(const std::string& lock) {
  static std::atomic<int> claims{0};
  const std::string draft = lock + ".proxy-" + std::to_string(::getpid()) + "-" + std::to_string(claims++);
  const int fd = ::open(draft.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
  if (fd < 0) return false;
  char pid[16];
  const int length = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
  const bool written = ::write(fd, pid, static_cast<size_t>(length)) == length;
  ::close(fd);
  const bool claimed = written && ::link(draft.c_str(), lock.c_str()) == 0;
  ::unlink(draft.c_str());
  return claimed;
}

// Whether the lock is still this process's: the number's lock and socket are removed only
// then, never a server's that took the number since.
bool lockIsOurs(const std::string& lock) {
  std::ifstream file(lock);
  long pid = 0;
  return (file >> pid) && pid == ::getpid();
}

size_t padded(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

// One program connection and its connection to the server, with what each side has not
// taken yet, and where the client's byte stream stands in the protocol.
struct XProxy::Connection {
  int index = 0;
  int otherIndex = -1;  // among the connections of other processes than the first one's
  int client = -1;
  int server = -1;
  std::string toServer;
  std::string toClient;
  bool bigEndian = false;
  bool setUp = false;  // the set-up block has passed
  std::string head;    // the start of the request being read
  size_t passing = 0;  // bytes of the current request still to forward unread
  long requests = 0;

  ~Connection() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  unsigned field16(size_t at) const {
    const auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(head[at + i])); };
    return bigEndian ? (b(0) << 8) | b(1) : b(0) | (b(1) << 8);
  }
  size_t field32(size_t at) const {
    const auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(head[at + i])); };
    return bigEndian ? (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3)
                     : b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
  }
};

XProxy::XProxy(const std::string& serverDisplay, Cut cut) : cut_(cut) {
  serverPath_ = std::string(kSocketFolder) + "/X" + serverDisplay.substr(serverDisplay.find(':') + 1);
  // A display number as servers claim one: its lock file first, then its socket.
  const auto [firstDisplay, lastDisplay] = proxyDisplays();
  for (int number = firstDisplay; number <= lastDisplay && display_.empty(); ++number) {
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    const std::string path = std::string(kSocketFolder) + "/X" + std::to_string(number);
    bool claimed = claimLock(lock);
    if (!claimed && lockIsStale(lock)) {
      // Left by a process that ended without its clean-up (a test program the hang guard ended).
      ::unlink(lock.c_str());
      ::unlink(path.c_str());
      claimed = claimLock(lock);
    }
    if (!claimed) continue;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = unixAddress(path);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0) {
      if (listener >= 0) ::close(listener);
      ::unlink(lock.c_str());
      continue;
    }
    listener_ = listener;
    lockPath_ = lock;
    socketPath_ = path;
    display_ = ":" + std::to_string(number);
  }
  if (display_.empty()) {
    error_ = "no free display number for the proxy";
    return;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = "no pipe for the proxy";
    return;
  }
  setNonBlocking(listener_);
  thread_ = std::thread([this] { serve(); });
}

XProxy::~XProxy() {
  cutNow();
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
  if (!lockPath_.empty() && lockIsOurs(lockPath_)) {
    ::unlink(socketPath_.c_str());
    ::unlink(lockPath_.c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void XProxy::cutNow() {
  {
    std::lock_guard lock(mutex_);
    if (cutDone_ || cutAsked_) return;
    cutAsked_ = true;
  }
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

bool XProxy::waitForCut(double seconds) {
  std::unique_lock lock(mutex_);
  return cutCame_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return cutDone_; });
}

std::string XProxy::story() {
  std::lock_guard lock(mutex_);
  std::string text = cutDone_ ? "cut " + where_ : "not cut";
  for (size_t i = 0; i < requests_.size(); ++i)
    text += "\nconnection " + std::to_string(i) + " requests (opcodes):" + requests_[i];
  return text;
}

// The server's end, as the clients meet it: every connection closes, and the display's socket
// takes no more.
void XProxy::cutLocked(const std::string& where) {
  cutDone_ = true;
  where_ = where;
  ::close(listener_);
  listener_ = -1;
  if (lockIsOurs(lockPath_)) ::unlink(socketPath_.c_str());
  cutCame_.notify_all();
}

void XProxy::serve() {
  std::vector<std::unique_ptr<Connection>> connections;
  int opened = 0;
  int openedByOthers = 0;
  pid_t first = 0;
  // Reads what a client wrote and passes it on up to the cut point: false at the cut.
  auto fromClient = [&](Connection& c, const char* bytes, size_t n) {
    for (size_t i = 0; i < n;) {
      if (c.passing > 0) {
        const size_t take = std::min(c.passing, n - i);
        c.toServer.append(bytes + i, take);
        c.passing -= take;
        i += take;
        continue;
      }
      c.head.push_back(bytes[i++]);
      long number = 0;
      size_t length = 0;
      if (!c.setUp) {
        // Byte order, protocol version, and the lengths of the authorisation's name and data.
        if (c.head.size() < 12) continue;
        c.bigEndian = c.head[0] == 'B';
        length = 12 + padded(c.field16(6)) + padded(c.field16(8));
      } else {
        if (c.head.size() < 4) continue;
        length = size_t{c.field16(2)} * 4;
        if (length == 0) {  // a big request: its length follows
          if (c.head.size() < 8) continue;
          length = c.field32(4) * 4;
        }
        number = ++c.requests;
      }
      const int opcode = c.setUp ? static_cast<unsigned char>(c.head[0]) : -1;
      std::lock_guard lock(mutex_);
      if ((cut_.otherProcess ? c.otherIndex : c.index) == cut_.connection && number >= cut_.request &&
          (cut_.opcode < 0 || opcode == cut_.opcode)) {
        cutLocked("at connection " + std::to_string(c.index) + "'s " +
                  (number == 0 ? std::string("set-up") : "request " + std::to_string(number)) +
                  (opcode >= 0 ? " (opcode " + std::to_string(opcode) + ")" : ""));
        return false;
      }
      if (opcode >= 0) requests_[static_cast<size_t>(c.index)] += " " + std::to_string(opcode);
      c.setUp = true;
      c.toServer += c.head;
      c.passing = length > c.head.size() ? length - c.head.size() : 0;
      c.head.clear();
    }
    return true;
  };
  char buffer[65536];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (cutAsked_ && !cutDone_) cutLocked("when asked, after " + std::to_string(opened) + " connections");
      if (cutDone_) return;  // the connections close with their objects
    }
    std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& c : connections) {
      watched.push_back({c->client, static_cast<short>(POLLIN | (c->toClient.empty() ? 0 : POLLOUT)), 0});
      watched.push_back({c->server, static_cast<short>(POLLIN | (c->toServer.empty() ? 0 : POLLOUT)), 0});
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[0].revents) continue;  // asked to cut
    const size_t polled = connections.size();
    if (watched[1].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client >= 0) {
        auto c = std::make_unique<Connection>();
        const pid_t peer = peerOf(client);
        if (opened == 0) first = peer;
        c->index = opened++;
        if (peer != first) c->otherIndex = openedByOthers++;
        c->client = client;
        c->server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = unixAddress(serverPath_);
        if (c->server < 0 || ::connect(c->server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
          continue;  // the client meets a closed connection
        setNonBlocking(c->server);
        {
          std::lock_guard lock(mutex_);
          requests_.push_back(" (" + nameOf(peer) +
                              (connections.empty() ? std::string()
                                                   : ", opened after connection 0's request " +
                                                         std::to_string(connections[0]->requests)) +
                              ")");
        }
        connections.push_back(std::move(c));
      }
    }
    bool cut = false;
    std::vector<std::unique_ptr<Connection>> kept;
    for (size_t i = 0; i < polled && !cut; ++i) {
      Connection& c = *connections[i];
      const pollfd& client = watched[2 + 2 * i];
      const pollfd& server = watched[3 + 2 * i];
      bool open = true;
      if (client.revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::read(c.client, buffer, sizeof buffer);
        if (n > 0)
          cut = !fromClient(c, buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN)
          open = false;
      }
      if (open && (server.revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::read(c.server, buffer, sizeof buffer);
        if (n > 0)
          c.toClient.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN)
          open = false;
      }
      auto flush = [&](int fd, std::string& pending) {
        if (pending.empty()) return;
        const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0)
          pending.erase(0, static_cast<size_t>(n));
        else if (n < 0 && errno != EAGAIN)
          open = false;
      };
      if (open && !cut) flush(c.server, c.toServer);
      if (open && !cut) flush(c.client, c.toClient);
      if (open || cut) kept.push_back(std::move(connections[i]));
    }
    if (cut) return;
    for (size_t i = polled; i < connections.size(); ++i) kept.push_back(std::move(connections[i]));
    connections = std::move(kept);
  }
}

}  // namespace hvtest
