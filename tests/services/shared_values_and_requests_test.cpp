// Shared values, files in the shared folder, the test-complete log, page requests, the
// window message and the message alert.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/HVPageRequests.h"
#include "services/HVSharedValuesService.h"
#include "services_fixture.h"
#include "support/later_answer.h"
#include "support/loopback_http_server.h"
#include "support/silent_peer.h"

namespace servicestest {
namespace {

using SharedValues = ServicesFixture;

TEST_F(SharedValues, TableIsSharedAndStartsEmpty) {
  // The table is shared across the process, so it is emptied first.
  HVSharedValuesService::resetSharedValues();
  EXPECT_EQ(HVSharedValuesService::getKeyValue("appVersion"), std::nullopt);
  HVSharedValuesService::setKeyValue("appVersion", "1.2");
  // A second set of the same key replaces the first value.
  HVSharedValuesService::setKeyValue("appVersion", "1.3");
  EXPECT_EQ(HVSharedValuesService::getKeyValue("appVersion"), "1.3");
  EXPECT_EQ(HVSharedValuesService::getKeyValue("other"), std::nullopt);
}

TEST_F(SharedValues, StoreCutsLongTextsAtWholeCharacters) {
  std::string folder = systemRoot + "/Users/Shared/ORN";
  // 6000 characters are cut to 5120, and the store still reports success.
  EXPECT_TRUE(HVSharedValuesService::store("answers.txt", std::string(6000, 'a')));
  EXPECT_EQ(readText(folder + "/answers.txt"), std::string(5120, 'a'));
  // Stored files are readable by others, with mode 0644.
  EXPECT_EQ(hv::files::attributes(folder + "/answers.txt")->mode, 0644u);
  EXPECT_EQ(HVSharedValuesService::retrieve("answers.txt"), std::string(5120, 'a'));

  // A character beyond the basic plane counts two units and is never split.
  std::string emoji = "\xF0\x9F\x98\x80";
  // 5119 one-unit characters plus an emoji of two units make 5121, one over the limit, so the
  // emoji is dropped whole and 5119 b remain.
  EXPECT_TRUE(HVSharedValuesService::store("answers.txt", std::string(5119, 'b') + emoji));
  EXPECT_EQ(readText(folder + "/answers.txt"), std::string(5119, 'b'));
  // A short text with a two-byte UTF-8 character is kept as it is.
  EXPECT_TRUE(HVSharedValuesService::store("answers.txt", "short \xC3\xA9"));
  EXPECT_EQ(HVSharedValuesService::retrieve("answers.txt"), "short \xC3\xA9");

  // A missing file reads as the empty string.
  EXPECT_EQ(HVSharedValuesService::retrieve("missing.txt"), "");
  // A name inside a missing subfolder makes store fail.
  EXPECT_FALSE(HVSharedValuesService::store("no-such-folder/x.txt", "x"));
}

TEST_F(SharedValues, PageNamesStayInTheSharedFolder) {
  writeText(systemRoot + "/Users/Shared/secret.txt", "secret");
  writeText(home / "Library/private.txt", "private");
  ASSERT_TRUE(HVSharedValuesService::store("sub-ok.txt", "x"));
  // This link inside the shared folder points back to its parent.
  ASSERT_TRUE(hv::files::createSymlink(systemRoot + "/Users/Shared", systemRoot + "/Users/Shared/ORN/link").ok());
  // Store, retrieve and delete all refuse parent references, absolute paths, a path through the
  // link, the empty name and the dot.
  for (std::string name : {"../secret.txt", "/etc/passwd", "a/../../secret.txt", "link/secret.txt", "", "."}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(HVSharedValuesService::store(name, "overwritten"));
    EXPECT_EQ(HVSharedValuesService::retrieve(name), "");
    HVSharedValuesService::deleteFile(name);
  }
  // The files outside the shared folder keep their contents.
  EXPECT_EQ(readText(systemRoot + "/Users/Shared/secret.txt"), "secret");
  EXPECT_EQ(readText((home / "Library/private.txt").string()), "private");

  // deleteFile removes stored files, not folders.
  ASSERT_TRUE(hv::files::createDirectory(systemRoot + "/Users/Shared/ORN/folder").ok());
  HVSharedValuesService::deleteFile("folder");
  HVSharedValuesService::deleteFile("sub-ok.txt");
  EXPECT_TRUE(hv::files::isDirectory(systemRoot + "/Users/Shared/ORN/folder"));
  EXPECT_FALSE(hv::files::exists(systemRoot + "/Users/Shared/ORN/sub-ok.txt"));
}

TEST_F(SharedValues, TestCompleteLogKeepsTheLastText) {
  // Each log call replaces the file's text rather than appending to it.
  std::string standard = (home / "library/Caches/ORN/ORNTestComplete.log").string();
  HVSharedValuesService::logTestComplete("first run");
  HVSharedValuesService::logTestComplete("second");
  EXPECT_EQ(readText(standard), "second");

  std::string configured = (dir / "logs/complete.log").string();
  // A TestCompleteLog setting moves the log to the configured path.
  useSettings({{"TestCompleteLog", configured}});
  HVSharedValuesService::logTestComplete("done");
  EXPECT_EQ(readText(configured), "done");
}

// Each request runs off the main loop and answers on it, once, after the call returned.
TEST_F(SharedValues, RequestsSendJsonAndAnswerTheBodyLater) {
  hvtest::LoopbackHttpServer server([](const hvtest::RecordedRequest& r) {
    // The server echoes each body, and answers /fail with status 500.
    return hvtest::LoopbackResponse::text(r.path() == "/fail" ? 500 : 200, "echo:" + r.body);
  });
  HVPageRequests requests;
  using Text = std::optional<std::string>;
  // Each request is made on the main loop, must not answer inside the call, and must then answer
  // exactly once.
  auto request = [&](const std::string& method, const std::string& url, const std::string& body) {
    hvtest::LaterAnswer<Text> answer;
    hvtest::runOnTheMainLoop([&] {
      if (method == "POST")
        requests.requestPost(url, body, answer.handler());
      else
        requests.requestGet(url, body, answer.handler());
      EXPECT_FALSE(answer.given()) << url << " answered in the call";
    });
    Text text = answer.await();
    EXPECT_EQ(answer.answers(), 1);
    return text;
  };
  EXPECT_EQ(request("POST", server.url("/post"), "{\"a\":1}"), "echo:{\"a\":1}");
  EXPECT_EQ(request("GET", server.url("/get"), "q"), "echo:q");
  // A 500 answer still hands its body on.
  EXPECT_EQ(request("POST", server.url("/fail"), "x"), "echo:x") << "the status is not examined";
  hvtest::LaterAnswer<bool> sent;
  // The body-less post answers with no value, so the handler just marks it sent.
  requests.requestPostWithoutData(server.url("/none"), [done = sent.handler()] { done(true); });
  sent.await();
  auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].method, "POST");
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/json");
  // Posts carry a JSON content type and the service interface's user agent.
  EXPECT_EQ(recorded[0].header("User-Agent"), HVServiceInterface::sharedInstance().userAgentString());
  EXPECT_EQ(recorded[1].method, "GET");
  EXPECT_EQ(recorded[1].body, "q");
  // The fourth recorded request is the body-less post, with an empty body.
  EXPECT_EQ(recorded[3].body, "");

