// The window list as a record: order and levels, key windows, closing (also from inside the
// delegate's own callback), child windows and the frame kept below the menu bar.
#include "hv/window.h"

#include <gtest/gtest.h>

#include "hv/sim/desktop.h"

namespace {

// Can refuse to close, counts windowWillClose calls, and can hold the window itself.
struct ClosingDelegate : hv::WindowOwner, hv::WindowDelegate {
  bool allowClose = true;
  int willClose = 0;
  std::shared_ptr<hv::Window> held;  // dropped while the window tells it it closes
  bool windowShouldClose(hv::Window&) override { return allowClose; }
  void windowWillClose(hv::Window&) override {
    ++willClose;
    // Dropping held here releases the test's only strong reference while the window is still
    // inside its own close.
    held.reset();
  }
};

class WindowTest : public ::testing::Test {
 protected:
  // Window::windows() is shared across tests, so any window a test left open is closed here.
  void TearDown() override {
    for (auto& w : hv::Window::windows()) w->close();
  }
};

TEST_F(WindowTest, AHigherLevelStaysInFrontAndBorderlessWindowsAreNotKey) {
  auto cover = hv::Window::create("cover", hv::Rect{0, 0, 10, 10});
  // Levels override the order windows are brought forward: browser, at the higher level, stays in
  // front of dialog even though dialog came forward last.
  cover->setLevel(81);
  auto browser = hv::Window::create("browser", hv::Rect{0, 0, 10, 10});
  browser->setLevel(91);
  auto dialog = hv::Window::create("dialog", hv::Rect{0, 0, 10, 10});
  cover->makeKeyAndOrderFront();
  browser->makeKeyAndOrderFront();
  dialog->makeKeyAndOrderFront();
  auto order = hv::Window::windows();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], browser);
  EXPECT_EQ(order[1], cover);
  EXPECT_EQ(order[2], dialog);
  EXPECT_EQ(hv::Window::keyWindow(), dialog);

  auto borderless = hv::Window::create("plain", hv::Rect{0, 0, 10, 10});
  borderless->setStyleMask(hv::WindowStyle::Borderless);
  // A borderless window is shown but cannot become key, so dialog stays the key window.
  borderless->makeKeyAndOrderFront();
  EXPECT_TRUE(borderless->isVisible());
  EXPECT_EQ(hv::Window::keyWindow(), dialog);
}

TEST_F(WindowTest, ClosingAsksTheDelegateAndSurvivesTheLastReferenceDroppedInItsCallback) {
  auto delegate = std::make_shared<ClosingDelegate>();
  delegate->held = hv::Window::create("w", hv::Rect{0, 0, 10, 10});
  // Only a weak pointer is kept, so held is the one strong reference that keeps the window alive.
  std::weak_ptr<hv::Window> weak = delegate->held;
  delegate->held->setDelegate(delegate);
  delegate->held->makeKeyAndOrderFront();

  delegate->allowClose = false;
  // Refused: windowWillClose is not called and the window stays visible.
  weak.lock()->performClose();
  EXPECT_EQ(delegate->willClose, 0);
  EXPECT_TRUE(weak.lock()->isVisible());

  delegate->allowClose = true;
  weak.lock()->performClose();
  EXPECT_EQ(delegate->willClose, 1);
  // The window was freed after its close finished, leaving no key window and no list entry behind.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(hv::Window::keyWindow(), nullptr);
  EXPECT_TRUE(hv::Window::windows().empty());
}

TEST_F(WindowTest, ChildWindowsGoWithTheirParent) {
  auto parent = hv::Window::create("parent", hv::Rect{0, 0, 10, 10});
  auto child = hv::Window::create("child", hv::Rect{0, 0, 5, 5});
  parent->makeKeyAndOrderFront();
  parent->addChildWindow(child);
  child->orderFront();
  EXPECT_EQ(child->parentWindow(), parent);
  // Ordering the parent out hides its children as well.
  parent->orderOut();
  EXPECT_FALSE(child->isVisible());
  child->close();
  // Closing a child detaches it from its parent.
  EXPECT_TRUE(parent->childWindows().empty());
}

TEST_F(WindowTest, TitledWindowsStayBelowTheMenuBarBorderlessOnesMayCoverIt) {
  // The desktop is shared, so it is reset before and after to keep these screens out of other
  // tests.
  hv::SimDesktop::shared().reset();
  hv::SimDesktop::shared().setScreens({hv::Screen{{0, 0, 1512, 982}, {0, 0, 1512, 950}}});
  auto titled = hv::Window::create("t", hv::Rect{});
  titled->setFrame(hv::Rect{0, 0, 1512, 982});
  // The visible frame is 32 shorter than the screen (982 − 950); the titled window's origin moves
  // by those 32 so it stays below the menu bar.
  EXPECT_EQ(titled->frame(), (hv::Rect{0, -32, 1512, 982}));
  auto borderless = hv::Window::create("b", hv::Rect{});
  borderless->setStyleMask(hv::WindowStyle::Borderless);
  borderless->setFrame(hv::Rect{0, 0, 1512, 982});
  EXPECT_EQ(borderless->frame(), (hv::Rect{0, 0, 1512, 982}));
  hv::SimDesktop::shared().reset();
}

TEST(ProgressIndicatorTest, KeepsItsValueWithinItsRange) {
  hv::ProgressIndicator bar;
  EXPECT_EQ(bar.minValue(), 0);
  EXPECT_EQ(bar.maxValue(), 100);
  struct Step {
    double set;
    double value;
    double fraction;
  };
  // Set values clamp to 0–100, so 130 gives 100 and -5 gives 0; fraction is the value's share of
  // the range, so 25 gives 0.25.
  for (const Step& step : {Step{25, 25, 0.25}, Step{130, 100, 1}, Step{-5, 0, 0}}) {
    bar.setDoubleValue(step.set);
    EXPECT_EQ(bar.doubleValue(), step.value) << step.set;
    EXPECT_DOUBLE_EQ(bar.fraction(), step.fraction) << step.set;
  }
  bar.setDoubleValue(80);
  // Incrementing clamps too: 80 + 25 stops at 100.
  bar.incrementBy(25);
  EXPECT_EQ(bar.doubleValue(), 100);
  // A narrower range takes the value with it.
  bar.setRange(10, 50);
  // Narrowing the range to 10–50 clamps 100 down to 50, and the fraction is (50 − 10) / 40 = 1.
  EXPECT_EQ(bar.doubleValue(), 50);
  EXPECT_DOUBLE_EQ(bar.fraction(), 1);
}

}  // namespace
