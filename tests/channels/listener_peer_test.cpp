// The page's side of the heartbeat listener over a real loopback HTTP connection, and the
// document steps that go with it.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>

#include "channels/channels_fixture.h"
#include "hv/clock.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/process_table.h"
#include "hv/run_loop.h"
#include "hv/user_defaults.h"
#include "services/HVLaunchedProcess.h"
#include "services/HVPageSession.h"
#include "support/child_process.h"
#include "support/loopback_client.h"

namespace channeltest {
namespace {

namespace fs = std::filesystem;

// Each test runs on a virtual clock that SetUp makes shared and TearDown swaps back for the saved
// real one. It records what the listener hands the page and every script it evaluates, and sets
// AcrobatHeartbeatIntervalInSeconds to 10 in the settings' Properties before every test.
class ListenerPeerTest : public ChannelsFixture {
 protected:
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  std::shared_ptr<hv::Clock> realClock;
  HVHeartbeatListenerPeer& peer = HVPageSession::current().listener;
  std::vector<std::string> bodies;
  std::vector<std::string> scripts;

  void SetUp() override {
    ChannelsFixture::SetUp();
    // Saved before the swap so TearDown can restore it; the restore comes after the base TearDown,
    // so that teardown still runs on the virtual clock.
    realClock = hv::Clock::sharedPtr();
    hv::Clock::setShared(clock);
    HVHeartbeatListenerPeer::Host host;
    host.deliverToPage = [this](const std::string& body) { bodies.push_back(body); };
    // Calls done at once, so each script counts as finished as soon as it is recorded, and scripts
    // keeps them in the order asked.
    host.evaluateScript = [this](const std::string& script, std::function<void()> done) {
      scripts.push_back(script);
      done();
    };
    peer.setHost(host);
    hv::Dictionary properties{{"AcrobatHeartbeatIntervalInSeconds", 10}};
    HVSettings::settings().mutableDictionary().set("Properties", hv::Value(properties));
  }
  void TearDown() override {
    // Cleared first so no callback capturing this fixture can run once its vectors are gone.
    peer.setHost({});
    ChannelsFixture::TearDown();
    hv::Clock::setShared(realClock);
  }
  // Port 0 lets the system pick a free port; if none is bound, the expectation fails and 0 is
  // returned, so the client's connection fails rather than the test stopping here.
  uint16_t start() {
    peer.startAcrobatListener(0);
    EXPECT_TRUE(peer.listeningPort().has_value());
    return peer.listeningPort().value_or(0);
  }
  // A minimal HTTP/1.1 request whose Content-Length is the body's byte count, e.g. "hi" gives 2;
  // the reply is nullopt when none could be read.
  static std::optional<hvtest::HTTPReply> post(hvtest::LoopbackClient& client, const std::string& path,
                                               const std::string& body) {
    client.send("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
    return client.readResponse();
  }
  static std::optional<hvtest::HTTPReply> get(hvtest::LoopbackClient& client, const std::string& path) {
    client.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    return client.readResponse();
  }
  // Bodies reach the page through the main loop, so the loop is run briefly before bodies is
  // checked.
  static void deliver() { hv::RunLoop::main().runFor(0.01); }
  // The launched application as the channel knows it.
  static void launched(pid_t pid) {
    hv::RunningApplication app;
    app.name = "Acrobat";
    app.pid = pid;
    HVPageSession::current().channel.setLaunchedApplication(app, app.name);
  }
};

TEST_F(ListenerPeerTest, PostsReachThePageAndEachPollTakesOneQueuedMessage) {
  // With this program's own pid launched, the client's connection belongs to the launched
  // application.
  launched(::getpid());  // this test program posts as the launched application
  hvtest::LoopbackClient client(start());
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(peer.getLastAcrobatHeartBeat().isNull());
  peer.sendToAcrobat(std::string("{\"first\":1}"));
  peer.sendToAcrobat(std::string("second"));
  // Nothing is queued for nullopt, so exactly two messages wait.
  peer.sendToAcrobat(std::nullopt);  // nothing queued

  struct Poll {
    const char* body;
    const char* delivered;
    const char* reply;
  } polls[] = {{"{\"a\":1}", "{\"a\":1}", "{\"first\":1}"},
               {"not json at all", "not json at all", "second"},
               {"\r\n", "", HVHeartbeatListenerPeer::kDefaultReply},
               {"", "", HVHeartbeatListenerPeer::kDefaultReply}};
  for (const Poll& p : polls) {
    SCOPED_TRACE(p.body);
    auto reply = post(client, "/post", p.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, p.reply);
  }
  deliver();
  EXPECT_EQ(bodies, (std::vector<std::string>{"{\"a\":1}", "not json at all", "", ""}));
  // Null before any post, an integer once a post has been taken.
  EXPECT_TRUE(peer.getLastAcrobatHeartBeat().isInt());
  EXPECT_TRUE(HVPageSession::current().channel.isApplicationConnected());
}

// Any local process can post to the listener: only the launched application's posts (its
// process or one it started) mark the application connected.
TEST_F(ListenerPeerTest, OnlyTheLaunchedApplicationsPostsMarkItConnected) {
  // Started before the client's socket exists, so it does not hold it too.
  auto other = hvtest::ChildProcess::start("/bin/sleep", {"infinity"});
  ASSERT_TRUE(other);
  hvtest::LoopbackClient client(start());
  ASSERT_TRUE(post(client, "/post", "before any launch"));
  // The launched pid is now the sleeping child's, so this program's posts are not the
  // application's.
  launched(other->pid());
  ASSERT_TRUE(post(client, "/post", "not the application"));
  deliver();
  // Both posts reach the page although neither marks the application connected.
  EXPECT_EQ(bodies.size(), 2u);  // the page still gets what was posted
  EXPECT_FALSE(HVPageSession::current().channel.isApplicationConnected());
  launched(::getpid());
  ASSERT_TRUE(post(client, "/post", "the application"));
  // The mark is awaited on the main loop, up to 30 seconds, rather than read at once after the
  // reply.
  EXPECT_TRUE(
      hv::RunLoop::main().runUntil([] { return HVPageSession::current().channel.isApplicationConnected(); }, 30));
  deliver();
  EXPECT_EQ(bodies.size(), 3u);
}

// The launched application is known by its pid and start time. Once it ended the kernel may
// give its pid to another process (here this program, the launched one having started at
// another time under the same pid): that process's connections are not the application's,
// and after the application's end is seen no connection is.
TEST_F(ListenerPeerTest, AProcessThatTookTheLaunchedApplicationsPidIsNotIt) {
  const uint16_t port = start();
  hvtest::LoopbackClient client(port);
  ASSERT_TRUE(client.connected());
  // getsockname gives the client's own port, so ends names both sides of the connection as the
  // channel sees them.
  sockaddr_in own{};
  socklen_t length = sizeof own;
  ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &length), 0);
  const HVLocalPeer ends{"127.0.0.1", ntohs(own.sin_port), "127.0.0.1", port};
  // The identity is the pid together with the process's start time.
  const std::optional<hv::ProcessIdentity> self = hv::ProcessTable::identityOf(::getpid());
  ASSERT_TRUE(self);

