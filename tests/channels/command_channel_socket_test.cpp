// The command channel over real loopback sockets: the program's WebSocket server with its
// delegate, and the Node `ws` client standing in for the external application.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "channels/channels_fixture.h"
#include "hv/paths.h"
#include "hv/run_loop.h"
#include "servers/websocket_test_support.h"
#include "services/HVApplicationBackups.h"
#include "services/HVPageSession.h"
#include "support/child_process.h"

namespace channeltest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class CommandChannelSocketTest : public ChannelsFixture {
 protected:
  HVCommandChannel& channel = HVPageSession::current().channel;

  void SetUp() override {
    ChannelsFixture::SetUp();
    if (auto problem = wstest::nodePeerProblem()) GTEST_FAIL() << *problem;
    // The channel serves only the launched application's process and its descendants: this
    // test program stands in for it, its Node peers are its children.
    launched(::getpid(), "ExtApp");
  }
  void launched(pid_t pid, const std::string& name) {
    hv::RunningApplication app;
    app.name = name;
    app.pid = pid;
    channel.setLaunchedApplication(app, name);
  }
  // Sets the channel up and waits for its server to listen.
  std::string startChannel(const std::string& parameters = "[]") {
    channel.setParameters(parameters);
    channel.setupWebSocketServer();
    EXPECT_TRUE(wstest::runUntil([&] { return channel.listeningPort() != 0; }));
    return "ws://127.0.0.1:" + std::to_string(channel.listeningPort()) + "/";
  }
  static void say(wstest::NodePeer& peer, const std::string& text) { peer.send(json{{"op", "send"}, {"text", text}}); }
  // The next text message's JSON.
  static json reply(wstest::NodePeer& peer) {
    auto message = peer.waitFor("message");
    if (!message) return json();
    return json::parse((*message)["text"].get<std::string>(), nullptr, false);
  }
  // Sends a command, then HELO; what came back first. Commands without a reply are
  // answered by the HELO, so the channel has handled them once it comes.
  json afterCommand(wstest::NodePeer& peer, const std::string& text) {
    say(peer, text);
    say(peer, "HELO");
    return reply(peer);
  }
};

TEST_F(CommandChannelSocketTest, OnlyTheFirstApplicationIsAcceptedAndABrowserOriginNever) {
  const std::string url = startChannel();
  wstest::NodePeer page(url, json{{"origin", "https://exam.test"}});
  auto refused = page.waitFor("unexpected-response");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"], 403);

  wstest::NodePeer app(url);
  ASSERT_TRUE(app.waitFor("open"));
  wstest::NodePeer second(url);
  auto again = second.waitFor("unexpected-response");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["status"], 403);

  // The accepted application goes on being answered.
  EXPECT_EQ(afterCommand(app, "ESEC")["command"], "HELO");
  EXPECT_EQ(securityCalls, 1);
  EXPECT_TRUE(channel.isApplicationConnected());
  EXPECT_TRUE(exitCodes.empty());

  // After the restart lets the next one in, a new application is accepted.
  channel.clearAcceptedSocket();
  app.send(json{{"op", "close"}, {"code", 1000}});
  ASSERT_TRUE(app.waitFor("close"));
  wstest::NodePeer restarted(url);
  EXPECT_TRUE(restarted.waitFor("open"));
}

// Any local process can reach a loopback port: only the launched application's process (or
// one it started) is served, and none while no application has been launched.
TEST_F(CommandChannelSocketTest, OnlyTheLaunchedApplicationIsServed) {
  channel.setLaunchedApplication(std::nullopt, "ExtApp");
  const std::string url = startChannel();
  wstest::NodePeer early(url);
  auto refused = early.waitFor("unexpected-response");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["status"], 403);

  // The launched application is another process: a peer that is not it, nor started by it,
  // is refused and does not count as the application connecting.
  auto other = hvtest::ChildProcess::start("/bin/sleep", {"infinity"});
  ASSERT_TRUE(other);
  launched(other->pid(), "ExtApp");
  wstest::NodePeer impostor(url);
  auto again = impostor.waitFor("unexpected-response");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["status"], 403);
  EXPECT_FALSE(channel.isApplicationConnected());

  // The launched application itself is served.
  wstest::NodePeer app(url);
  launched(app.pid(), "ExtApp");
  ASSERT_TRUE(app.waitFor("open"));
  EXPECT_EQ(afterCommand(app, "ESEC")["command"], "HELO");
  EXPECT_EQ(securityCalls, 1);
  EXPECT_TRUE(channel.isApplicationConnected());
}

