// A temporary home with the fake provider service, the channels' process-wide state reset,
// the program's local servers installed (on ephemeral loopback ports) and the browser's
// exit recorded instead of run.
#pragma once

#include <string>
#include <vector>

#include "app/HVChannelServers.h"
#include "core/HVSettings.h"
#include "core/service_fixture.h"
#include "hv/sim/accessibility.h"
#include "services/DataFileSyncState.h"
#include "services/HVAcrobatDocuments.h"
#include "services/HVApplicationResponsiveness.h"
#include "services/HVApplicationWindowLayout.h"
#include "services/HVCommandChannel.h"
#include "services/HVHeartbeatListenerPeer.h"
#include "services/HVPageSession.h"

namespace channeltest {

class ChannelsFixture : public servicetest::ServiceFixture {
 protected:
  std::vector<int32_t> exitCodes;
  int securityCalls = 0;

  void SetUp() override {
    ServiceFixture::SetUp();
    HVServiceInterface::setSharedInstance(makeClient());
    hv::sim::SimAccessibility::shared().reset();
    HVInstallChannelServers(HVPageSession::current());
    resetChannels();
    HVCommandChannel::Host host;
    host.closeBrowserWithExitCode = [this](int32_t code) { exitCodes.push_back(code); };
    host.enableSecurityWithoutAAC = [this] { ++securityCalls; };
    host.baseUrl = [this] { return fake->baseUrl() + "/Mac/GetConfiguration.aspx"; };
    HVPageSession::current().channel.setHost(host);
    HVSettings::settings().mutableDictionary().set("WebSocketServerPort", 0);
  }
  void TearDown() override {
    resetChannels();
    HVPageSession::current().channel.setHost({});
    HVServiceInterface::resetSharedInstance();
    HVPageSession::current().dataFiles.destinationPath.clear();
    HVPageSession::current().dataFiles.folder.clear();
    ServiceFixture::TearDown();
  }
  static void resetChannels() { HVPageSession::current().reset(); }
};

// A socket that keeps what the channel sent on it, and the codes it was closed with.
struct RecordingSocket : HVChannelSocket {
  std::vector<std::string> sent;
  std::vector<uint16_t> closedWith;
  void send(const std::string& text) override { sent.push_back(text); }
  void close(uint16_t code, const std::string&) override { closedWith.push_back(code); }
};

}  // namespace channeltest