  launched(::getpid());
  EXPECT_TRUE(HVCommandChannel::isPeerOfLaunchedApplication(ends));
  // Same pid, but a start time one second earlier: that identity is an earlier holder of the pid,
  // so this process no longer matches it.
  HVLaunchedProcess::set(hv::ProcessIdentity{self->pid, self->startTime - 1});
  EXPECT_FALSE(HVCommandChannel::isPeerOfLaunchedApplication(ends)) << "the pid's new holder is favoured";
  HVLaunchedProcess::set(self);
  // Once the end is recorded, the launched identity matches no connection.
  HVLaunchedProcess::ended(::getpid());
  EXPECT_FALSE(HVCommandChannel::isPeerOfLaunchedApplication(ends)) << "an ended application is still known";
  // Pids passed as the second argument are still checked after the end.
  EXPECT_TRUE(HVCommandChannel::isPeerOfLaunchedApplication(ends, {::getpid()}));  // the other roots still count
}

TEST_F(ListenerPeerTest, OtherRequestsAreHeartbeatsOnly) {
  hvtest::LoopbackClient client(start());
  peer.sendToAcrobat(std::string("kept"));
  // Only POST to exactly /post delivers a body or takes from the queue; a trailing slash or a
  // query string does not match.
  for (const char* path : {"/", "/post/", "/status?x=1"}) {
    auto reply = get(client, path);
    ASSERT_TRUE(reply) << path;
    EXPECT_EQ(reply->body, HVHeartbeatListenerPeer::kDefaultReply);
  }
  // A POST to another path is answered the same way, with nothing delivered.
  auto other = post(client, "/elsewhere", "{}");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, HVHeartbeatListenerPeer::kDefaultReply);
  deliver();
  EXPECT_TRUE(bodies.empty());
  EXPECT_FALSE(HVPageSession::current().channel.isApplicationConnected());
  // These requests still set the last heartbeat.
  EXPECT_FALSE(peer.getLastAcrobatHeartBeat().isNull());
  // Only this poll takes the message queued before the other requests.
  EXPECT_EQ(post(client, "/post", "x")->body, "kept");  // the queue was left alone
}