// A flood of idle connections from other processes does not take the launched
// application's place on the channel.
TEST_F(CommandChannelSocketTest, AConnectionFloodLeavesTheLaunchedApplicationItsPlace) {
  const std::string url = startChannel();
  const uint16_t port = static_cast<uint16_t>(channel.listeningPort());
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::deque<int> open;
    while (!stop) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        open.push_back(fd);
        ++opened;
      } else if (fd >= 0) {
        ::close(fd);
      }
      if (open.size() > 2 * PSWebSocketServer::kMaxPendingConnections) {
        ::close(open.front());
        open.pop_front();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));  // about 2,000 a second
    }
    for (int fd : open) ::close(fd);
  });
  ASSERT_TRUE(wstest::runUntil([&] { return opened > static_cast<int>(PSWebSocketServer::kMaxPendingConnections); }));
  wstest::NodePeer app(url);
  launched(app.pid(), "ExtApp");
  EXPECT_TRUE(app.waitFor("open"));  // the flood slows everything down
  stop = true;
  flood.join();
}

TEST_F(CommandChannelSocketTest, HelloCarriesThePageListAndTheSetUpEntries) {
  HVSettings::settings().setDisplayMessages(hv::Value(hv::Dictionary{{"Busy", "\"%appname%\" is busy"}}));
  wstest::NodePeer app(startChannel(R"([{"name":"a","value":"x]y"},{"name":"formurid","value":"F-7"}])"));
  ASSERT_TRUE(app.waitFor("open"));
  say(app, "HELO");
  json hello = reply(app);
  ASSERT_EQ(hello["command"], "HELO");
  ASSERT_TRUE(hello["data"].is_array() && hello["data"].size() == 1);
  const json list = hello["data"][0];
  ASSERT_EQ(list.size(), 7u) << list.dump();
  EXPECT_EQ(list[0], (json{{"name", "a"}, {"value", "xy"}}));  // the "]" is gone
  EXPECT_EQ(list[2]["name"], "baseurl");
  EXPECT_EQ(list[2]["value"], fake->baseUrl() + "/Mac/");
  EXPECT_EQ(list[3]["value"], HVCommandChannel::screenResolution());
  EXPECT_EQ(list[4], (json{{"name", "accept-backup-restore"}, {"value", "1"}}));
  EXPECT_EQ(list[5], (json{{"name", "accept-sha-backup-restore"}, {"value", "1"}}));
  // The messages arrive as one escaped JSON text with the application's name in it.
  json messages = json::parse(list[6]["value"].get<std::string>());
  EXPECT_EQ(messages["Busy"], "\"ExtApp\" is busy");
  EXPECT_EQ(channel.formIdentifier(), "F-7");
  EXPECT_TRUE(channel.helloReceived());
}

TEST_F(CommandChannelSocketTest, FindIdPathAnswersByHowManyFoldersCarryTheId) {
  HVPageSession::current().dataFiles.folder = "PRG";
  HVPageSession::current().dataFiles.destinationPath = (dir / "exam/PRG").string() + "/";

  wstest::NodePeer app(startChannel());
  ASSERT_TRUE(app.waitFor("open"));
  struct Case {
    const char* id;
    const char* status;
    std::string path;
  } cases[] = {{"F-1", "0", (dir / "exam/one").string() + "/"}, {"F-2", "3", ""}, {"F-3", "1", ""}, {"F-9", "1", ""}};
  // The search folder is the destination with the folder name taken out of it.
  fs::create_directories(dir / "exam/one/F-1");
  fs::create_directories(dir / "exam/one/F-2");
  fs::create_directories(dir / "exam/two/F-2");
  servicetest::writeText((dir / "exam/one/F-3").string(), "file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    say(app, std::string("FINDIDPATH$") + c.id);
    json answer = reply(app);
    EXPECT_EQ(answer["command"], "FINDIDPATH");
    EXPECT_EQ(answer["data"][0]["status"], c.status);
    EXPECT_EQ(answer["data"][0]["path"], c.path);
  }
}

