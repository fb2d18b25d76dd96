// Which peers of the listener keep their places when it is full: the program tells it
// (the launched application and the page's own engine). Asked on the connections' queue,
// at most once for each connection, and only when a place is wanted.
#pragma once

#include "servers/HTTPPeer.h"

class HTTPFavouredPeers {
 public:
  virtual ~HTTPFavouredPeers() = default;

  using Peer = HTTPPeer;
  virtual bool isFavoured(const Peer& peer) = 0;
};