// A page callback that fails is logged: the listener and the page go on.
TEST_F(ListenerPeerTest, APageThatFailsOnABodyDoesNotEndTheListener) {
  launched(::getpid());
  HVHeartbeatListenerPeer::Host host;
  // A throw for the body "fails" still leaves a 200 reply and a listener that goes on.
  host.deliverToPage = [this](const std::string& body) {
    if (body == "fails") throw std::runtime_error("the page could not take it");
    bodies.push_back(body);
  };
  peer.setHost(host);
  hvtest::LoopbackClient client(start());
  peer.sendToAcrobat(std::string("queued"));
  for (const char* body : {"fails", "after"}) {
    SCOPED_TRACE(body);
    auto reply = post(client, "/post", body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    deliver();
  }
  EXPECT_EQ(bodies, std::vector<std::string>{"after"});
  // The one queued message was taken by one of the two polls above, so this poll gets the default
  // reply.
  EXPECT_EQ(post(client, "/post", "again")->body, HVHeartbeatListenerPeer::kDefaultReply);
}

TEST_F(ListenerPeerTest, ThePageIsToldOncePerSilence) {
  const uint16_t port = start();
  // 35 virtual seconds with no request yet: no timeout is raised.
  hv::RunLoop::main().runFor(35);
  EXPECT_TRUE(scripts.empty()) << "nothing before the first request";

  // Fresh connections: the listener drops idle ones while the clock runs on.
  hvtest::LoopbackClient client(port);
  ASSERT_TRUE(post(client, "/post", "hi"));
  // Its description becomes the argument of the timeout script.
  const std::string last = peer.getLastAcrobatHeartBeat().description();
  hv::RunLoop::main().runFor(45);
  // 45 silent seconds bring exactly one HandleAcrobatTimeout; the rest of the silence adds none.
  ASSERT_EQ(scripts, std::vector<std::string>{"HandleAcrobatTimeout(" + last + ")"});

  hvtest::LoopbackClient again(port);
  // A new post starts a new silence, which brings a second timeout.
  ASSERT_TRUE(post(again, "/post", "back"));
  hv::RunLoop::main().runFor(45);
  EXPECT_EQ(scripts.size(), 2u);

  // Stopped, the listener no longer answers and the check ends.
  peer.stopAcrobatListener();
  EXPECT_FALSE(peer.isRunning());
  // With the listener stopped, the same 45 seconds add nothing.
  hv::RunLoop::main().runFor(45);
  EXPECT_EQ(scripts.size(), 2u);
}

TEST_F(ListenerPeerTest, APortBeyondSixteenBitsListensOnItsLowBits) {
  const uint16_t port = start();
  // Only the low 16 bits count: if port were 50000, 115536 is asked for and 50000 is listened on,
  // the new listener replacing the old one.
  peer.startAcrobatListener(port + 65536);  // a new listener in place of the old one
  EXPECT_EQ(peer.listeningPort(), port);
  hvtest::LoopbackClient client(port);
  auto reply = get(client, "/");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, HVHeartbeatListenerPeer::kDefaultReply);
}

// ---- documents ------------------------------------------------------------------------

class AcrobatDocumentsTest : public ChannelsFixture {};

TEST_F(AcrobatDocumentsTest, CopyingHonoursOverrideAndThePristineMarker) {
  HVAcrobatDocuments& documents = HVPageSession::current().documents;
  // %localpristine% resolves to the folder two levels above the destination: with destination
  // PRG/Exam Prerequisites/mac/, that is PRG.
  const fs::path pristine = dir / "data/PRG";
  HVPageSession::current().dataFiles.destinationPath = (pristine / "Exam Prerequisites/mac").string() + "/";
  servicetest::writeText((pristine / "form.pdf").string(), "pristine form");

  EXPECT_TRUE(documents.copyAcrobatDocumentsFrom("%localpristine%/form.pdf", "~/Work/a/form.pdf", false));
  EXPECT_EQ(*hv::files::readText((home / "Work/a/form.pdf").string()), "pristine form");
  servicetest::writeText((home / "Work/a/form.pdf").string(), "candidate's work");
  // Without override an existing target is kept; with override it is overwritten.
  EXPECT_TRUE(documents.copyAcrobatDocumentsFrom("%localpristine%/form.pdf", "~/Work/a/form.pdf", false));
  EXPECT_EQ(*hv::files::readText((home / "Work/a/form.pdf").string()), "candidate's work");
  EXPECT_TRUE(documents.copyAcrobatDocumentsFrom("%localpristine%/form.pdf", "~/Work/a/form.pdf", true));
  EXPECT_EQ(*hv::files::readText((home / "Work/a/form.pdf").string()), "pristine form");
  // A missing source gives false.
  EXPECT_FALSE(documents.copyAcrobatDocumentsFrom("%localpristine%/missing.pdf", "~/Work/b.pdf", true));

  // No destination yet: the marker becomes an empty text.
  HVPageSession::current().dataFiles.destinationPath.clear();
  EXPECT_FALSE(documents.copyAcrobatDocumentsFrom("%localpristine%/form.pdf", "~/Work/c.pdf", true));
}

