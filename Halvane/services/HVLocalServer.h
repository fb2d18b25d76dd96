// A loopback server that a page service owns (the command channel's, the heartbeat
// listener's); the program's servers layer makes it through the service's factory.
#pragma once

#include <cstdint>

class HVLocalServer {
 public:
  virtual ~HVLocalServer() = default;
  // Stops listening, closes its connections and ends its reports.
  virtual void stop() = 0;
  // The bound port once listening (0 before).
  virtual uint16_t port() const = 0;
};
