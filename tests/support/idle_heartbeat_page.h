// The page side of the heartbeat listener as an idle page is: answers every poll with the
// default text and takes nothing else.
#pragma once

#include <cstring>
#include <optional>
#include <string>

#include "servers/HeartbeatListenerConnection.h"

namespace hvtest {

struct IdleHeartbeatPage : HeartbeatPageHooks {
  void acrobatHeartBeat() override {}
  bool setIsAcrobatApplicationConnected(const Peer&) override { return true; }
  void makeAcrobatCallBacks(const std::optional<std::string>&) override {}
  hv::Data getAcrobatMessage() override {
    return hv::Data(kAcrobatListenerDefaultReply,
                    kAcrobatListenerDefaultReply + std::strlen(kAcrobatListenerDefaultReply));
  }
};

}  // namespace hvtest