TEST_F(AcrobatDocumentsTest, InitVenlaNamesBothFoldersAndCreatesTheWorkingOne) {
  HVPageSession::current().dataFiles.destinationPath = (dir / "data/PRG/Exam Prerequisites/mac").string() + "/";
  std::optional<std::string> answer = HVPageSession::current().documents.venlaInit();
  ASSERT_TRUE(answer);
  hv::Result<hv::Value> parsed = hv::Value::fromJSON(*answer);
  ASSERT_TRUE(parsed.ok());
  // pristinePath is the destination's grandparent as in the copy test; workingPath is a fixed
  // folder under home, created by the call.
  EXPECT_EQ((*parsed)["pristinePath"], hv::Value((dir / "data/PRG").string()));
  EXPECT_EQ((*parsed)["workingPath"], hv::Value((home / "Applications/ORN/Exam Files/").string()));
  EXPECT_TRUE(fs::is_directory(home / "Applications/ORN/Exam Files"));
  // Slashes in the JSON answer are written plain, not escaped as \/.
  EXPECT_EQ(answer->find("\\/"), std::string::npos);
}

TEST_F(AcrobatDocumentsTest, TheSupportedApplicationIsTheOneWithItsFlagSet) {
  auto install = [&](const hv::Value& flag) {
    hv::Dictionary info{{"CFBundleIdentifier", HVAcrobatDocuments::kBundleIdentifier}};
    if (!flag.isNull()) info.set("AcroSCA", flag);
    servicetest::writeText((home / "Applications/Reader.app/Contents/Info.plist").string(),
                           hv::Value(info).toXMLPropertyList());
  };
  // Only a Boolean true AcroSCA counts: no application, no key and the string "yes" all give
  // false.
  EXPECT_FALSE(HVAcrobatDocuments::checkIfSupportedApplicationInstalled());
  install(hv::Value());
  EXPECT_FALSE(HVAcrobatDocuments::checkIfSupportedApplicationInstalled());
  install(hv::Value("yes"));
  EXPECT_FALSE(HVAcrobatDocuments::checkIfSupportedApplicationInstalled());
  install(hv::Value(true));
  EXPECT_TRUE(HVAcrobatDocuments::checkIfSupportedApplicationInstalled());
}

TEST_F(AcrobatDocumentsTest, TheLastFolderPointsAtTheFormsFolderAndIsPutBack) {
  HVAcrobatDocuments& documents = HVPageSession::current().documents;
  const char* key = HVAcrobatDocuments::kLastFolderKey;
  documents.acrobatOpenDefaultFolderScript();
  EXPECT_FALSE(documents.restoreValue()) << "no form identifier yet";
  // An identifier that is no folder name points nowhere.
  for (const char* hostile : {"/etc", "../up", ".."}) {
    HVPageSession::current().channel.setParameters(fmt::format(R"([{{"name":"formurid","value":"{}"}}])", hostile));
    documents.acrobatOpenDefaultFolderScript();
    EXPECT_FALSE(documents.restoreValue()) << hostile;
  }

  HVPageSession::current().channel.setParameters(R"([{"name":"formurid","value":"F-7"}])");
  hv::UserDefaults(HVAcrobatDocuments::kBundleIdentifier).setString(key, "/Users/me/Documents");
  // The last-folder default is pointed at the form's folder under the working folder, and a value
  // to restore is kept.
  documents.acrobatOpenDefaultFolderScript();
  const std::string target = (home / "Applications/ORN/Exam Files/F-7").string();
  EXPECT_EQ(hv::UserDefaults(HVAcrobatDocuments::kBundleIdentifier).stringForKey(key), target);
  EXPECT_TRUE(documents.restoreValue());

  // The application moves it away: it is pointed back.
  hv::UserDefaults(HVAcrobatDocuments::kBundleIdentifier).setString(key, "/elsewhere");
  // A change made by the application is undone, putting back the form's folder.
  documents.presentedItemDidChange();
  EXPECT_EQ(hv::UserDefaults(HVAcrobatDocuments::kBundleIdentifier).stringForKey(key), target);

  documents.restoreAcrobatOpenDefaultFolderScript();
  // What is put back is "/elsewhere", the value the application set last, not
  // "/Users/me/Documents".
  EXPECT_EQ(hv::UserDefaults(HVAcrobatDocuments::kBundleIdentifier).stringForKey(key), "/elsewhere");
}

}  // namespace
}  // namespace channeltest
