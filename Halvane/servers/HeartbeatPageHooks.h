// What the heartbeat listener asks of the page script object: record a heartbeat, mark
// the application connected, hand a message to the page, and take the next message
// queued for the application. The page scripting services implement it and register
// the shared object; until then the listener answers with its default text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hv/value.h"
#include "servers/HTTPPeer.h"

class HeartbeatPageHooks {
 public:
  virtual ~HeartbeatPageHooks() = default;

  // Stores the current milliseconds-since-reboot as the peer's last heartbeat.
  virtual void acrobatHeartBeat() = 0;
  // The two ends of the connection a request came on.
  using Peer = HTTPPeer;
  // Marks the listener's peer as connected when it is the launched application; answers true.
  virtual bool setIsAcrobatApplicationConnected(const Peer& peer) = 0;
  // Whether the page still asks whose posts are the application's (until it knows it
  // connected): only then does the listener hand it a post's connection ends.
  virtual bool wantsApplicationPeer() { return true; }
  // Hands the text to the page callback kept when the page started the listener;
  // nothing happens when none is kept. Text that was not UTF-8 arrives as nullopt.
  virtual void makeAcrobatCallBacks(const std::optional<std::string>& text) = 0;
  // Removes and returns the oldest message queued for the application, or the UTF-8
  // bytes of {"name":"nomessage from Heart Beat HV"} when there is none.
  virtual hv::Data getAcrobatMessage() = 0;

  // The shared page script object, asked for by `sender` (null when there is none).
  static std::shared_ptr<HeartbeatPageHooks> js(const void* sender);
  // Installs what js() answers (the page scripting services do this; tests too).
  static void setSharedProvider(std::function<std::shared_ptr<HeartbeatPageHooks>(const void* sender)> provider);
};
