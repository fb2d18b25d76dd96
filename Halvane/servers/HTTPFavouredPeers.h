// Which peers of the listener keep their places when it is full: the program tells it
// (the launched application and the page's own engine). Asked on a queue of its own
// (HTTPFavouredCheck), never on the one that answers requests: the answer may read /proc.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "servers/HTTPPeer.h"

class HTTPFavouredPeers {
 public:
  virtual ~HTTPFavouredPeers() = default;

  using Peer = HTTPPeer;
  using Moment = std::chrono::steady_clock::time_point;
  // Which of `peers` are favoured, in their order. Each connection was made by `connectedBy`.
  // Nothing for a peer that cannot be told now (the process is short of descriptors or
  // memory): it is asked about again, never taken for a stranger.
  virtual std::vector<std::optional<bool>> whichFavoured(const std::vector<Peer>& peers, Moment connectedBy) = 0;
};
