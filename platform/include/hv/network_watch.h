// Tells of changes to the machine's network links and addresses (the reachability of the
// default route may have changed), on a run loop. Linux: a netlink socket.
#pragma once

#include <functional>
#include <memory>

namespace hv {

class RunLoop;

class NetworkChangeWatch {
 public:
  virtual ~NetworkChangeWatch() = default;
  // Calls `changed` on `loop` after each burst of link or address changes; nullptr when
  // the system gives no way to watch.
  static std::shared_ptr<NetworkChangeWatch> start(RunLoop& loop, std::function<void()> changed);
};

}  // namespace hv