// Commands that cannot be carried out are logged and otherwise ignored, as unknown ones are:
// none ends the browser.
TEST_F(CommandChannelSocketTest, BadInputIsIgnoredAndTheChannelGoesOn) {
  const std::string working = HVCommandChannel::workingFolder();
  const fs::path looped = fs::path(working) / "looped";
  fs::create_directories(looped);
  fs::create_symlink("one", looped / "two");
  fs::create_symlink("two", looped / "one");
  fs::create_directories(HVApplicationBackups::getBackupRootPath("df"));  // a backup to restore
  const std::string file = working + "/answer.txt";
  servicetest::writeText(file, "work");
  // A link in the working folder to a folder outside it, which nothing may write into.
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "target");
  fs::create_directory_symlink(outside / "target", fs::path(working) / "link_dir");
  servicetest::writeText(working + "/ok.txt", "backed up");
  // A command with a NUL where the text has "@".
  auto nul = [](std::string text) {
    std::replace(text.begin(), text.end(), '@', '\0');
    return text;
  };
  wstest::NodePeer app(startChannel());
  ASSERT_TRUE(app.waitFor("open"));
  for (const std::string& text : std::vector<std::string>{
           "HELOX", "ESEC ", "helo", "LOG$", "REST::", "BAK::", "BAK::only::three", "SHABAK::x", "REST::nofields",
           "LOGURL$", "LOGURL$https://nowhere.test/log", "FINDIDPATH$", "PATHWAYURL$", "nonsense", "",
           // The base path is the working path itself: no file is named under it.
           "BAK::df::p::" + file + "::" + file, "SHABAK::df::/nothing::" + file + "::" + file,
           "BAK::df::p::" + working + "::" + working, "BAK::df::p::" + working + "/",
           // A folder holding a link loop, and a path through the loop.
           "REST::df::" + looped.string(), "REST::df::" + (looped / "one/inner").string(),
           "BAK::df::p::" + (looped / "one").string(),
           // A backup to restore, then restores that leave through the link once a missing
           // folder before its ".." is created.
           "BAK::df::p::" + working + "/ok.txt", "REST::df::" + working + "/nx2/../link_dir/..",
           "REST::df::" + working + "/nx3/../link_dir/restored_here",
           // A NUL in the data file's name or in a path: the system would stop reading there.
           nul("BAK::df@x::p::" + working + "/ok.txt"), nul("SHABAK::df@x::p::" + working + "/ok.txt::"),
           nul("REST::df@x::" + working), nul("REST::df::" + working + "@/x"),
           nul("BAK::df::p::" + working + "/ok.txt@/../../x")}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(afterCommand(app, text)["command"], "HELO");
  }
  std::vector<std::string> writtenOutside;
  for (const auto& entry : fs::recursive_directory_iterator(outside)) writtenOutside.push_back(entry.path().string());
  EXPECT_EQ(writtenOutside, std::vector<std::string>{(outside / "target").string()});
  EXPECT_FALSE(fs::exists(fs::path(working) / "nx2"));
  // The backup the NUL commands would have named by the cut name is still there.
  EXPECT_TRUE(fs::exists(HVApplicationBackups::getBackupRootPath("df") + "ok.txt.zip"));
  // The restore went on past the loop: its manifest lists what it could.
  hv::Result<std::string> manifest = hv::files::readText((looped / HVApplicationBackups::kManifestName).string());
  ASSERT_TRUE(manifest.ok());
  EXPECT_NE(manifest->find("one"), std::string::npos) << *manifest;
  // Binary frames (not UTF-8 either) and a large text are not commands.
  app.send(json{{"op", "send"}, {"base64", "/wD+AQ=="}, {"binary", true}});
  app.send(json{{"op", "send"}, {"repeat", "L"}, {"length", 2 * 1024 * 1024}});
  EXPECT_EQ(afterCommand(app, "LOG$ ")["command"], "HELO");
  EXPECT_EQ(securityCalls, 0);
  EXPECT_FALSE(channel.navigationHandOver());
  EXPECT_TRUE(exitCodes.empty());
}

