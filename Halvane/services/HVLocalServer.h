// A loopback server that a page service owns (the command channel's, the heartbeat
// listener's); the program's servers layer makes it through the service's factory.
#pragma once

#include <cstdint>
#include <string>

class HVLocalServer {
 public:
  virtual ~HVLocalServer() = default;
  // Stops listening, closes its connections and ends its reports.
  virtual void stop() = 0;
  // The bound port once listening (0 before).
  virtual uint16_t port() const = 0;
};

// The two ends of a peer's loopback TCP connection to a local server, as numeric text.
struct HVLocalPeer {
  std::string host;
  uint16_t port = 0;
  std::string localHost;
  uint16_t localPort = 0;
};
