/*
 * Tests the page services for the clipboard, edit commands, raising other windows and zoom. The
 * fixture gives the page services a system services object, installs the page as the current
 * accessible one, and seeds the shared clipboard with plain text "before", so a test can tell
 * whether the real clipboard was touched. Each test chooses its remote settings before acting,
 * which decides whether an internal clipboard is used and whether clearing is delayed. TearDown
 * removes the page before the fixture's own teardown.
 */
#include "hv/clipboard.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/settings_fixture.h"
#include "hv/application.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"

namespace {

class ClipboardTest : public settingstest::SettingsFixture {
 protected:
  std::shared_ptr<HVSystemPageServices> system = std::make_shared<HVSystemPageServices>(HVPageSession::current());
  std::shared_ptr<HVJavaScriptAccessible> page = std::make_shared<HVJavaScriptAccessible>();
  hv::Clipboard& clipboard = hv::Clipboard::shared();

  void SetUp() override {
    SettingsFixture::SetUp();
    lockdown = true;  // the clipboard setting is not switched off for accessibility tools
    // The services are copied, given the system object and set back, so the page keeps its other
    // services.
    HVPageServices services = page->services();
    services.system = system;
    page->setServices(services);
    HVJavaScriptAccessible::setJSAccessible(page);
    clipboard.setText(hv::kClipboardTypePlainText, "before");
  }
  void TearDown() override {
    HVJavaScriptAccessible::setJSAccessible(nullptr);
    hv::Clipboard::install(nullptr);
    SettingsFixture::TearDown();
  }
};

TEST_F(ClipboardTest, InternalClipboardStaysInsideAndStartsEmpty) {
  // With InternalClipboard the page reads its own store, which starts empty even though the system
  // clipboard holds "before".
  useRemoteSettings({{"InternalClipboard", true}});
  EXPECT_EQ(system->readClipBoard(), "");
  system->setClipboard("answer é");
  EXPECT_EQ(system->readClipBoard(), "answer é");
  EXPECT_EQ(clipboard.text(hv::kClipboardTypePlainText), "before");
  // Clearing answers 0 and empties only the internal store.
  EXPECT_EQ(system->clearPasteBoard(), 0);
  EXPECT_EQ(system->readClipBoard(), "");
  EXPECT_EQ(clipboard.text(hv::kClipboardTypePlainText), "before");
}

TEST_F(ClipboardTest, SystemClipboardPrefersHtmlThenLegacyThenPlainText) {
  useRemoteSettings({});
  system->setClipboard("plain");
  EXPECT_EQ(clipboard.text(hv::kClipboardTypePlainText), "plain");
  // addText keeps the existing types. The reads show HTML is preferred over the legacy string, and
  // that over plain text.
  clipboard.addText(hv::kClipboardTypeLegacyString, "legacy");
  EXPECT_EQ(system->readClipBoard(), "legacy");
  clipboard.addText(hv::kClipboardTypeHTML, "<b>x</b>");
  EXPECT_EQ(system->readClipBoard(), "<b>x</b>");
  // setText replaces every type, so only PNG remains and there is no text to read.
  clipboard.setText("public.png", "");
  EXPECT_EQ(system->readClipBoard(), "");
  clipboard.setText(hv::kClipboardTypeHTML, "");
  EXPECT_EQ(system->readClipBoard(), "");  // present but empty: nothing supported
}

TEST_F(ClipboardTest, DelayedClearingWaitsForSecurityAndAResultOrSessionProperties) {
  // With DelayedOptions, clearing needs security enabled and a result ID. Security alone, or a
  // result ID without security, leaves "before", and both together clear it.
  useRemoteSettings({{"DelayedOptions", true}});
  page->setSecurityEnabled(true);
  EXPECT_EQ(system->clearPasteBoard(), 0);
  EXPECT_EQ(clipboard.text(hv::kClipboardTypePlainText), "before");

  page->setResultID("R-1");
  page->setSecurityEnabled(false);
  (void)system->clearPasteBoard();
  EXPECT_EQ(clipboard.text(hv::kClipboardTypePlainText), "before");

  page->setSecurityEnabled(true);
  (void)system->clearPasteBoard();
  EXPECT_EQ(clipboard.text(hv::kClipboardTypePlainText), "");
}

TEST_F(ClipboardTest, SessionPropertiesWithDelayedOptionsClearTheClipboard) {
  useRemoteSettings({{"DelayedOptions", true}});
  page->setSecurityEnabled(true);
  // Setting session properties while security is on clears the clipboard at once.
  page->setSessionProperties(R"({"a":1})");
  EXPECT_TRUE(page->sessionPropertyCalled());
  EXPECT_EQ(clipboard.text(hv::kClipboardTypePlainText), "");
}

// The edit commands go to the first responder; one that nobody handles sounds the beep.
TEST_F(ClipboardTest, EditCommandsReachTheFirstResponderOrBeep) {
  hv::Application application;
  std::vector<std::string> handled;
  application.setActionHandler([&](const std::string& action) {
    // Refusing "paste:" stands for no responder taking it, which should beep.
    if (action == "paste:") return false;
    handled.push_back(action);
    return true;
  });
  // Resets the beep count so the counts below start from zero.
  hv::SimDesktop::shared().reset();
  system->cut();
  system->copy();
  system->undo();
  system->redo();
  EXPECT_EQ(handled, (std::vector<std::string>{"cut:", "copy:", "undo:", "redo:"}));
  EXPECT_EQ(hv::SimDesktop::shared().beepCount(), 0u);
  system->paste();
  EXPECT_EQ(hv::SimDesktop::shared().beepCount(), 1u);
}

// A window of another class that becomes key below the browser comes above it; the
// program's own windows and windows already above stay where they are.
TEST_F(ClipboardTest, OtherWindowsBecomingKeyBelowTheBrowserAreRaised) {
  struct OwnWindow : hv::Window {
    OwnWindow() : hv::Window("own", {0, 0, 10, 10}) {}
    std::string className() const override { return "HVOwnPanel"; }
  };
  // Windows that get raised go to 111, which is 20 above this level.
  page->setMainBrowserWindowLevel(91);
  auto panel = hv::Window::create("Print", {0, 0, 10, 10});
  auto own = hv::Window::make<OwnWindow>();
  auto above = hv::Window::create("Above", {0, 0, 10, 10});
  above->setLevel(200);
  // The panel at level 0 is below 91 and is raised. The HVOwnPanel window and the window at 200
  // are left alone.
  for (auto& w : {panel, std::static_pointer_cast<hv::Window>(own), above}) w->makeKeyAndOrderFront();
  EXPECT_EQ(panel->level(), 111);
  panel->setLevel(3);  // lowered again within the same turn: the second raise wins
  // Runs the main loop briefly so the raise queued by setLevel(3) takes effect.
  hv::RunLoop::main().runFor(0.01);
  EXPECT_EQ(panel->level(), 111);
  EXPECT_EQ(own->level(), 0);
  EXPECT_EQ(above->level(), 200);
  for (auto& w : {panel, std::static_pointer_cast<hv::Window>(own), above}) w->close();
}

TEST_F(ClipboardTest, ZoomWithoutAWebViewKeepsTheValue) {
  // Without a web view the value is stored and returned as given, unchecked.
  EXPECT_EQ(system->getZoomLevel(), "1.00");
  system->setZoomLevel("abc");
  EXPECT_EQ(system->getZoomLevel(), "abc");
}

TEST_F(ClipboardTest, ZoomOfTheWebViewTakesOnlyPositiveNumbers) {
  hv::WKWebViewConfiguration configuration;
  hv::WKWebView view(hv::Rect{}, configuration);
  page->setZoomWebView(&view);
  for (const char* invalid : {"0", "-2", "abc", ""}) {
    system->setZoomLevel(invalid);
    // Zero, negative, non-numeric and empty values leave the zoom at 1.
    EXPECT_EQ(view.pageZoom(), 1) << invalid;
  }
  system->setZoomLevel("1.5");
  EXPECT_EQ(view.pageZoom(), 1.5);
  // Read back with two decimals.
  EXPECT_EQ(system->getZoomLevel(), "1.50");
  // Detached before the stack-held view goes away at the end of the test.
  page->setZoomWebView(nullptr);
}

}  // namespace
