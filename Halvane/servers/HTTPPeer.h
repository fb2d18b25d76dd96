// The two ends of a connection of the local listener (numeric text), as the program is
// asked about them.
#pragma once

#include <cstdint>
#include <string>

#include "servers/GCDAsyncSocket.h"

struct HTTPPeer {
  std::string host;
  uint16_t port = 0;
  std::string localHost;
  uint16_t localPort = 0;

  // Those of a connected socket; on its socket queue.
  static HTTPPeer ofSocket(GCDAsyncSocket& socket) {
    return HTTPPeer{socket.connectedHost(), socket.connectedPort(), socket.localHost(), socket.localPort()};
  }
};
