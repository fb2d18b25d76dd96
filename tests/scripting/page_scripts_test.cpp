// The page-side scripts against the real native side: the bridge script and the prompt
// wrapper run under node in a stand-in page (no web engine), and every navigation, prompt
// and script evaluation goes through the page object's own entry points.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "hv/bundle.h"
#include "hv/files.h"
#include "page_fixture.h"
#include "support/build_paths.h"
#include "support/page_service_stand_ins.h"
#include "support/prompt_commands.h"
#include "support/temp_home.h"
#include "support/wait_bounds.h"

// posix_spawn takes the environment explicitly, so the child node process inherits this process's
// variables through `environ`.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Probes two fixed install locations, not a PATH search, and returns the first one that is
// executable by this process.
std::optional<std::string> findNode() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"})
    if (::access(candidate, X_OK) == 0) return candidate;
  return std::nullopt;
}

// The page in node, playing the web view the bridge evaluates scripts in.
class NodePage : public WKWebViewJavascriptBridge::WebView {
 public:
  // Without node, or if a pipe cannot be made, the constructor returns with pid_ still -1, so
  // started() is false and the test stops at its ASSERT. The child reads commands on stdin and
  // writes one JSON reply per line on stdout.
  NodePage(HVJavaScriptAccessible& object, const std::string& host) : object_(object) {
    auto node = findNode();
    if (!node) return;
    // toChild carries commands to the page and fromChild carries its replies. O_CLOEXEC keeps all
    // four ends out of the child except the copies dup2 makes, since dup2'd descriptors 0 and 1
    // lose the close-on-exec flag.
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    const std::string harness = std::string(HV_SOURCE_DIR) + "/tests/scripting/page_scripts_harness.js";
    const std::string promptScript = std::string(HV_SOURCE_DIR) + "/resources/bundle/WKWebViewJSCalls.js";
    // The harness gets the prompt-wrapper script's path and the host the page pretends to be
    // served from; the tests pass either "exam.allowed.test" or "elsewhere.test".
    std::vector<std::string> args{*node, harness, promptScript, host};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A failed spawn leaves pid_ at -1, but the parent's pipe ends are still stored below, so the
    // destructor closes them either way.
    if (posix_spawn(&pid_, node->c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
  }

  // Closing in_ first gives the child end-of-file on stdin. SIGTERM then ends it in any case, and
  // waitpid reaps it so no zombie outlives the test.
  ~NodePage() override {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // True only when posix_spawn succeeded.
  bool started() const { return pid_ > 0; }

  // Runs page code (its timers included) and answers its value.
  hv::Value run(const std::string& code) {
    // While the code runs, any navigation or prompt the page raises is answered by waitFor before
    // the matching "done" line arrives, so a bridge round trip completes inside one run() call.
    send(hv::Dictionary{{"run", code}});
    return waitFor("done")["done"];
  }

  // The typed text of the text-input panel for prompts that are no command.
  std::string typed = "typed by hand";
  // Messages of the prompts that were not commands, in the order the page raised them; the prompt
  // test expects exactly {"Your name?"}.
  std::vector<std::string> panels;

  // The bridge evaluates its scripts through this. A reply whose "error" is a string fails the
  // completion; otherwise "result" is passed as a string, or nullopt when it is not one.
  void evaluateJavaScript(const std::string& script, Completion completion) override {
    send(hv::Dictionary{{"eval", script}});
    const hv::Value reply = waitFor("result");
    // The reply is read even without a completion, so the next waitFor does not mistake it for its
    // own answer.
    if (!completion) return;
    if (reply["error"].isString())
      completion(std::nullopt, *reply["error"].asString());
    else
      completion(reply["result"].stringValue(), std::nullopt);
  }

 private:
  // One JSON object per line: the newline is what lets the harness split messages. Partial writes
  // are resumed from `done`; a failed write ends the loop silently, and the following read then
  // times out.
  void send(const hv::Value& command) {
    const std::string line = command.toJSON() + "\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Buffers raw output and returns the next line that parses as JSON, skipping any other line the
  // page prints. It gives nullopt when nothing arrives within kHangGuardSeconds, or on end-of-file
  // or a read error.
  std::optional<hv::Value> readLine() {
    for (;;) {
      const size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        auto parsed = hv::Value::fromJSON(line);
        if (parsed.ok()) return *parsed;
        continue;
      }
      pollfd p{out_, POLLIN, 0};
      // The poll timeout is in milliseconds, so the guard's seconds are scaled by 1000.
      if (::poll(&p, 1, static_cast<int>(hvtest::kHangGuardSeconds * 1000)) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Plays the native side for the page's navigations and prompts until `key` arrives.
  hv::Value waitFor(const std::string& key) {
    for (;;) {
      std::optional<hv::Value> line = readLine();
      if (!line) {
        ADD_FAILURE() << "the page stopped answering while waiting for " << key;
        return {};
      }
      // Lines that carry neither `key`, "navigate" nor "prompt" are dropped without effect.
      if (line->asDictionary()->contains(key)) return *line;
      // Lines without a "frame" entry are treated as coming from the frame "".
      const std::string frame = (*line)["frame"].stringValue().value_or("");
      if (line->asDictionary()->contains("navigate")) {
        // The page's navigation goes to the page object's own bridge as the native policy
        // decision. "resume" then lets the page continue past the navigation it is blocked on.
        object_.wkBridge()->decidePolicyForNavigationAction(*(*line)["navigate"].asString(), frame);
        send(hv::Dictionary{{"resume", true}});
      } else if (line->asDictionary()->contains("prompt")) {
        const hv::Value& prompt = (*line)["prompt"];
        hvtest::PromptAnswer answer =
            hvtest::answerPrompt(object_, {*prompt[0].asString(), *prompt[1].asString(), frame});
        // A prompt that is no command is answered as a user would answer it: the message is
        // recorded and `typed` is returned, e.g. "typed by hand".
        if (!answer.isCommand) {
          panels.push_back(*prompt[0].asString());
          answer.text = typed;
        }
        // An answer without text goes back as JSON null, which the page's prompt() returns as
        // null.
        send(hv::Dictionary{{"answer", answer.text ? hv::Value(*answer.text) : hv::Value()}});
      }
    }
  }

  HVJavaScriptAccessible& object_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

class PageScriptsTest : public ::testing::Test {
 protected:
  hvtest::TempDir dir;
  std::shared_ptr<HVJavaScriptAccessible> page = std::make_shared<HVJavaScriptAccessible>();

  void SetUp() override {
    if (!findNode()) GTEST_FAIL() << "node is not on PATH (scripts/install-deps installs it)";
    pagetest::usePageScriptsBundle(dir.path());
    HVPageServiceRecorder::shared().clear();
    page->setDomainManager([](const std::string& url) { return url.rfind("https://exam.allowed.test/", 0) == 0; });
  }
  // Clearing the bundle path and the recorder keeps answers and recorded calls from reaching the
  // next test.
  void TearDown() override {
    hv::Bundle::setMainBundlePath("");
    HVPageServiceRecorder::shared().clear();
  }
};

// The usual bridge bootstrap: callbacks wait in WVJBCallbacks until the bridge exists, and setting
// the iframe's src is the __bridge_loaded__ navigation that asks the native side to inject it.
constexpr const char* kSetUpBridge = R"(
  window.results = [];
  function setupWebViewJavascriptBridge(callback) {
    if (window.WebViewJavascriptBridge) { return callback(WebViewJavascriptBridge); }
    if (window.WVJBCallbacks) { return window.WVJBCallbacks.push(callback); }
    window.WVJBCallbacks = [callback];
    var frame = document.createElement('iframe');
    frame.src = 'https://__bridge_loaded__';
  }
)";

TEST_F(PageScriptsTest, BridgeCallsRoundTripAndCallbacksAnswerPerEvent) {
  NodePage node(*page, "exam.allowed.test");
  ASSERT_TRUE(node.started());
  page->registerWithWebView(&node);
  // The recorder answers getGUID with "G-1", which the GetGUID callback must see as r.result.
  HVPageServiceRecorder::shared().setAnswer("getGUID", "G-1");

  // The SetValue text mixes quotes, a backslash, a newline and U+2028, so each layer of JSON and
  // script quoting is crossed once.
  node.run(std::string(kSetUpBridge) + R"(
    setupWebViewJavascriptBridge(function (bridge) {
      bridge.callHandler('GetGUID', {params: [{}]}, function (r) { results.push(['guid', r.result]); });
      bridge.callHandler('SetValue', {params: [{'0': 'k', '1': 'it\'s "q" \\ \n \u2028'}]},
                         function (r) { results.push(['set', 'result' in r]); });
      bridge.callHandler('RegisterErrorCallbacks', {params: [{}]}, function (r) { results.push(['error', r.errorType]); });
      bridge.callHandler('Nope', {a: 1}, function (r) { results.push(['nope', r.errorDetails]); });
    });
  )");
  // The recorded setKeyValue call must hold the text unchanged after the trip through the bridge.
  EXPECT_EQ(hv::Value(HVPageServiceRecorder::shared().callsOf("setKeyValue").at(0)),
            hv::Value(hv::Array{"k", "it's \"q\" \\ \n \u2028"}));

  // Two error events are raised only after the page registered its single callback.
  page->makeRegisterErrorCallBack(hv::Dictionary{{"errorType", 3}});
  page->makeRegisterErrorCallBack(hv::Dictionary{{"errorType", 4}});
  // Each call asks the page afresh, so the wait below sees entries that async callbacks add later.
  auto results = [&] { return hv::Value::fromJSON(*node.run("JSON.stringify(results)").asString()).value(); };
  // Pumps the main run loop, where the error events are answered, until five entries exist or the
  // guard expires.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return results().size() >= 5; }, hvtest::kHangGuardSeconds));
  const hv::Value got = results();
  EXPECT_EQ(got[0], hv::Value::fromJSON(R"(["guid","G-1"])").value());
  // The SetValue answer carries no "result" key.
  EXPECT_EQ(got[1], hv::Value::fromJSON(R"(["set",false])").value());
  EXPECT_EQ(got[2], hv::Value::fromJSON(R"(["nope","jsHandlerNotFound"])").value());
  // One registration, answered once per event (the events travel on a concurrent queue).
  std::set<int64_t> errorTypes{got[3][1].intValue(), got[4][1].intValue()};
  // A set, because the two events may arrive in either order.
  EXPECT_EQ(errorTypes, (std::set<int64_t>{3, 4}));
  // Exactly five entries: registering the callback itself produced none.
  EXPECT_EQ(got.size(), 5u);
}

TEST_F(PageScriptsTest, PromptWrapperCallsEveryCommandAndReadsThePrefixes) {
  NodePage node(*page, "exam.allowed.test");
  ASSERT_TRUE(node.started());
  HVPageServiceRecorder::shared().setAnswer("getGUID", "G-1");
  HVPageServiceRecorder::shared().setAnswer("isWireless", true);

  // The wrapper offers exactly the prompt commands of the main window.
  const hv::Value commands =
      hv::Value::fromJSON(*node.run("JSON.stringify(__halvanePromptCommands)").asString()).value();
  // The commands the wrapper exposes must equal the vocabulary rows flagged kPathPrompt.
  std::set<std::string> offered;
  for (size_t i = 0; i < commands.size(); ++i) offered.insert(*commands[i].asString());
  std::set<std::string> expected;
  for (const HVPageName& row : HVPageVocabulary())
    if (row.paths & kPathPrompt) expected.insert(row.name);
  EXPECT_EQ(offered, expected);

  // Each external call returns the prompt's answer text: getGUID's "G-1" as is, isWireless
  // answered true as "1", and plain prompt() as the typed text. getTabs throws synchronously
  // before startTabUI, so its message becomes entry 7.
  const hv::Value answers = hv::Value::fromJSON(*node.run(R"(
    var out = [external.GetGUID(), external.SetValue('a', 'b'), external.IsWireless(), external.SetProgram('p'),
               external.SetLanguage('en'), external.StartRecording(1, 2, 3, 4), prompt('Your name?', '')];
    try { external.getTabs(); } catch (e) { out.push('thrown: ' + e.message); }
    external.addTab({startUrl: 'https://exam.allowed.test/x'}).catch(function (e) { out.push('rejected: ' + e.message); });
    external.closeTab('7').then(function (v) { out.push('resolved: ' + v); });
    JSON.stringify(out);
  )")
                                                     .asString())
                                .value();
  node.run("");  // lets the promise reactions run
  const hv::Value settled = hv::Value::fromJSON(*node.run("JSON.stringify(out)").asString()).value();
  EXPECT_EQ(answers,
            hv::Value::fromJSON(
                R"(["G-1",null,"1","",null,"0","typed by hand","thrown: startTabUI needs to be called first"])")
                .value());
  // Ten entries: the eight synchronous ones, then the addTab rejection and the closeTab resolution
  // in reaction order.
  EXPECT_EQ(settled.size(), 10u);
  EXPECT_EQ(settled[8], hv::Value("rejected: startTabUI needs to be called first"));
  EXPECT_EQ(settled[9], hv::Value("resolved: Tab Closed"));
  // StartRecording's four arguments reach the service as numbers, not strings.
  EXPECT_EQ(hv::Value(HVPageServiceRecorder::shared().callsOf("startRecordingUsingType").at(0)),
            hv::Value(hv::Array{1, 2, 3, 4}));
  // Only the plain question opened a text panel; none of the external calls did.
  EXPECT_EQ(node.panels, std::vector<std::string>{"Your name?"});
}

TEST_F(PageScriptsTest, PageOfAnotherOriginGetsNoCommand) {
  // This host fails the domain check, so neither the bridge nor the prompt wrapper may reach a
  // service.
  NodePage node(*page, "elsewhere.test");
  ASSERT_TRUE(node.started());
  page->registerWithWebView(&node);
  node.run(std::string(kSetUpBridge) + R"(
    setupWebViewJavascriptBridge(function (bridge) {
      bridge.callHandler('SetGUID', {params: [{'0': 'x'}]}, function (r) { results.push(r.errorDetails); });
    });
    results.push(external.SetGUID('y'));
  )");
  // external.SetGUID falls through to an ordinary prompt answered with the typed text, and it is
  // pushed first because it is synchronous. The bridge's handler lookup fails and answers later.
  EXPECT_EQ(hv::Value::fromJSON(*node.run("JSON.stringify(results)").asString()).value(),
            hv::Value::fromJSON(R"(["typed by hand","jsHandlerNotFound"])").value());
  EXPECT_TRUE(HVPageServiceRecorder::shared().callsOf("setGUID").empty());
}

}  // namespace