TEST_F(CommandChannelSocketTest, ChannelLossEndsTheTestWithItsCode) {
  {
    // The application closes its socket: 73.
    wstest::NodePeer app(startChannel());
    ASSERT_TRUE(app.waitFor("open"));
    app.send(json{{"op", "close"}, {"code", 1000}});
    ASSERT_TRUE(wstest::runUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(exitCodes, std::vector<int32_t>{73});
  }
  {
    // It vanishes in the middle of a command: the channel ends the test once, with 72 or 73.
    resetChannels();
    exitCodes.clear();
    launched(::getpid(), "ExtApp");
    wstest::NodePeer app(startChannel());
    ASSERT_TRUE(app.waitFor("open"));
    app.send(json{{"op", "send"}, {"text", "BAK::data"}, {"fin", false}});
    app.send(json{{"op", "terminate"}});
    ASSERT_TRUE(wstest::runUntil([&] { return !exitCodes.empty(); }));
    ASSERT_EQ(exitCodes.size(), 1u);
    EXPECT_TRUE(exitCodes[0] == 72 || exitCodes[0] == 73) << exitCodes[0];
  }
  {
    // CLOS while the application is not running: 71.
    resetChannels();
    exitCodes.clear();
    launched(::getpid(), "NotRunning");
    wstest::NodePeer app(startChannel());
    ASSERT_TRUE(app.waitFor("open"));
    say(app, "CLOS");
    ASSERT_TRUE(wstest::runUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(exitCodes.front(), 71);
  }
  {
    // A port another program holds: the server cannot listen, 72.
    resetChannels();
    exitCodes.clear();
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    HVSettings::settings().mutableDictionary().set("WebSocketServerPort", static_cast<int>(ntohs(address.sin_port)));
    channel.setupWebSocketServer();
    EXPECT_TRUE(wstest::runUntil([&] { return !exitCodes.empty(); }));
    EXPECT_EQ(exitCodes, std::vector<int32_t>{72});
    ::close(holder);
  }
}

TEST_F(CommandChannelSocketTest, PathwayUrlIsAnsweredAndDisarmsTheChannelLossExits) {
  launched(::getpid(), "NotRunning");
  wstest::NodePeer app(startChannel());
  ASSERT_TRUE(app.waitFor("open"));
  say(app, "PATHWAYURL$https://exam.test/next?step=2");
  EXPECT_EQ(reply(app), (json{{"command", "PATHWAYURLRECEIVED"}}));
  EXPECT_EQ(channel.navigationURL(), "https://exam.test/next?step=2");
  EXPECT_EQ(afterCommand(app, "CLOS")["command"], "HELO");
  app.send(json{{"op", "close"}, {"code", 1000}});
  ASSERT_TRUE(app.waitFor("close"));
  // The channel has taken the close in: a loss it did not excuse would have ended the run.
  ASSERT_TRUE(wstest::runUntil([&] { return !channel.hasOpenSocket() && !channel.isHoldingEvents(); }));
  EXPECT_TRUE(exitCodes.empty());
}

// The application's close or its socket's loss right after PATHWAYURL$ behind a backup:
// the hand-over comes first, so the run goes on; without it, the loss ends the run.
TEST_F(CommandChannelSocketTest, ALossAfterPathwayUrlBehindABackupLeavesTheRunGoing) {
  const std::string file = HVCommandChannel::workingFolder() + "/small.txt";
  servicetest::writeText(file, "answer");
  struct Case {
    const char* name;
    bool handOver;
    const char* op;
    std::vector<int32_t> exits;
  } cases[] = {{"close after the hand-over", true, "close", {}},
               {"lost after the hand-over", true, "terminate", {}},
               {"close", false, "close", {73}},
               {"lost", false, "terminate", {72}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetChannels();
    exitCodes.clear();
    launched(::getpid(), "ExtApp");
    wstest::NodePeer app(startChannel());
    ASSERT_TRUE(app.waitFor("open"));
    ASSERT_TRUE(wstest::runUntil([&] { return channel.hasOpenSocket(); }));
    say(app, "BAK::df::p::" + file);
    if (c.handOver) say(app, "PATHWAYURL$https://exam.test/next");
    app.send(json{{"op", c.op}, {"code", 1000}});
    ASSERT_TRUE(wstest::runUntil([&] { return !channel.hasOpenSocket() && !channel.isHoldingEvents(); }));
    EXPECT_EQ(exitCodes, c.exits);
    EXPECT_EQ(channel.navigationHandOver(), c.handOver);
    EXPECT_TRUE(fs::exists(HVApplicationBackups::getBackupRootPath("df") + "small.txt.zip"));
  }
}

TEST_F(CommandChannelSocketTest, BackupAndRestoreCommandsWorkOnTheApplicationsFiles) {
  const fs::path pristine = dir / "pristine.txt";
  const fs::path working = fs::path(HVCommandChannel::workingFolder()) / "F-1";
  fs::create_directories(working);
  servicetest::writeText(pristine.string(), "original");
  servicetest::writeText((working / "answer.txt").string(), "original");
  wstest::NodePeer app(startChannel());
  ASSERT_TRUE(app.waitFor("open"));
  const std::string backupRoot = HVApplicationBackups::getBackupRootPath("data1");

  // SHABAK:: backs up only when the working file differs from the pristine one.
  afterCommand(
      app, "SHABAK::data1::" + pristine.string() + "::" + (working / "answer.txt").string() + "::" + working.string());
  EXPECT_FALSE(fs::exists(backupRoot));
  servicetest::writeText((working / "answer.txt").string(), "my work");
  afterCommand(
      app, "SHABAK::data1::" + pristine.string() + "::" + (working / "answer.txt").string() + "::" + working.string());
  EXPECT_TRUE(fs::exists(backupRoot));

  // REST:: brings the work back into a fresh working folder, with the manifest.
  fs::remove_all(working);
  fs::create_directories(working);
  afterCommand(app, "REST::data1::" + working.string());
  hv::Result<std::string> restored = hv::files::readText((working / "answer.txt").string());
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored, "my work");
  EXPECT_TRUE(fs::exists(working / HVApplicationBackups::kManifestName));

  // BAK:: with a name that leaves the backup folder writes nothing anywhere.
  afterCommand(app, "BAK::../escape::" + pristine.string() + "::" + (working / "answer.txt").string());
  EXPECT_FALSE(fs::exists(fs::path(backupRoot).parent_path().parent_path() / "escape"));

  // Paths outside the working folder, also through a link inside it, are neither copied
  // into a backup nor written by a restore.
  servicetest::writeText((dir / "secret.txt").string(), "not the application's");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir.path(), working / "out");
  const std::string besideWorkingFolder = fs::path(HVCommandChannel::workingFolder()).parent_path().string() + "2";
  fs::create_directories(besideWorkingFolder);
  for (const std::string& path : {(dir / "secret.txt").string(), (working / "out/secret.txt").string(),
                                  (working / "../../secret.txt").string()}) {
    SCOPED_TRACE(path);
    afterCommand(app, "BAK::data2::" + pristine.string() + "::" + path);
    EXPECT_FALSE(fs::exists(HVApplicationBackups::getBackupRootPath("data2")));
  }
  for (const std::string& folder :
       {(dir / "elsewhere").string(), (working / "out/elsewhere").string(), besideWorkingFolder}) {
    SCOPED_TRACE(folder);
    afterCommand(app, "REST::data1::" + folder);
    EXPECT_FALSE(fs::exists(fs::path(folder) / HVApplicationBackups::kManifestName));
  }
  EXPECT_TRUE(exitCodes.empty());
}

// A folder of the working folder swapped with a link to outside, again and again, while
// restores write into it: the walk beneath the working folder meets the link and refuses
// it, so nothing lands outside.
TEST_F(CommandChannelSocketTest, RestoresWriteNothingOutsideWhileAFolderIsSwappedWithALink) {
  const fs::path working(HVCommandChannel::workingFolder());
  servicetest::writeText((working / "f.txt").string(), "work");
  const fs::path outside = dir / "outside";
  fs::create_directories(outside / "d");
  fs::create_directories(working / "r/d");
  fs::create_directory_symlink(outside, working / "rl");
  wstest::NodePeer app(startChannel());
  ASSERT_TRUE(app.waitFor("open"));
  EXPECT_EQ(afterCommand(app, "BAK::race::p::" + (working / "f.txt").string())["command"], "HELO");

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  const std::string folder = (working / "r").string(), link = (working / "rl").string();
  std::thread swapper([&] {
    while (!stop)
      if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  for (int restore = 0; restore < 300; ++restore)
    ASSERT_EQ(afterCommand(app, "REST::race::" + (working / "r/d").string())["command"], "HELO");
  stop = true;
  swapper.join();
  EXPECT_GT(swaps, 0);

  std::vector<std::string> writtenOutside;
  for (const auto& entry : fs::recursive_directory_iterator(outside)) writtenOutside.push_back(entry.path().string());
  EXPECT_EQ(writtenOutside, std::vector<std::string>{(outside / "d").string()});
  // The restores that met the folder itself went on.
  const fs::path restored = (fs::is_symlink(working / "r") ? working / "rl" : working / "r") / "d";
  EXPECT_TRUE(fs::exists(restored / "f.txt"));
  EXPECT_TRUE(exitCodes.empty());
}

// The working folder itself, or a folder above it, that is a link to outside, or the working
// folder swapped with one again and again while restores run: the working folder is held
// open from the moment it is checked, so nothing is read from or written outside.
TEST_F(CommandChannelSocketTest, AWorkingFolderThatIsOrBecomesALinkLeadsNowhereElse) {
  const fs::path working = fs::path(HVCommandChannel::workingFolder()).parent_path();  // no trailing "/"
  const fs::path above = working.parent_path();                                        // ~/Applications/ORN
  const fs::path outside = dir / "outside";
  servicetest::writeText((working / "ok.txt").string(), "backed up");
  wstest::NodePeer app(startChannel());
  ASSERT_TRUE(app.waitFor("open"));
  ASSERT_EQ(afterCommand(app, "BAK::lk::p::" + (working / "ok.txt").string())["command"], "HELO");
  const std::string backup = HVApplicationBackups::getBackupRootPath("lk") + "ok.txt.zip";
  ASSERT_TRUE(fs::exists(backup));
  const auto writtenOutside = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(outside)) found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    return found;
  };
  // Each case makes `moved` a link to `outside` (the real folder kept aside as `kept`).
  const struct {
    const char* name;
    fs::path moved;
  } cases[] = {{"the working folder", working}, {"the folder above it", above}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(outside / "sub");
    servicetest::writeText((outside / "Exam Files/ok.txt").string(), "outside's own");
    servicetest::writeText((outside / "ok.txt").string(), "outside's own");
    const std::vector<std::string> before = writtenOutside();
    const fs::path kept = c.moved.string() + ".kept";
    fs::rename(c.moved, kept);
    fs::create_directory_symlink(outside, c.moved);
    fs::remove(backup);
    for (const std::string& command : {"REST::lk::" + working.string(), "REST::lk::" + (working / "sub").string(),
                                       "BAK::lk::p::" + (working / "ok.txt").string()})
      EXPECT_EQ(afterCommand(app, command)["command"], "HELO") << command;
    EXPECT_EQ(writtenOutside(), before);
    hv::Result<std::string> untouched = hv::files::readText((outside / "ok.txt").string());
    EXPECT_TRUE(untouched.ok() && *untouched == "outside's own");
    EXPECT_FALSE(fs::exists(backup));  // nothing was read from outside either
    fs::remove(c.moved);
    fs::rename(kept, c.moved);
    fs::remove_all(outside);
  }

  // Swapped with a link in a loop while restores run.
  ASSERT_EQ(afterCommand(app, "BAK::lk::p::" + (working / "ok.txt").string())["command"], "HELO");
  fs::create_directories(outside / "sub");
  const std::vector<std::string> before = writtenOutside();
  const fs::path link = working.string() + ".link";
  fs::create_directory_symlink(outside, link);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop)
      if (::renameat2(AT_FDCWD, working.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
  });
  // The swapper is joined whatever the answers: a failure must not leave it running.
  int answered = 0;
  while (answered < 300 &&
         afterCommand(app, "REST::lk::" + (working / (answered % 2 ? "sub" : "")).string())["command"] == "HELO")
    ++answered;
  stop = true;
  swapper.join();
  EXPECT_EQ(answered, 300);
  EXPECT_GT(swaps, 0);
  EXPECT_EQ(writtenOutside(), before);
  EXPECT_TRUE(exitCodes.empty());
}

