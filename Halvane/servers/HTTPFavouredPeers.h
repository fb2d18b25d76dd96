// Which peers of the listener keep their places when it is full: the program tells it
// (the launched application and the page's own engine). Asked on a queue of its own
// (HTTPFavouredCheck), never on the one that answers requests: the answer may read /proc.
#pragma once

#include <chrono>
#include <vector>

#include "servers/HTTPPeer.h"

class HTTPFavouredPeers {
 public:
  virtual ~HTTPFavouredPeers() = default;

  using Peer = HTTPPeer;
  using Moment = std::chrono::steady_clock::time_point;
  // Which of `peers` are favoured, in their order. Each connection was made by `connectedBy`.
  virtual std::vector<bool> whichFavoured(const std::vector<Peer>& peers, Moment connectedBy) = 0;
};
