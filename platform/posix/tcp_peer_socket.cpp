// The kernel's socket diagnostics asked about one TCP connection by its address pair.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "../core/main_loop_wake.h"
#include "hv/process_table.h"
#include "resource_shortage.h"

namespace hv {
namespace {

struct Endpoint {
  int family = AF_UNSPEC;
  uint32_t address[4] = {};
};

Endpoint endpointOf(const std::string& host) {
  Endpoint endpoint;
  if (::inet_pton(AF_INET, host.c_str(), endpoint.address) == 1)
    endpoint.family = AF_INET;
  else if (::inet_pton(AF_INET6, host.c_str(), endpoint.address) == 1)
    endpoint.family = AF_INET6;
  return endpoint;
}

// The diagnostics socket, opened at the first question and kept: a question asked while the
// process is short of descriptors needs none. One question at a time goes through it; each
// carries its own sequence number, and a reply to an earlier one is passed over.
struct DiagnosticsSocket {
  std::mutex mutex;
  int fd = -1;
  uint32_t sequence = 0;

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

DiagnosticsSocket& diagnosticsSocket() {
  static auto* socket = new DiagnosticsSocket;  // asked on queue threads that may outlive main()
  return *socket;
}

// The kernel answers within the request's own call; a reply that has not come by then is lost.
constexpr int kReplyWaitMilliseconds = 1000;

}  // namespace

ProcessTable::SocketLookup ProcessTable::tcpPeerSocketInode(const std::string& peerHost, uint16_t peerPort,
                                                            const std::string& localHost, uint16_t localPort) {
  HV_ASSERT_MAY_BLOCK("a socket diagnostics question");
  SocketLookup lookup;
  const Endpoint peer = endpointOf(peerHost);
  const Endpoint local = endpointOf(localHost);
  // Both ends in one family: an IPv4 peer of an IPv6 socket shows as "::ffff:a.b.c.d" on
  // both, and the kernel finds the IPv4 socket from the mapped pair.
  if (peer.family == AF_UNSPEC || peer.family != local.family) {
    lookup.answered = true;
    return lookup;
  }
  DiagnosticsSocket& socket = diagnosticsSocket();
  std::lock_guard lock(socket.mutex);
  // Fails for want of descriptors or memory (not now), or where there are no diagnostics.
  auto failed = [&] {
    lookup.notNow = isResourceShortage(errno);
    socket.close();  // made again for the next question: nothing stale is left in it
    return lookup;
  };
  if (socket.fd < 0) {
    socket.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (socket.fd < 0) return failed();
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // the one socket, not a dump
  message.header.nlmsg_seq = ++socket.sequence;
  message.request.sdiag_family = static_cast<uint8_t>(peer.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The peer's socket: bound to the peer's end, connected to ours.
  message.request.id.idiag_sport = htons(peerPort);
  message.request.id.idiag_dport = htons(localPort);
  std::memcpy(message.request.id.idiag_src, peer.address, sizeof peer.address);
  std::memcpy(message.request.id.idiag_dst, local.address, sizeof local.address);
  message.request.id.idiag_cookie[0] = message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent = -1;
  while ((sent = ::sendto(socket.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                          sizeof kernel)) < 0 &&
         errno == EINTR) {
  }
  if (sent != static_cast<ssize_t>(sizeof message)) return failed();
  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t length = -1;
    while ((length = ::recv(socket.fd, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
    }
    if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{socket.fd, POLLIN, 0};
      if (::poll(&ready, 1, kReplyWaitMilliseconds) > 0) continue;
      lookup.notNow = true;  // no reply: asked again later, on a new socket
      socket.close();
      return lookup;
    }
    if (length <= 0) return failed();
    size_t left = static_cast<size_t>(length);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != message.header.nlmsg_seq) continue;  // an earlier question's
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        const bool whole = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr));
        // No such connection: answered. Short of memory: not now. Any other error leaves
        // the question to the tables.
        lookup.answered = whole && error->error == -ENOENT;
        lookup.notNow = whole && isResourceShortage(-error->error);
        return lookup;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      lookup.answered = true;
      if (found->idiag_inode != 0) lookup.inode = found->idiag_inode;
      return lookup;
    }
  }
}

}  // namespace hv
