/*
 * Drives HVApplication through fake settings, synthetic key events, links delivered as URL events
 * and loopback HTTP servers. FakeSettings answers hot-key and zoom queries from plain fields and
 * records every default URL and parameter string the application hands back, optionally calling
 * onResult right then. The fixture creates the application, records the names of notifications
 * posted with it as sender, and closes every window afterwards. Key tests check which notification
 * a press posts and whether the event still reaches the responder chain. Link tests check which
 * host probe is made, what becomes the custom default URL or the parameter text, and that the main
 * run loop keeps running while a probe is held open.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "app/HVApplication.h"
#include "core/modifier_flag_bits.h"
#include "hv/http_client.h"
#include "hv/notification_center.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "hv/window.h"
#include "support/loopback_http_server.h"
#include "support/loopback_ports.h"
#include "support/test_certificates.h"
#include "support/wait_bounds.h"

namespace {

// A loopback server answering every request with one status.
std::unique_ptr<hvtest::LoopbackHttpServer> statusServer(int status, bool tls = false) {
  // The request is ignored; every answer has the fixed status and an empty body.
  auto handler = [status](const hvtest::RecordedRequest&) { return hvtest::LoopbackResponse::text(status, ""); };
  // A TLS server presents the shared test certificate, so the client has to trust its CA file
  // first, as the reachable-link test does.
  if (tls) return std::make_unique<hvtest::LoopbackHttpServer>(handler, hvtest::TestCertificates::shared());
  return std::make_unique<hvtest::LoopbackHttpServer>(handler);
}

class FakeSettings : public HVApplicationSettings {
 public:
  // A slot missing from the map answers nullopt, which is how the tests switch a single key off.
  std::map<HVHotKeySlot, PTHHotKey> keys;
  bool allowZoom = false;
  std::vector<std::optional<std::string>> defaultURLs;
  std::vector<std::optional<std::string>> paramStrings;
  // Runs after each recorded result, so a test can capture the application's state at the very
  // moment a result is delivered.
  std::function<void()> onResult;

  // Looks up the slot in the map; a missing slot answers nullopt rather than a default key.
  std::optional<PTHHotKey> hotKey(HVHotKeySlot slot) override {
    auto it = keys.find(slot);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  bool allowZoomKeyboardShortcuts() override { return allowZoom; }
  // Each call is appended rather than overwritten, so tests can count results and see their order;
  // a nullopt argument is recorded too.
  void setDefaultCustomURL(std::optional<std::string> url) override {
    defaultURLs.push_back(std::move(url));
    if (onResult) onResult();
  }
  // Like setDefaultCustomURL, appends the text, nullopt included, and then calls onResult when it
  // is set.
  void setParamString(std::optional<std::string> text) override {
    paramStrings.push_back(std::move(text));
    if (onResult) onResult();
  }

  // The keys the settings store ships, with every tab switch on.
  void useShippedKeys() {
    using S = HVHotKeySlot;
    // Assigning the whole map drops any custom key set earlier, AdminQuit included. Both second
    // tab keys use key code 48 with empty characters, so they can only match by code.
    keys = {
        {S::Refresh, PTHHotKey(0, "r", kCommand)},
        {S::Redo, PTHHotKey(0, "y", kCommand)},
        {S::FullScreenAppPicker, PTHHotKey(0, "w", kFunction)},
        {S::Emoji, PTHHotKey(0, "e", kFunction)},
        {S::CloseTab, PTHHotKey(0, "w", kCommand)},
        {S::FocusLastTab, PTHHotKey(0, "9", kCommand)},
        {S::PreviousTab1, PTHHotKey(0, "{", kCommand | kShift)},
        {S::PreviousTab2, PTHHotKey(48, "", kControl | kShift)},
        {S::NextTab1, PTHHotKey(0, "}", kCommand | kShift)},
        {S::NextTab2, PTHHotKey(48, "", kControl)},
        {S::GoingBack1, PTHHotKey(0, "[", kCommand)},
        {S::GoingForward, PTHHotKey(0, "]", kCommand)},
        {S::ReloadTab, PTHHotKey(0, "r", kCommand)},
        {S::ZoomIn, PTHHotKey(0, "=", kCommand)},
        {S::ZoomOut, PTHHotKey(0, "-", kCommand)},
        {S::ResetZoomLevel, PTHHotKey(0, "0", kCommand)},
    };
    // Fills eight consecutive slots starting at FocusFirstTab: i=0 gives "1" and i=7 gives "8".
    // This relies on the eight slots being adjacent enum values.
    for (int i = 0; i < 8; ++i)
      keys[static_cast<S>(static_cast<int>(S::FocusFirstTab) + i)] =
          PTHHotKey(0, std::string(1, char('1' + i)), kCommand);
  }
};

class HVApplicationTest : public ::testing::Test {
 protected:
  // The settings are created first because the application takes them in its constructor; the
  // observer captures this, so posted_ must outlive it.
  HVApplicationTest() {
    settings_ = std::make_shared<FakeSettings>();
    app_ = std::make_unique<HVApplication>(settings_);
    observer_ = hv::NotificationCenter::defaultCenter().addObserver(
        "", app_.get(), [this](const hv::Notification& n) { posted_.push_back(n.name); });
  }
  // The observer is removed before the members are destroyed, so its callback cannot run into a
  // dead fixture; closing every window keeps windows from leaking into the next test.
  ~HVApplicationTest() override {
    hv::NotificationCenter::defaultCenter().removeObserver(observer_);
    for (auto& w : hv::Window::windows()) w->close();
  }

  // Sends a key-down event; answers what was posted ("" for nothing) and whether the
  // event went on to the responder chain.
  std::pair<std::string, bool> press(uint16_t code, std::string chars, uint64_t flags) {
    // Clearing the list and counting the responder events before sending lets a single press be
    // judged alone; the EXPECT_LE checks that no key posts more than one notification.
    posted_.clear();
    const size_t before = app_->eventsPassedToResponders().size();
    app_->sendEvent(hv::Event::keyDown(code, std::move(chars), flags));
    EXPECT_LE(posted_.size(), 1u);
    return {posted_.empty() ? std::string() : posted_.front(), app_->eventsPassedToResponders().size() > before};
  }

  void openURL(const std::string& link) {
    // dispatch has to report that a handler took the event, otherwise the test stops here.
    ASSERT_TRUE(hv::AppleEventManager::shared().dispatch(hv::AppleEvent::getURL(link)));
  }
  // Opens a link and runs the loop until it is taken (a host check answers on the loop).
  void openURLAndWait(const std::string& link) {
    openURL(link);
    // The wait ends once no link is being handled; the streamed link names the failing case.
    ASSERT_TRUE(
        hv::RunLoop::main().runUntil([&] { return !app_->isHandleURLEventRunning(); }, hvtest::kHangGuardSeconds))
        << link;
  }

  std::shared_ptr<FakeSettings> settings_;
  std::unique_ptr<HVApplication> app_;
  hv::NotificationCenter::ObserverId observer_;
  std::vector<std::string> posted_;
};

// The fixture constructor has just made app_, so it has to be the instance returned.
TEST_F(HVApplicationTest, SharedInstanceIsTheLastMade) { EXPECT_EQ(HVApplication::sharedInstance(), app_.get()); }

TEST_F(HVApplicationTest, HotKeysPostTheirNotificationAndAreSwallowed) {
  settings_->useShippedKeys();
  settings_->allowZoom = true;
  auto window = hv::Window::create("browser");
  window->setFirstResponderKind(hv::ResponderKind::WebView);
  window->makeKeyAndOrderFront();

  // The first two cases are the two default admin-quit combinations, which are in force because
  // useShippedKeys sets no AdminQuit slot.
  struct Case {
    uint16_t code;
    const char* chars;
    uint64_t flags;
    const char* posted;
  } cases[] = {
      {109, "\uF70D", kControl | kOption | kShift | kFunction, HVApplicationAdminQuitKeysPressedNotification},
      {12, "Q", kControl | kShift, HVApplicationAdminQuitKeysPressedNotification},
      {15, "r", kCommand, HVRefreshWebViewNotification},
      {13, "w", kCommand, HVCloseTabNotification},
      {25, "9", kCommand, HVFocusLastTabNotification},
      {33, "{", kCommand | kShift, HVPreviousTabNotification},
      {48, "\x19", kControl | kShift, HVPreviousTabNotification},
      {30, "}", kCommand | kShift, HVNextTabNotification},
      {48, "\t", kControl, HVNextTabNotification},
      {18, "1", kCommand, HVFocusFirstTabNotification},
      {19, "2", kCommand, HVFocusSecondTabNotification},
      {20, "3", kCommand, HVFocusThirdTabNotification},
      {21, "4", kCommand, HVFocusFourthTabNotification},
      {23, "5", kCommand, HVFocusFifthTabNotification},
      {22, "6", kCommand, HVFocusSixthTabNotification},
      {26, "7", kCommand, HVFocusSeventhTabNotification},
      {28, "8", kCommand, HVFocusEighthTabNotification},
      {33, "[", kCommand, HVGoingBack},
      {30, "]", kCommand, HVGoingForward},
      {24, "=", kCommand, HVZoomIn},
      {27, "-", kCommand, HVZoomOut},
      {29, "0", kCommand, HVResetZoomLevel},
  };
  // Every case must post exactly its notification and keep the event away from the responders.
  for (const auto& c : cases) {
    auto [posted, passed] = press(c.code, c.chars, c.flags);
    EXPECT_EQ(posted, c.posted) << c.chars;
    EXPECT_FALSE(passed) << c.chars;
  }
  // None of these keys may also send an action to the first responder.
  EXPECT_TRUE(app_->sentActions().empty());
}

TEST_F(HVApplicationTest, SwallowedAndUnhandledKeys) {
  settings_->useShippedKeys();
  // The application picker and the emoji palette vanish without a trace.
  EXPECT_EQ(press(13, "w", kFunction), std::make_pair(std::string(), false));
  EXPECT_EQ(press(14, "e", kFunction), std::make_pair(std::string(), false));
  // Redo goes to the first responder as an action.
  EXPECT_EQ(press(16, "y", kCommand), std::make_pair(std::string(), false));
  // Redo is neither posted nor passed on; it shows up only as the redo: action.
  EXPECT_EQ(app_->sentActions(), std::vector<std::string>{"redo:"});
  // Ordinary typing, a near-miss of a hot key and key-up events reach the responders.
  EXPECT_EQ(press(0, "a", 0), std::make_pair(std::string(), true));
  // The extra Option makes the Refresh key miss, so modifiers have to match exactly rather than
  // merely include the key's flags.
  EXPECT_EQ(press(15, "r", kCommand | kOption), std::make_pair(std::string(), true));
  // A key-up built from Command+R, a combination that posts on key-down, proves that only key-down
  // events are matched.
  hv::Event up = hv::Event::keyDown(15, "r", kCommand);
  up.type = hv::EventType::KeyUp;
  posted_.clear();
  app_->sendEvent(up);
  EXPECT_TRUE(posted_.empty());
  EXPECT_EQ(app_->eventsPassedToResponders().back().type, hv::EventType::KeyUp);
}

TEST_F(HVApplicationTest, SecondTabKeysMatchByKeyCode) {
  settings_->useShippedKeys();
  // The characters of the second keys do not matter (Control+Shift+Tab yields a back-tab).
  EXPECT_EQ(press(48, "", kControl | kShift).first, HVPreviousTabNotification);
  EXPECT_EQ(press(48, "x", kControl).first, HVNextTabNotification);
  // ... but the modifiers have to agree.
  EXPECT_EQ(press(48, "\t", kCommand), std::make_pair(std::string(), true));
}

TEST_F(HVApplicationTest, TabKeysOnlyWhileTheSettingsOfferThem) {
  settings_->useShippedKeys();
  // Removing a slot disables that key: the press posts nothing and falls through to the
  // responders.
  settings_->keys.erase(HVHotKeySlot::CloseTab);
  settings_->keys.erase(HVHotKeySlot::FocusFirstTab);
  EXPECT_EQ(press(13, "w", kCommand), std::make_pair(std::string(), true));
  EXPECT_EQ(press(18, "1", kCommand), std::make_pair(std::string(), true));
  // A change in the settings takes effect at the next event.
  settings_->keys[HVHotKeySlot::CloseTab] = PTHHotKey(0, "w", kCommand);
  // The settings are read again on every event, so restoring the slot works immediately without
  // rebuilding the application.
  EXPECT_EQ(press(13, "w", kCommand).first, HVCloseTabNotification);
}

// Zoom posts only when zoom is allowed, a key window exists and its first responder is a WebView;
// each step below breaks exactly one of these conditions.
TEST_F(HVApplicationTest, ZoomKeysNeedPermissionAndWebViewFocus) {
  settings_->useShippedKeys();
  auto window = hv::Window::create("browser");
  window->setFirstResponderKind(hv::ResponderKind::WebView);
  window->makeKeyAndOrderFront();

  settings_->allowZoom = false;
  EXPECT_EQ(press(24, "=", kCommand), std::make_pair(std::string(), true));

  settings_->allowZoom = true;
  // TextField, LegacyWebView and None are each refused, so only the WebView kind qualifies.
  for (auto kind : {hv::ResponderKind::TextField, hv::ResponderKind::LegacyWebView, hv::ResponderKind::None}) {
    window->setFirstResponderKind(kind);
    EXPECT_EQ(press(24, "=", kCommand), std::make_pair(std::string(), true));
  }
  window->setFirstResponderKind(hv::ResponderKind::WebView);
  window->orderOut();  // no key window
  EXPECT_EQ(press(24, "=", kCommand), std::make_pair(std::string(), true));
  // With all three conditions met again, the same press posts ZoomIn.
  window->makeKeyAndOrderFront();
  EXPECT_EQ(press(24, "=", kCommand).first, HVZoomIn);
}

TEST_F(HVApplicationTest, CustomAdminQuitKeyReplacesTheDefaultOnes) {
  // A custom AdminQuit slot replaces both built-in combinations instead of adding to them.
  settings_->keys[HVHotKeySlot::AdminQuit] = PTHHotKey(40, "k", kCommand | kOption);
  EXPECT_EQ(press(40, "k", kCommand | kOption).first, HVApplicationAdminQuitKeysPressedNotification);
  EXPECT_EQ(press(12, "Q", kControl | kShift), std::make_pair(std::string(), true));
  EXPECT_EQ(press(109, "\uF70D", kControl | kOption | kShift | kFunction), std::make_pair(std::string(), true));

  // Erasing the custom slot brings the defaults back and disables the custom key.
  settings_->keys.erase(HVHotKeySlot::AdminQuit);
  EXPECT_EQ(press(12, "Q", kControl | kShift).first, HVApplicationAdminQuitKeysPressedNotification);
  EXPECT_EQ(press(40, "k", kCommand | kOption), std::make_pair(std::string(), true));
}

TEST_F(HVApplicationTest, IsValidURL) {
  // label63 is exactly 63 characters and is accepted, while 64 is rejected. The loop repeats
  // "abcdefghi." 26 times to reach 260 characters; cutting to 253 and adding "b" gives a
  // 254-character host that ends without a dot and is rejected.
  const std::string label63(63, 'a');
  std::string host254;
  while (host254.size() < 254) host254 += "abcdefghi.";
  host254 = host254.substr(0, 253) + "b";
  struct Case {
    std::string url;
    bool valid;
  } cases[] = {
      {"https://example.com/x", true},
      {"https://a-b.c0.example/", true},
      {"https://127.0.0.1:8080/", true},
      {"https://a.b.c.d.e/", true},
      {"https://eyJhbGci.b.c.d/", true},  // four labels: a host
      {"https://eyJhbGci.b.c.d.e/", false},
      {"https://" + label63 + ".com/", true},
      {"https://" + label63 + "a.com/", false},
      {"https://" + host254 + "/", false},
      {"https://-abc.com/", false},
      {"https://abc-.com/", false},
      {"https://a_b.com/", false},
      {"https://example..com/", false},
      {"https://example.com./", false},
      {"https:///path", false},
      {"mailto:someone", false},
      {"not a url", false},
  };
  // The URL is streamed along so a failing case shows which one it was.
  for (const auto& c : cases) EXPECT_EQ(app_->isValidURL(c.url), c.valid) << c.url;
}

TEST_F(HVApplicationTest, ReachableLinkBecomesTheCustomDefaultURL) {
  auto server = statusServer(200, true);
  // The shared client's CA list is global, so it is saved here and restored once the link has been
  // handled.
  const std::vector<std::string> trustedBefore = hv::HttpClient::shared().extraCaFiles();
  hv::HttpClient::shared().addExtraCaFile(hvtest::TestCertificates::shared().caFile);
  bool runningDuringHandler = false;
  // Records whether the URL event still counts as running while the result is delivered.
  settings_->onResult = [&] { runningDuringHandler = app_->isHandleURLEventRunning(); };
  const std::string hostPort = "127.0.0.1:" + std::to_string(server->port());
  // Expected below: the scheme becomes https, path, query and fragment are kept whole, and the
  // probe is one HEAD request for "/" at the host.
  openURLAndWait("halvane://" + hostPort + "/exam/start?id=7&lang=en#part2");
  // The trusted CA list goes back to exactly what it was before this test.
  hv::HttpClient::shared().clearExtraCaFiles();
  for (const std::string& file : trustedBefore) hv::HttpClient::shared().addExtraCaFile(file);

  ASSERT_EQ(settings_->defaultURLs.size(), 1u);
  EXPECT_EQ(settings_->defaultURLs[0], "https://" + hostPort + "/exam/start?id=7&lang=en#part2");
  EXPECT_TRUE(settings_->paramStrings.empty());
  ASSERT_EQ(server->requestCount(), 1u);
  EXPECT_EQ(server->requests()[0].method, "HEAD");
  EXPECT_EQ(server->requests()[0].target, "/");
  EXPECT_TRUE(runningDuringHandler);
  EXPECT_FALSE(app_->isHandleURLEventRunning());
}

TEST_F(HVApplicationTest, HttpSwitchInTheQuery) {
  auto server = statusServer(200);
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  // http=1 in the query switches the scheme to http and the probe to plain HTTP.
  openURLAndWait("halvane://127.0.0.1:" + std::to_string(server->port()) + "/exam?http=1&id=7");
  // Without a path the page is the root; the switch is case-insensitive.
  openURLAndWait("halvane://127.0.0.1:" + std::to_string(server->port()) + "?HTTP=1");
  // Without a query the fragment is dropped; nothing listens there, so it is parameter text.
  const int closed = hvtest::closedLoopbackPort();
  // Closed port: the probe fails, so only the host is handed back as parameter text.
  openURLAndWait("halvane://127.0.0.1:" + std::to_string(closed) + "/p#frag");
  ASSERT_EQ(settings_->defaultURLs.size(), 2u);
  EXPECT_EQ(settings_->defaultURLs[0], base + "/exam?http=1&id=7");
  EXPECT_EQ(settings_->defaultURLs[1], base + "/?HTTP=1");
  // The closed port has no server, so only the two reachable links reached this one.
  EXPECT_EQ(server->requestCount(), 2u);
  // customDefaultURL follows the last link even when its host did not answer; without http=1 it is
  // https, and the fragment is gone.
  EXPECT_EQ(app_->customDefaultURL()->absoluteString(), "https://127.0.0.1:" + std::to_string(closed) + "/p");
  EXPECT_EQ(settings_->paramStrings, std::vector<std::optional<std::string>>{"127.0.0.1"});
}

TEST_F(HVApplicationTest, UnreachableLinkBecomesParameterText) {
  auto notFound = statusServer(404);
  // 204 counts as unreachable, so a probe needs exactly 200 to succeed.
  auto noContent = statusServer(204);  // only 200 counts
  const int closed = hvtest::closedLoopbackPort();
  // For a 404, a 204 and a closed port alike, nothing becomes the default URL and only the host
  // becomes parameter text.
  for (int port : {notFound->port(), noContent->port(), closed}) {
    settings_->paramStrings.clear();
    openURLAndWait("halvane://127.0.0.1:" + std::to_string(port) + "/x?http=1");
    EXPECT_TRUE(settings_->defaultURLs.empty()) << port;
    EXPECT_EQ(settings_->paramStrings, std::vector<std::optional<std::string>>{"127.0.0.1"}) << port;
  }
  // The 404 server was probed exactly once, with no retry.
  EXPECT_EQ(notFound->requestCount(), 1u);
}

TEST_F(HVApplicationTest, LaunchParametersAreNeverAHost) {
  // Five dot-separated parts, like the five-label case IsValidURL rejects, so the whole text is
  // parameter text and no probe starts, which is why there is no wait.
  const std::string params = "eyJwcm9ncmFtIjoiMSJ9.eyJlbnYiOiJwcm9kIn0.c2ln.ZXh0cmE.dGFpbA";
  openURL("halvane://" + params);
  EXPECT_TRUE(settings_->defaultURLs.empty());
  EXPECT_EQ(settings_->paramStrings, std::vector<std::optional<std::string>>{params});
}

TEST_F(HVApplicationTest, LinkWithoutHostGivesNoParameterText) {
  // Each of these has no host, so nullopt is recorded as parameter text and the handling ends
  // inside dispatch.
  for (const char* link : {"halvane:///path?http=1", "halvane:nothing", "not a link at all"}) {
    settings_->paramStrings.clear();
    openURL(link);
    EXPECT_TRUE(settings_->defaultURLs.empty()) << link;
    EXPECT_EQ(settings_->paramStrings, std::vector<std::optional<std::string>>{std::nullopt}) << link;
    EXPECT_FALSE(app_->isHandleURLEventRunning());
  }
}

// A link opened while the program runs arrives on the main loop: the loop goes on while the
// link's host is asked, and the link is taken once the host has answered. A link that comes
// meanwhile is handled after it, so the last one opened is the one in force.
TEST_F(HVApplicationTest, LinkOpenedWhileRunningLeavesTheLoopRunning) {
  // The handler blocks until the gate opens, which keeps the host probe pending for as long as the
  // test needs.
  auto gate = std::make_shared<hvtest::HoldBack>();
  hvtest::LoopbackHttpServer held([gate](const hvtest::RecordedRequest&) {
    gate->waitOpen(hvtest::kHangGuardSeconds);
    return hvtest::LoopbackResponse::text(200, "");
  });
  // True only if both a zero-delay timer and a posted task run, showing that the loop serves
  // timers and posts while the probe waits.
  auto loopRuns = [] {
    bool fired = false, ran = false;
    auto timer = hv::RunLoop::main().scheduleTimer(0, false, [&](hv::Timer&) { fired = true; });
    hv::RunLoop::main().post([&] { ran = true; });
    return hv::RunLoop::main().runUntil([&] { return fired && ran; }, hvtest::kHangGuardSeconds);
  };
  const std::string heldHost = "127.0.0.1:" + std::to_string(held.port());
  const std::string closedHost = "127.0.0.1:" + std::to_string(hvtest::closedLoopbackPort());
  hv::SimDesktop::shared().openURL("halvane://" + heldHost + "/exam?http=1");
  // The server has the request in hand, so from here the probe is held.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return gate->reached(); }, hvtest::kHangGuardSeconds));
  EXPECT_TRUE(loopRuns());
  EXPECT_TRUE(app_->isHandleURLEventRunning());
  // The second link arrives while the first is held; it has to wait rather than be handled first.
  hv::SimDesktop::shared().openURL("halvane://" + closedHost + "/later?http=1");
  EXPECT_TRUE(loopRuns());
  EXPECT_TRUE(settings_->defaultURLs.empty()) << "taken before its host answered";
  EXPECT_TRUE(settings_->paramStrings.empty()) << "the later link was handled first";

  // Opening the gate lets the first probe answer; the queued link is then handled, and it ends as
  // the custom default URL.
  gate->open();
  ASSERT_TRUE(
      hv::RunLoop::main().runUntil([&] { return !app_->isHandleURLEventRunning(); }, hvtest::kHangGuardSeconds));
  EXPECT_EQ(settings_->defaultURLs, std::vector<std::optional<std::string>>{"http://" + heldHost + "/exam?http=1"});
  EXPECT_EQ(settings_->paramStrings, std::vector<std::optional<std::string>>{"127.0.0.1"});
  ASSERT_TRUE(app_->customDefaultURL());
  EXPECT_EQ(app_->customDefaultURL()->absoluteString(), "http://" + closedHost + "/later?http=1");
}

// A link opened before the loop runs (while launching) is asked of its host on the loop too:
// a host that does not answer holds neither the start nor the loop for the check's time-out.
TEST_F(HVApplicationTest, AHostAskedBeforeTheLoopRunsLeavesTheLoopRunning) {
  auto gate = std::make_shared<hvtest::HoldBack>();
  hvtest::LoopbackHttpServer held([gate](const hvtest::RecordedRequest&) {
    gate->waitOpen(hvtest::kHangGuardSeconds);
    return hvtest::LoopbackResponse::text(200, "");
  });
  const std::string heldHost = "127.0.0.1:" + std::to_string(held.port());
  // Dispatched directly without running the loop; the handling is still running straight after, so
  // the probe did not block dispatch.
  openURL("halvane://" + heldHost + "/exam?http=1");
  EXPECT_TRUE(app_->isHandleURLEventRunning());
  EXPECT_TRUE(settings_->defaultURLs.empty());
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return gate->reached(); }, hvtest::kHangGuardSeconds));

  gate->open();
  ASSERT_TRUE(
      hv::RunLoop::main().runUntil([&] { return !app_->isHandleURLEventRunning(); }, hvtest::kHangGuardSeconds));
  EXPECT_EQ(settings_->defaultURLs, std::vector<std::optional<std::string>>{"http://" + heldHost + "/exam?http=1"});
}

// Links that need no host check and wait behind a held one are each taken, in order, once it
// ends; a long queue of them is taken one after another, not one inside the other.
TEST_F(HVApplicationTest, ManyLinksWaitingBehindAHeldOneAreEachTaken) {
  auto gate = std::make_shared<hvtest::HoldBack>();
  hvtest::LoopbackHttpServer held([gate](const hvtest::RecordedRequest&) {
    gate->waitOpen(hvtest::kHangGuardSeconds);
    return hvtest::LoopbackResponse::text(200, "");
  });
  hv::SimDesktop::shared().openURL("halvane://127.0.0.1:" + std::to_string(held.port()) + "/exam?http=1");
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return gate->reached(); }, hvtest::kHangGuardSeconds));
  // 5000 queued links would nest very deeply if each one were handled inside the previous one, so
  // this size catches recursion.
  constexpr size_t kWaiting = 5000;
  // Each link has no host and would record nullopt, but nothing is recorded while the held link is
  // pending.
  for (size_t i = 0; i < kWaiting; ++i) openURL("halvane:nothing");
  EXPECT_TRUE(settings_->paramStrings.empty());

  gate->open();
  ASSERT_TRUE(
      hv::RunLoop::main().runUntil([&] { return !app_->isHandleURLEventRunning(); }, hvtest::kHangGuardSeconds));
  EXPECT_EQ(settings_->defaultURLs.size(), 1u);
  // Exactly one default URL from the held link and one parameter string for every waiting link.
  EXPECT_EQ(settings_->paramStrings.size(), kWaiting);
}

}  // namespace