// The channel's file work runs off the main thread: while a large backup runs, the main loop
// serves its timers, and the command after it is answered once it is done.
TEST_F(CommandChannelSocketTest, ALargeBackupLeavesTheMainLoopRunningAndAnswersKeepTheirOrder) {
  const std::string big = HVCommandChannel::workingFolder() + "/big.bin";
  servicetest::writeText(big, "");
  fs::resize_file(big, 2ull << 30);  // 2 GiB, sparse
  const std::string archive = HVApplicationBackups::getBackupRootPath("big") + "big.bin.zip";
  wstest::NodePeer app(startChannel());
  ASSERT_TRUE(app.waitFor("open"));

  say(app, "BAK::big::p::" + big);
  say(app, "HELO");
  // The main loop runs while the backup is under way: it sees the work in flight before the
  // archive is there, however fast the machine zips. Work done on the main thread would be
  // over, its archive in place, before the loop could look.
  bool ranMeanwhile = false;
  ASSERT_TRUE(wstest::runUntil([&] {
    ranMeanwhile = ranMeanwhile || (channel.isHoldingEvents() && !fs::exists(archive));
    return ranMeanwhile || fs::exists(archive);
  }));
  EXPECT_TRUE(ranMeanwhile) << "the backup ended before the main loop ran";
  // HELO comes back after the backup it followed.
  std::optional<json> message = app.waitFor("message", 900);
  ASSERT_TRUE(message);
  EXPECT_EQ(json::parse((*message)["text"].get<std::string>())["command"], "HELO");
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_TRUE(exitCodes.empty());
}

