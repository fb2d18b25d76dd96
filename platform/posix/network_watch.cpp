/*
 * Reports network changes by binding a non-blocking route netlink socket to the link, IPv4 address
 * and IPv4 route groups, then watching it on a run loop. When the socket turns readable, the
 * callback drains all pending messages without parsing them and calls `changed` once if any were
 * read. start returns null when the socket cannot be made or bound. Otherwise the watch owns the
 * descriptor and unwatches and closes it on destruction.
 */
#include "hv/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hv/run_loop.h"

namespace hv {

namespace {

class NetlinkWatch final : public NetworkChangeWatch {
 public:
  NetlinkWatch(RunLoop& loop, int fd, std::function<void()> changed) : loop_(loop), fd_(fd) {
    watch_ = loop_.watchFd(fd_, FdReadable, [fd, changed = std::move(changed)](unsigned) {
      // Only that something changed matters: the messages are read and dropped.
      char buffer[8192];
      bool any = false;
      while (::read(fd, buffer, sizeof buffer) > 0) any = true;
      if (any) changed();
    });
  }
  ~NetlinkWatch() override {
    loop_.unwatchFd(watch_);
    ::close(fd_);
  }

 private:
  RunLoop& loop_;
  int fd_;
  RunLoop::WatchId watch_ = 0;
};

}  // namespace

std::shared_ptr<NetworkChangeWatch> NetworkChangeWatch::start(RunLoop& loop, std::function<void()> changed) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return nullptr;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<NetlinkWatch>(loop, fd, std::move(changed));
}

}  // namespace hv
