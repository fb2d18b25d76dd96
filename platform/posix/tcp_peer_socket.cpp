// The kernel's socket diagnostics asked about one TCP connection by its address pair.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../core/main_loop_wake.h"
#include "hv/process_table.h"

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
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return lookup;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // the one socket, not a dump
  message.header.nlmsg_seq = 1;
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
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    ::close(fd);
    return lookup;
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t length = -1;
  while ((length = ::recv(fd, buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (length <= 0) return lookup;
  size_t left = static_cast<size_t>(length);
  for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // No such connection: answered. Any other error leaves the question open.
      lookup.answered = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT;
      return lookup;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    lookup.answered = true;
    if (found->idiag_inode != 0) lookup.inode = found->idiag_inode;
    return lookup;
  }
  return lookup;
}

}  // namespace hv
