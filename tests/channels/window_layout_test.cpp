// The side-by-side layout on the simulated screen, window list and accessibility.
#include <gtest/gtest.h>

#include "channels/channels_fixture.h"
#include "hv/clock.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVPageSession.h"

namespace channeltest {
namespace {

// One 1000x800 screen with the browser window filling it, a running application the layout can
// target, and a web view whose mouse entry and exit the layout reacts to; the page is registered
// as the accessible so the layout can reach that view.
class WindowLayoutTest : public ChannelsFixture {
 protected:
  HVApplicationWindowLayout& layout = HVPageSession::current().layout;
  hv::sim::SimAccessibility& ax = hv::sim::SimAccessibility::shared();
  std::shared_ptr<hv::Window> browser;
  std::shared_ptr<HVJavaScriptAccessible> page = std::make_shared<HVJavaScriptAccessible>();
  std::shared_ptr<hv::WKWebView> view;
  const hv::RunningApplication acrobat{"Acrobat Pro", "com.adobe.Acrobat.Pro", 4101};

  void SetUp() override {
    ChannelsFixture::SetUp();
    hv::SimDesktop::shared().setScreens({hv::Screen{hv::Rect{0, 0, 1000, 800}}});
    hv::SimDesktop::shared().setSelfApplication("Halvane", "com.orn.halvane");
    browser = hv::Window::create("Halvane", hv::Rect{0, 0, 1000, 800});
    layout.setBrowserWindow(browser);
    hv::SimDesktop::shared().addRunningApplication(acrobat);
    // The page whose web view tracks the mouse.
    view = std::make_shared<hv::WKWebView>(hv::Rect{0, 0, 1000, 800}, hv::WKWebViewConfiguration());
    browser->contentView()->addSubview(view);
    page->setZoomWebView(view.get());
    HVJavaScriptAccessible::setJSAccessible(page);
  }
  void TearDown() override {
    // The page holds only a raw pointer to the view, so it is unregistered and cleared before the
    // browser window closes.
    HVJavaScriptAccessible::setJSAccessible(nullptr);
    page->setZoomWebView(nullptr);
    browser->close();
    ChannelsFixture::TearDown();
  }
  void showApplicationWindow() {
    // The same 10,10 300x300 frame on the desktop and as the accessibility main window, which the
    // layout then moves into place.
    hv::SimDesktop::shared().addWindow(hv::SimWindow{acrobat.pid, hv::Rect{10, 10, 300, 300}});
    ax.setMainWindow(acrobat.pid, hv::Rect{10, 10, 300, 300});
  }
};

TEST_F(WindowLayoutTest, SharesOfTheWidth) {
  struct Case {
    const char* width;
    bool windowOnScreen;
    double application;
  } cases[] = {{"0", false, 0.35}, {"20", false, 0.20}, {"50", true, 0.50}, {"20", true, 0.35}, {"20", false, 0.35}};
  // The last case: once a window was seen, a narrow share stays 35 % for the run.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.width) + (c.windowOnScreen ? " on screen" : ""));
    if (c.windowOnScreen) showApplicationWindow();
    layout.setupApplicationWindow(c.width);
    EXPECT_DOUBLE_EQ(layout.acrobatAppWidthPercentage(), c.application);
    EXPECT_DOUBLE_EQ(layout.parentAppWidthPercentage(), 1 - c.application);
  }
}

TEST_F(WindowLayoutTest, HalfAndHalfPutsTheApplicationLeftAndKeepsItThere) {
  showApplicationWindow();
  layout.setupApplicationWindow("50");
  // Half of 1000 each: the application the left 500 at full height, the browser from x=500, 775
  // high.
  EXPECT_EQ(browser->frame(), (hv::Rect{500, 0, 500, 775}));
  EXPECT_EQ(ax.mainWindowFrame(acrobat.pid), (hv::Rect{0, 0, 500, 800}));
  ASSERT_TRUE(layout.targetApp());

  // The candidate moves it: it goes back.
  ax.setMainWindowPosition(acrobat.pid, {300, 200});
  ax.notifyMainWindow(acrobat.pid, "AXMoved");
  // Runs the loop briefly so the move notification is handled before the frame is read.
  hv::RunLoop::main().runFor(0.01);
  EXPECT_EQ(ax.mainWindowFrame(acrobat.pid), (hv::Rect{0, 0, 500, 800}));

  // Leaving the page brings the application forward, entering it the browser.
  view->mouseEntered(false);
  EXPECT_EQ(hv::SimDesktop::shared().frontmostApplication()->pid, acrobat.pid);
  view->mouseEntered(true);
  EXPECT_NE(hv::SimDesktop::shared().frontmostApplication()->pid, acrobat.pid);

  // The whole width again, and the channel-loss exits disarmed.
  layout.pathwayNavigation("https://exam.test/next");
  EXPECT_EQ(browser->frame(), (hv::Rect{0, 0, 1000, 775}));
  // The channel records the hand-over and the address navigated to.
  EXPECT_TRUE(HVPageSession::current().channel.navigationHandOver());
  EXPECT_EQ(HVPageSession::current().channel.secondNavigationURL(), "https://exam.test/next");
}

TEST_F(WindowLayoutTest, WithoutAnApplicationWindowOnlyTheBrowserIsSized) {
  layout.setupApplicationWindow("40");
  // With no application window, 40 % still puts the browser at x=400, 600 wide, and no target is
  // kept, so leaving the page changes no frontmost application.
  EXPECT_EQ(browser->frame(), (hv::Rect{400, 0, 600, 775}));
  EXPECT_FALSE(layout.targetApp());
  const auto front = hv::SimDesktop::shared().frontmostApplication();
  view->mouseEntered(false);
  EXPECT_EQ(hv::SimDesktop::shared().frontmostApplication().has_value(), front.has_value());
  if (front) {
    EXPECT_EQ(hv::SimDesktop::shared().frontmostApplication()->pid, front->pid);
  }
}

TEST_F(WindowLayoutTest, HideAndShowMoveTheBrowserWindowButHiddenStaysSet) {
  browser->makeKeyAndOrderFront();
  layout.hide();
  EXPECT_FALSE(browser->isVisible());
  layout.show();
  EXPECT_TRUE(browser->isVisible());
  // show makes the window visible again but leaves the hidden flag set.
  EXPECT_TRUE(layout.isWindowHidden());
}

// Each dialog's Escape is given its pause on the main loop's timers: the call holds no time.
TEST_F(WindowLayoutTest, HandleAcrobatNavigationEscapesItsDialogs) {
  // On a virtual clock any wait held inside the call would show as a moved monotonic time.
  hv::ScopedClock clock(std::make_shared<hv::VirtualClock>());
  layout.handleAcrobatNavigation();  // with no children: only logged
  ax.setChildren(acrobat.pid,
                 std::vector<hv::AXChild>{{"AXWindow", "Document"}, {"AXDialog", "Save?"}, {std::nullopt, {}}});
  const double before = hv::Clock::shared().monotonic();
  layout.handleAcrobatNavigation();
  EXPECT_EQ(hv::Clock::shared().monotonic(), before) << "the call held the main loop";
  // The Escapes come from the loop's timers, so the loop must run until the layout reports it has
  // stopped closing child windows.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return !layout.isClosingChildWindows(); }, 1));
  EXPECT_EQ(hv::SimDesktop::shared().frontmostApplication()->pid, acrobat.pid);
  std::optional<std::vector<hv::AXChild>> left = ax.children(acrobat.pid);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);  // two Escapes closed the dialog and the window

  hv::SimDesktop::shared().removeRunningApplication(acrobat.pid);
  ax.clearPostedKeyEvents();
  // Once the application no longer runs, no key events are posted at all.
  layout.handleAcrobatNavigation();
  EXPECT_TRUE(ax.postedKeyEvents().empty());
}

TEST_F(WindowLayoutTest, TheAccessibilityPermission) {
  ax.setTrusted(false);
  // The check follows the trusted flag; only opening the Accessibility pane prompts, another pane
  // does not.
  EXPECT_FALSE(layout.checkAccessibilityPermission());
  EXPECT_EQ(ax.promptCount(), 0);
  layout.openSystemSettings("General");
  EXPECT_EQ(ax.promptCount(), 0);
  layout.openSystemSettings("Accessibility");
  EXPECT_EQ(ax.promptCount(), 1);
  ax.setTrusted(true);
  EXPECT_TRUE(layout.checkAccessibilityPermission());
}

}  // namespace
}  // namespace channeltest