  std::string closedPort = "http://127.0.0.1:1/x";
  // A refused connection on port 1 answers with nothing.
  EXPECT_EQ(request("POST", closedPort, "x"), std::nullopt);
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"})
    EXPECT_EQ(request("GET", url, ""), std::nullopt) << url;
  // The refused and non-HTTP requests never reached the server, so its count stays at four.
  EXPECT_EQ(server.requestCount(), 4u);
}

// A peer that takes the request in and never answers: the main loop goes on (its timer
// fires) while the request waits, which then answers nothing at its time-out.
TEST_F(SharedValues, RequestToAPeerThatNeverAnswersLeavesTheLoopRunning) {
  hvtest::SilentPeer peer;
  HVPageRequests requests;
  // A quarter of the hang guard leaves the request still waiting while the timer below fires.
  requests.setRequestTimeout(hvtest::kHangGuardSeconds / 4);
  hvtest::LaterAnswer<std::optional<std::string>> answer;
  hvtest::runOnTheMainLoop([&] { requests.requestPost(peer.url() + "/x", "x", answer.handler()); });
  int connection = -1;
  // This waits until the peer has accepted the request's connection.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return (connection = peer.takeConnection()) >= 0; },
                                           hvtest::kHangGuardSeconds));
  bool fired = false;
  // A near-zero timer that fires shows the loop still turns while the request waits.
  auto timer = hv::RunLoop::main().scheduleTimer(0.001, false, [&](hv::Timer&) { fired = true; });
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return fired; }, hvtest::kHangGuardSeconds));
  EXPECT_TRUE(hvtest::SilentPeer::stillOpen(connection)) << "the request had ended before the timer fired";
  EXPECT_FALSE(answer.given());

  // Its time-out ends it, answered with nothing.
  HVPageRequests shortWait;
  // A 0.2 second time-out ends this request soon, and it answers with no text.
  shortWait.setRequestTimeout(0.2);
  hvtest::LaterAnswer<std::optional<std::string>> late;
  shortWait.requestGet(peer.url() + "/y", "", late.handler());
  EXPECT_EQ(late.await(), std::nullopt);
}

TEST_F(SharedValues, WindowMessagesGoToLegacyTabsOnly) {
  HVPageRequests requests;
  std::vector<std::string> posted;
  requests.setMessagePoster([&](const void*, const std::string& message, const std::string& target) {
    posted.push_back(message + "@" + target);
  });
  // With engine 7 nothing is posted; with engine 6 the message goes to the poster along with its
  // target.
  int64_t engine = 7;
  requests.setEngineSource([&] { return engine; });
  requests.postMessage(nullptr, "hello", "https://exam.test");
  EXPECT_TRUE(posted.empty());
  engine = 6;
  requests.postMessage(nullptr, "hello", "https://exam.test");
  EXPECT_EQ(posted, std::vector<std::string>{"hello@https://exam.test"});
}

TEST_F(SharedValues, MessageAlertIsTheStandardAlert) {
  // The alert has Halvane as its title, the text as its informative line, one Ok button and window
  // level 121.
  HVPageRequests::showMessage("Please wait");
  auto alerts = hv::SimDesktop::shared().shownAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].messageText, "Halvane");
  EXPECT_EQ(alerts[0].informativeText, "Please wait");
  EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"Ok"});
  EXPECT_EQ(alerts[0].windowLevel, 121);
}

}  // namespace
}  // namespace servicestest
