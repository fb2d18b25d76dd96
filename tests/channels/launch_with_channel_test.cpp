// A launch whose application requires the command channel: the server starts with the
// launch, the application greets it over a real socket, and its end is handed over to the
// navigation URL instead of ending the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/HVChannelServers.h"
#include "extapp/extapp_fixture.h"
#include "hv/paths.h"
#include "hv/sim/accessibility.h"
#include "servers/websocket_test_support.h"
#include "services/DataFileSyncState.h"
#include "services/HVApplicationChannels.h"
#include "services/HVApplicationResponsiveness.h"
#include "services/HVApplicationWindowLayout.h"
#include "services/HVCommandChannel.h"
#include "services/HVHeartbeatListenerPeer.h"
#include "services/HVLaunchedProcess.h"
#include "services/HVPageSession.h"
#include "support/build_paths.h"
#include "support/loopback_ports.h"
#include "support/wait_bounds.h"

namespace channeltest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LaunchWithChannelTest : public extapptest::ExtAppFixture {
 protected:
  std::vector<int32_t> endedWith;
  std::vector<int32_t> channelExits;
  std::unique_ptr<HVApplicationChannels> app;
  fs::path source;
  HVCommandChannel& channel = HVPageSession::current().channel;

  void SetUp() override {
    ExtAppFixture::SetUp();
    if (auto problem = wstest::nodePeerProblem()) GTEST_FAIL() << *problem;
    HVInstallChannelServers(HVPageSession::current());
    channel.reset();
    HVPageSession::current().layout.reset();
    HVCommandChannel::Host host;
    host.closeBrowserWithExitCode = [this](int32_t code) { channelExits.push_back(code); };
    host.baseUrl = [] { return std::string("https://exam.test/"); };
    channel.setHost(host);
    HVSettings::settings().mutableDictionary().set("WebSocketServerPort", 0);
    app = std::make_unique<HVApplicationChannels>(HVPageSession::current(),
                                                  [this](int32_t code) { endedWith.push_back(code); });
    source = dir / "data/Exam Prerequisites";
    HVPageSession::current().dataFiles.destinationPath = (source / "mac").string() + "/";
    const std::string appPath = hv::Paths::applications() + "/ExtApp.app";
    fs::create_directories(hv::Paths::applications());
    fs::copy(std::string(HV_SOURCE_DIR) + "/tests/fixtures/ext_app/ExtApp.app", appPath, fs::copy_options::recursive);
    writeScript(source / "mac/pre.sh", "echo pre >> \"$HOME/scripts\"");
    hv::Dictionary entry{{"Application Path", appPath},
                         {"Application Name", "ExtApp"},
                         {"PreLaunch Script Path", "pre.sh"},
                         {"Requires WSS", true}};
    servicetest::writeText((source / "mac/Application.plist").string(),
                           hv::Value(hv::Dictionary{{"ExtApp", hv::Value(entry)}}).toXMLPropertyList());
  }
  void TearDown() override {
    app.reset();
    channel.reset();
    channel.setHost({});
    HVPageSession::current().dataFiles.destinationPath.clear();
    ExtAppFixture::TearDown();
  }
  // Launches and waits for the channel's server and (unless told to hold) for the
  // application's end.
  void launch(bool waitForEnd = true) {
    app->launchApplication("ExtApp");
    ASSERT_TRUE(wstest::runUntil([&] { return channel.listeningPort() != 0; }));
    ASSERT_NE(app->launchedPid(), 0);
    if (waitForEnd) {
      ASSERT_TRUE(runner->waitForExit(app->launchedPid(), 20).has_value());
    }
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(channel.listeningPort()) + "/"; }
};