TEST_F(CommandChannelSocketTest, LogUrlSendsASignedRequestOnlyToTheServiceHost) {
  wstest::NodePeer app(startChannel());
  ASSERT_TRUE(app.waitFor("open"));
  afterCommand(app, "LOGURL$" + fake->baseUrl() + "/Mac/AppLog?b=1&a=2&b=3");
  afterCommand(app, "LOGURL$https://elsewhere.test:1/Mac/AppLog?c=1");
  ASSERT_TRUE(wstest::runUntil([&] { return !fake->requestsTo("/Mac/AppLog").empty(); }));
  std::vector<hvtest::ServiceRequest> sent = fake->requestsTo("/Mac/AppLog");
  ASSERT_FALSE(sent.empty());
  for (const hvtest::ServiceRequest& request : sent) EXPECT_EQ(request.query, sent[0].query);
  std::vector<std::string> names;
  for (const auto& [name, value] : sent[0].params) names.push_back(name);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"b", "a", "AgentIdentifier", "hvVersion"}));
  EXPECT_EQ(sent[0].param("b"), "3");
  EXPECT_EQ(sent[0].param("AgentIdentifier"), "MacOSXHV");
  EXPECT_EQ(sent[0].param("hvVersion"), "3.1.0");
  EXPECT_TRUE(sent[0].signatureValid);
}

TEST_F(CommandChannelSocketTest, MessagesToThePanelGoOnlyOnASecureChannel) {
  wstest::NodePeer app(startChannel());
  ASSERT_TRUE(app.waitFor("open"));
  ASSERT_EQ(afterCommand(app, "LOG$ ready")["command"], "HELO");  // the channel holds the socket now
  HVPageSession::current().channel.sendMessageToPanel("not sent");
  channel.setSecureChannel(true);
  HVPageSession::current().channel.sendMessageToPanel("say \"hi\"");
  json message = reply(app);
  EXPECT_EQ(message["command"], "MESSG");
  EXPECT_EQ(message["data"], json::array({"say \"hi\""}));
}

}  // namespace
}  // namespace channeltest
