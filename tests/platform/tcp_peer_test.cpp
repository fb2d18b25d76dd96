// Whose is the other end of a loopback connection: the kernel asked about the one socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "hv/files.h"
#include "hv/process_table.h"
#include "support/child_process.h"

namespace {

// A descriptor closed however the test ends.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Ends {
  std::string host;
  uint16_t port = 0;
};

Ends endsOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length)) != 0)
    return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return {text, ntohs(in->sin_port)};
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return {text, ntohs(in6->sin6_port)};
}

// A listener of `family` on loopback (an IPv6 one also takes IPv4 peers, as the program's
// does), a client of `clientFamily` connected to it, and the accepted end.
struct Connection {
  Fd listener, client, accepted;
  bool open(int family, int clientFamily) {
    listener.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in;
    } else {
      int no = 0;
      ::setsockopt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_any;
      length = sizeof *in6;
    }
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener.fd, 4) != 0)
      return false;
    const uint16_t port = endsOf(listener.fd, false).port;
    client.fd = ::socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to{};
    if (clientFamily == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&to);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *in;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      in6->sin6_addr = in6addr_loopback;
      length = sizeof *in6;
    }
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&to), length) != 0) return false;
    accepted.fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted.fd >= 0;
  }
};

unsigned long inodeOf(int fd) {
  auto link = hv::files::readSymlink("/proc/self/fd/" + std::to_string(fd));
  if (!link || link->rfind("socket:[", 0) != 0) return 0;
  return std::stoul(link->substr(8));
}

TEST(TcpPeer, TheKernelNamesThePeersSocketAndItsHolder) {
  struct Case {
    const char* what;
    int listenerFamily, clientFamily;
  } cases[] = {
      {"IPv4", AF_INET, AF_INET},
      {"IPv6", AF_INET6, AF_INET6},
      {"an IPv4 peer of an IPv6 listener", AF_INET6, AF_INET},
  };
  // Started before the sockets exist: it holds none of them.
  auto other = hvtest::ChildProcess::start("/bin/sleep", {"infinity"});
  ASSERT_TRUE(other);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection;
    ASSERT_TRUE(connection.open(c.listenerFamily, c.clientFamily));
    // As the accepted socket reports them.
    const Ends peer = endsOf(connection.accepted.fd, true);
    const Ends local = endsOf(connection.accepted.fd, false);
    const hv::ProcessTable::SocketLookup lookup =
        hv::ProcessTable::tcpPeerSocketInode(peer.host, peer.port, local.host, local.port);
    ASSERT_TRUE(lookup.answered) << "the kernel's socket diagnostics could not be asked";
    ASSERT_TRUE(lookup.inode);
    EXPECT_EQ(*lookup.inode, inodeOf(connection.client.fd));
    // The accepted end is not the peer's.
    EXPECT_FALSE(hv::ProcessTable::tcpSocketInode("", local.host, local.port, peer.host, peer.port));

    EXPECT_TRUE(hv::ProcessTable::tcpPeerHeldBy(peer.host, peer.port, local.host, local.port, ::getpid()));
    EXPECT_FALSE(hv::ProcessTable::tcpPeerHeldBy(peer.host, peer.port, local.host, local.port, other->pid()));
    // A look taken after the connection was made answers without another, both ways.
    const auto made = std::chrono::steady_clock::now();
    EXPECT_FALSE(hv::ProcessTable::tcpPeerHeldBy(peer.host, peer.port, local.host, local.port, {other->pid()}, made));
    EXPECT_TRUE(hv::ProcessTable::tcpPeerHeldBy(peer.host, peer.port, local.host, local.port, {::getpid()}, made));
    // Gone: nobody's.
    const Ends gone = peer;
    ::close(connection.client.fd);
    connection.client.fd = -1;
    ::close(connection.accepted.fd);
    connection.accepted.fd = -1;
    EXPECT_FALSE(hv::ProcessTable::tcpPeerSocketInode(gone.host, gone.port, local.host, local.port).inode &&
                 hv::ProcessTable::tcpPeerHeldBy(gone.host, gone.port, local.host, local.port, ::getpid()));
  }
}

// A connection made after the last look is never answered from it: a new peer of the
// process is found although the look before did not see its socket.
TEST(TcpPeer, ALaterConnectionIsLookedForAgain) {
  Connection first;
  ASSERT_TRUE(first.open(AF_INET, AF_INET));
  Ends peer = endsOf(first.accepted.fd, true), local = endsOf(first.accepted.fd, false);
  ASSERT_TRUE(hv::ProcessTable::tcpPeerHeldBy(peer.host, peer.port, local.host, local.port, {::getpid()},
                                              std::chrono::steady_clock::now()));
  Connection second;
  ASSERT_TRUE(second.open(AF_INET, AF_INET));
  peer = endsOf(second.accepted.fd, true);
  local = endsOf(second.accepted.fd, false);
  EXPECT_TRUE(hv::ProcessTable::tcpPeerHeldBy(peer.host, peer.port, local.host, local.port, {::getpid()},
                                              std::chrono::steady_clock::now()));
}

// Out of descriptors the question stays open: NotNow, never "no" (nor an answer from a read
// of the machine's whole TCP table, which needs a descriptor too). The diagnostics' socket,
// kept from an earlier question, still asks the kernel. In a child process whose limit is
// its lowest free descriptor, so that nothing more can be opened there.
TEST(TcpPeer, OutOfDescriptorsTheQuestionStaysOpen) {
  Connection connection;
  ASSERT_TRUE(connection.open(AF_INET, AF_INET));
  const Ends peer = endsOf(connection.accepted.fd, true);
  const Ends local = endsOf(connection.accepted.fd, false);
  ASSERT_EQ(hv::ProcessTable::whetherTcpPeerHeldBy(peer.host, peer.port, local.host, local.port, {::getpid()}),
            hv::KernelAnswer::Yes);
  const unsigned long inode = inodeOf(connection.client.fd);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 all as expected, 1 descriptors left, 2 the kept socket failed, 3 an answer.
    const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::close(lowestFree);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::dup(0) >= 0) ::_exit(1);
    const hv::ProcessTable::SocketLookup lookup =
        hv::ProcessTable::tcpPeerSocketInode(peer.host, peer.port, local.host, local.port);
    if (!lookup.answered || lookup.inode != inode) ::_exit(2);
    const hv::KernelAnswer answer =
        hv::ProcessTable::whetherTcpPeerHeldBy(peer.host, peer.port, local.host, local.port, {::getpid()});
    ::_exit(answer == hv::KernelAnswer::NotNow ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: descriptors were left, 2: no question without a new descriptor, "
                                       "3: answered without reading the process table";
}

}  // namespace
