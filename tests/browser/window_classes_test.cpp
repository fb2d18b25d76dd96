// The window classes and small views on the simulated desktop.
#include <gtest/gtest.h>

#include <fstream>

#include "browser/HVCursor.h"
#include "browser/HVTextViewWindowController.h"
#include "browser/HVWebView.h"
#include "browser/HVWindows.h"
#include "browser/Progress.h"
#include "core/HVDisplayableTextMessages.h"
#include "hv/clock.h"
#include "hv/sim/desktop.h"
#include "hv/sim/web_engine_driver.h"

namespace {

// Records the characters of each key-down it receives and reports every one as handled, so a test
// can see exactly which keys reached the first responder.
struct KeyView : hv::View {
  std::vector<std::string> keys;
  bool keyDown(const hv::Event& event) override {
    keys.push_back(event.characters);
    return true;
  }
};

// Claims only the "q" key, so the test can check that a key the delegate takes is kept from the
// view while other keys still pass through.
struct KeyDelegate : hv::WindowOwner, hv::WindowDelegate {
  bool windowHandleKeyDown(hv::Window&, const hv::Event& event) override { return event.characters == "q"; }
};

TEST(BrowserWindowTest, StyleFollowsFullScreenAndTheFrameIsNeverConstrained) {
  auto full = hv::Window::make<HVBrowserWindow>(hv::Rect{0, 0, 100, 100}, true);
  auto windowed = hv::Window::make<HVBrowserWindow>(hv::Rect{0, 0, 100, 100}, false);
  EXPECT_EQ(full->styleMask(), 1u);
  EXPECT_EQ(windowed->styleMask(), 15u);
  EXPECT_TRUE(full->canBecomeKeyWindow());
  // Over the menu bar and the whole screen, as asked.
  hv::Rect whole{0, 0, 1512, 982};
  // A frame covering the whole screen, menu bar included, comes back unchanged, which shows that
  // setFrame applies no constraint to a full-screen browser window.
  full->setFrame(whole);
  EXPECT_EQ(full->frame(), whole);
  full->close();
  windowed->close();
}

TEST(BrowserWindowTest, KeyDownsTheDelegateHandlesNeverReachTheView) {
  auto window = hv::Window::make<HVBrowserWindow>(hv::Rect{0, 0, 100, 100}, true);
  auto delegate = std::make_shared<KeyDelegate>();
  auto view = std::make_shared<KeyView>();
  window->setDelegate(delegate);
  window->contentView()->addSubview(view);
  window->makeFirstResponder(view);
  // Both sends report the event as handled: "q" by the delegate and "a" by the view, so only "a"
  // should appear in the view's list.
  EXPECT_TRUE(window->sendEvent(hv::Event::keyDown(hv::KeyCode::Q, "q", 0)));
  EXPECT_TRUE(window->sendEvent(hv::Event::keyDown(0, "a", 0)));
  EXPECT_EQ(view->keys, std::vector<std::string>{"a"});
  window->close();
}

TEST(CoverWindowTest, LevelRule) {
  struct Case {
    bool allowSwitching, lockdownOn, processesRun;
    int level;
  } cases[] = {
      {false, false, false, 81}, {false, true, true, 81},   {false, false, true, -10},
      {true, true, false, -10},  {true, false, false, -10},
  };
  // In these cases the level is -10 whenever switching is allowed. Without switching it is 81,
  // except when processes run with lockdown off, as in (false, false, true), which gives -10. The
  // three flags are streamed so a failure names its case.
  for (const auto& c : cases)
    EXPECT_EQ(NBBlackBackgroundCoverWindow::coverLevel(c.allowSwitching, c.lockdownOn, c.processesRun), c.level)
        << c.allowSwitching << c.lockdownOn << c.processesRun;
}

TEST(CoverWindowTest, ShowsTheShutdownMessageCentredInWhiteOnDarkGrey) {
  hv::Rect screen{0, 0, 1512, 982};
  auto cover = hv::Window::make<NBBlackBackgroundCoverWindow>(screen, 81);
  EXPECT_EQ(cover->backgroundColor(), hv::Color::darkGray());
  EXPECT_FALSE(cover->hasShadow());
  EXPECT_FALSE(cover->canBecomeKeyWindow());
  auto field = cover->pleaseWaitTextField();
  // The field spans the full width and is 26 high, with its bottom at 982/2 - 26 = 465, so its top
  // edge, 491, sits on the screen's vertical middle.
  EXPECT_EQ(field->frame(), (hv::Rect{0, 982 / 2.0 - 26, 1512, 26}));
  EXPECT_EQ(field->textColor(), hv::Color::white());
  EXPECT_EQ(field->alignment(), hv::TextAlignment::Center);
  EXPECT_EQ(field->fontSize(), 22);
  EXPECT_EQ(field->stringValue(), "");

  // No message configured: the field stays empty.
  HVDisplayableTextMessages::setSharedTextMessages(std::make_unique<HVDisplayableTextMessages>());
  cover->windowWillBeExposed();
  EXPECT_EQ(field->stringValue(), "");
  HVDisplayableTextMessages::sharedTextMessages().setMessage("Shutting down, please wait", "ShutdownMessage");
  // The draw count is taken before the message changes so the next check can prove the field was
  // redrawn, not only given new text.
  int drawn = field->displayCount();
  cover->windowWillBeExposed();
  EXPECT_EQ(field->stringValue(), "Shutting down, please wait");
  EXPECT_GT(field->displayCount(), drawn);
  // Clears the shared messages so later tests don't inherit the shutdown text.
  HVDisplayableTextMessages::setSharedTextMessages(nullptr);

  auto keyCover = hv::Window::make<NBBlackBackgroundCoverKeyWindow>(screen, 81);
  EXPECT_TRUE(keyCover->canBecomeKeyWindow());
  cover->close();
  keyCover->close();
}

TEST(SolidColorViewTest, BlackUntilSet) {
  HVSolidColorView view;
  EXPECT_EQ(view.fillColor(), hv::Color::black());
  view.setFillColor(hv::Color::white());
  EXPECT_EQ(view.fillColor(), hv::Color::white());
}

TEST(LegacyWebViewTest, TheBrowsersLegacyViewShowsNoContextMenu) {
  HVWebView view(hv::Rect{0, 0, 10, 10});
  EXPECT_FALSE(hv::sim::WebEngineDriver(view.engine()).contextMenuEnabled());
}

TEST(ProgressTest, CentredTealWindowAboveTheMainWindowUntilClosed) {
  // Resetting the desktop leaves "main" as the only window, so it is the one the progress window
  // should attach to as parent.
  hv::SimDesktop::shared().reset();
  auto main = hv::Window::create("main", hv::Rect{0, 0, 1512, 982});
  main->makeKeyAndOrderFront();
  Progress progress;
  progress.displayWindow();
  auto window = progress.window();
  // A 700×100 window centred on 1512×982 gives x = 756 - 350 = 406 and y = 491 - 50 = 441.
  EXPECT_EQ(window->frame(), (hv::Rect{1512 / 2.0 - 350, 982 / 2.0 - 50, 700, 100}));
  EXPECT_EQ(window->styleMask(), hv::WindowStyle::Borderless);
  EXPECT_EQ(window->backgroundColor(), hv::Color::systemTeal());
  EXPECT_EQ(window->parentWindow(), main);
  EXPECT_TRUE(window->isKeyWindow());
  EXPECT_EQ(progress.titleField()->frame(), (hv::Rect{10, 40, 700, 50}));
  EXPECT_EQ(progress.progressField()->frame(), (hv::Rect{10, 0, 700, 50}));
  progress.UpdateTestName("Exam data");
  progress.UpdateProgress("42%");
  EXPECT_EQ(progress.titleField()->stringValue(), "Exam data");
  EXPECT_EQ(progress.progressField()->stringValue(), "42%");
  progress.closeProgress();
  EXPECT_FALSE(window->isVisible());
  // Closing the progress window hides it and also detaches it from the main window.
  EXPECT_TRUE(main->childWindows().empty());
  main->close();
  window->close();
}

TEST(ProgressCursorTest, SpinsThroughFourFramesAndGivesTheOldCursorBack) {
  // With the virtual clock in scope, runFor advances time exactly, so the spin steps can be
  // counted.
  auto clock = std::make_shared<hv::VirtualClock>();
  hv::ScopedClock scoped(clock);
  hv::Cursor before("/somewhere/arrow.png", hv::Point{1, 1});
  before.set();
  HVCursor cursor;
  cursor.startProgressCursor();
  EXPECT_EQ(cursor.currentSpinIndex(), 1);
  EXPECT_EQ(hv::Cursor::current(), cursor.frame(1));
  cursor.startProgressCursor();  // a second start changes nothing
  // At one step per 0.2 s over four frames, 0.85 s gives four steps, 1→2→3→4→1. The index is back
  // at 1, which also shows the second start added no second timer.
  hv::RunLoop::main().runFor(0.2 * 4 + 0.05);
  EXPECT_EQ(cursor.currentSpinIndex(), 1);
  hv::RunLoop::main().runFor(0.2);
  EXPECT_EQ(cursor.currentSpinIndex(), 2);
  // Stopping gives back the cursor set before the spin and halts the timer, so a further second
  // leaves the index at 2.
  cursor.stopProgressCursor();
  EXPECT_EQ(hv::Cursor::current(), before);
  hv::RunLoop::main().runFor(1);
  EXPECT_EQ(cursor.currentSpinIndex(), 2);
}

TEST(TextViewWindowControllerTest, TextGivenBeforeTheWindowIsShownAppearsAboveTheGivenWindow) {
  auto browser = hv::Window::create("browser", hv::Rect{0, 0, 100, 100});
  browser->setLevel(91);
  HVTextViewWindowController controller;
  // The text is set while no window is loaded, so it must be held until the window appears.
  controller.setUnformattedText("<html>source</html>");
  EXPECT_FALSE(controller.isWindowLoaded());
  controller.displayAboveWindow(browser);
  EXPECT_EQ(controller.textView()->stringValue(), "<html>source</html>");
  // The controller's window sits ten levels above the browser's 91.
  EXPECT_EQ(controller.window()->level(), 101);
  EXPECT_TRUE(controller.window()->isVisible());
  // Once the window is loaded, new text goes straight into the text view.
  controller.setUnformattedText("again");
  EXPECT_EQ(controller.textView()->stringValue(), "again");
  controller.window()->close();
  browser->close();
}

}  // namespace