// The test application as a run by hand starts it: told both ports, it greets the channel
// and polls the listener until the channel closes.
TEST_F(LaunchWithChannelTest, TheTestApplicationGreetsTheChannelAndPollsTheListener) {
  HVHeartbeatListenerPeer& listener = HVPageSession::current().listener;
  std::vector<std::string> posted;
  HVHeartbeatListenerPeer::Host listenerHost;
  listenerHost.deliverToPage = [&](const std::string& body) { posted.push_back(body); };
  listener.setHost(listenerHost);
  listener.startAcrobatListener(0);
  ASSERT_TRUE(listener.listeningPort().has_value());
  // Free when asked: the application must know it before the channel's server starts.
  const int channelPort = hvtest::closedLoopbackPort();
  ASSERT_NE(channelPort, 0);
  HVSettings::settings().mutableDictionary().set("WebSocketServerPort", channelPort);
  const std::string nodeModules = std::string(HV_SOURCE_DIR) + "/tests/fixtures/node/node_modules";
  ::setenv("HV_EXT_APP_CHANNEL_PORT", std::to_string(channelPort).c_str(), 1);
  ::setenv("HV_EXT_APP_LISTENER_PORT", std::to_string(*listener.listeningPort()).c_str(), 1);
  ::setenv("NODE_PATH", nodeModules.c_str(), 1);
  app->launchApplication("ExtApp");
  for (const char* name : {"HV_EXT_APP_CHANNEL_PORT", "HV_EXT_APP_LISTENER_PORT", "NODE_PATH"}) ::unsetenv(name);
  const int pid = app->launchedPid();
  ASSERT_NE(pid, 0);

  EXPECT_TRUE(
      wstest::runUntil([&] { return !channel.intervalString().empty() && !posted.empty(); }, hvtest::kHangGuardSeconds))
      << "no HELO or no heartbeat post";
  EXPECT_TRUE(channel.isApplicationConnected());
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(json::parse(posted.front())["name"], "heartbeat");
  EXPECT_TRUE(endedWith.empty()) << "the application still runs";

  ASSERT_TRUE(HVLaunchedProcess::known());
  EXPECT_EQ(HVLaunchedProcess::known()->pid, pid);
  EXPECT_TRUE(runner->signal(pid, SIGTERM).ok());
  EXPECT_TRUE(runner->waitForExit(pid, 20).has_value());
  // Its end seen, its pid (which another process may get) names it no more.
  app->checkTermination();
  EXPECT_FALSE(HVLaunchedProcess::known());
  listener.stopAcrobatListener();
  listener.reset();
}

TEST_F(LaunchWithChannelTest, TheApplicationsEndIsHandedOverAfterPathwayUrl) {
  channel.setParameters(R"([{"name":"p","value":"1"}])");
  // The launched application runs until the hand-over is done, as a real one does: the
  // browser's watch of its end may look at any time.
  const fs::path release = dir / "release-ext-app";
  struct ReleaseAtEnd {
    fs::path file;
    ~ReleaseAtEnd() { std::ofstream{file}; }  // a failed test leaves no waiting process
  } releaseAtEnd{release};
  ::setenv("HV_EXT_APP_HOLD_UNTIL", release.c_str(), 1);
  launch(false);
  ::unsetenv("HV_EXT_APP_HOLD_UNTIL");
  const int launchedPid = app->launchedPid();
  // A Node peer speaks for it (the channel serves only the launched application's process).
  wstest::NodePeer peer(url());
  hv::RunningApplication standIn;
  standIn.name = "ExtApp";
  standIn.pid = peer.pid();
  channel.setLaunchedApplication(standIn, "ExtApp");
  ASSERT_TRUE(peer.waitFor("open"));
  peer.send(json{{"op", "send"}, {"text", "HELO"}});
  auto hello = peer.waitFor("message");
  ASSERT_TRUE(hello);
  json list = json::parse((*hello)["text"].get<std::string>())["data"][0];
  EXPECT_EQ(list[0]["name"], "p");
  EXPECT_EQ(list[1], (json{{"name", "baseurl"}, {"value", "https://exam.test/"}}));
  EXPECT_FALSE(channel.intervalString().empty());

  peer.send(json{{"op", "send"}, {"text", "PATHWAYURL$https://exam.test/next"}});
  // Other messages may come first on a busy machine: wait for the answer to this one.
  std::optional<json> received;
  do {
    received = peer.waitFor("message");
  } while (received && (*received)["text"].get<std::string>().find("PATHWAYURLRECEIVED") == std::string::npos);
  ASSERT_TRUE(received);
  EXPECT_TRUE(endedWith.empty()) << "the application still runs";
  servicetest::writeText(release.string(), "");
  ASSERT_TRUE(runner->waitForExit(launchedPid, 20).has_value());
  app->checkTermination();
  EXPECT_EQ(app->launchedPid(), 0) << "its end was seen";
  EXPECT_TRUE(endedWith.empty()) << "handed over";
  peer.send(json{{"op", "close"}, {"code", 1000}});
  ASSERT_TRUE(peer.waitFor("close"));
  EXPECT_TRUE(channelExits.empty());
}

TEST_F(LaunchWithChannelTest, WithoutHandOverTheEndEndsTheTestAndARestartSkipsThePreparation) {
  launch();
  app->checkTermination();
  EXPECT_EQ(endedWith, std::vector<int32_t>{0});
  EXPECT_EQ(*hv::files::readText((home / "scripts").string()), "pre\n");

  // The Restart button: the channel stops, and the next launch neither copies the
  // prerequisites nor runs the pre-launch script.
  app->restartAdobeApplication();
  EXPECT_FALSE(channel.hasServer());
  channel.setRestartByButton();
  fs::remove_all(source);  // a copy would fail now
  endedWith.clear();
  app->launchApplication("ExtApp");
  EXPECT_TRUE(endedWith.empty());
  EXPECT_EQ(*hv::files::readText((home / "scripts").string()), "pre\n");
  EXPECT_TRUE(wstest::runUntil([&] { return channel.listeningPort() != 0; }));
}

}  // namespace
}  // namespace channeltest
