// Buttons and drag handles on the real desktop under an Xvfb of their own, driven by real
// pointer events (XTest): a click runs a button's action only while it is enabled and
// only when released over it, a drag reports the pointer's way in window coordinates, and
// the dock panel and the non-permitted applications window answer to the pointer.
#include <gtest/gtest.h>

#include <vector>

#include "core/HVSettings.h"
#include "gtk/xvfb_display.h"
#include "hv/desktop_services.h"
#include "hv/run_loop.h"
#include "hv/sim/desktop.h"
#include "hv/view.h"
#include "hv/window.h"
#include "lockdown/DockManager.h"
#include "lockdown/HVDockPanel.h"
#include "lockdown/HVNonPermittedAppWindowController.h"
#include "lockdown/HVProcessManager.h"
#include "lockdown/NetworkInfo.h"
#include "support/lockdown_stand_ins.h"
#include "support/real_desktop.h"
#include "support/wait_bounds.h"

// X's headers last: their macros (Status, Bool, None) would clash with the names above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

constexpr double kWait = hvtest::kHangGuardSeconds;  // real seconds, only a hang guard

// The pointer as a person moves it: real events through the X server.
class Pointer {
 public:
  Pointer() : display_(gdk_x11_display_get_xdisplay(gdk_display_get_default())) {}
  void moveTo(hv::Point screen) {
    XTestFakeMotionEvent(display_, -1, int(screen.x), int(screen.y), CurrentTime);
    XFlush(display_);
  }
  void button(bool down) {
    XTestFakeButtonEvent(display_, 1, down ? True : False, CurrentTime);
    XFlush(display_);
  }
  // One turn of the wheel towards the person (X's button 5).
  void wheelDown() {
    XTestFakeButtonEvent(display_, 5, True, CurrentTime);
    XTestFakeButtonEvent(display_, 5, False, CurrentTime);
    XFlush(display_);
  }

 private:
  Display* display_;
};

// Whether the view's own widget is under the pointer (laid out and mapped there): a button
// there, or a window of the view's size.
bool overView(const hv::View& view) {
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  GdkWindow* under = gdk_device_get_window_at_position(pointer, nullptr, nullptr);
  if (!under) return false;
  gpointer widget = nullptr;
  gdk_window_get_user_data(under, &widget);
  if (dynamic_cast<const hv::Button*>(&view)) return widget && GTK_IS_BUTTON(widget);
  return gdk_window_get_width(under) == int(view.frame().width) &&
         gdk_window_get_height(under) == int(view.frame().height);
}

// A view's centre in X's screen coordinates (top-left origin); the content view lies at
// the window's origin, a scroll view's document is moved by its offset.
hv::Point screenCentre(const hv::View& view) {
  double x = view.frame().width / 2, y = view.frame().height / 2;
  for (const hv::View* v = &view; v->superview(); v = v->superview()) {
    x += v->frame().x;
    y += v->frame().y;
    if (auto* scroll = dynamic_cast<const hv::ScrollView*>(v->superview())) y -= scroll->verticalOffset();
  }
  const hv::Rect window = view.window()->frame();
  const double screenHeight = hv::Screens::shared().screens().at(0).frame.height;
  return hv::Point{window.x + x, screenHeight - (window.y + y)};
}

bool waitFor(const std::function<bool()>& done) { return hv::RunLoop::main().runUntil(done, kWait); }

class ClickableViewsTest : public ::testing::Test {
 protected:
  Pointer* pointer = nullptr;
  std::vector<std::shared_ptr<hv::Window>> windows;

  void SetUp() override {
    auto& display = hvtest::XvfbDisplay::shared();
    if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb for the real desktop: " << display.error());
    hv::SimDesktop::shared().reset();
    pointer = new Pointer;
  }
  void TearDown() override {
    for (auto& window : windows) window->close();
    delete pointer;
    hv::SimDesktop::shared().reset();
  }

  // Moves to the view once its window is on screen there.
  void pointAt(const hv::View& view) {
    pointer->moveTo(screenCentre(view));
    ASSERT_TRUE(waitFor([&] { return overView(view); }));
  }
  void click(const hv::View& view) {
    pointAt(view);
    pointer->button(true);
    pointer->button(false);
  }
};

TEST_F(ClickableViewsTest, AClickRunsTheActionWhileEnabledAndReleasedOverTheButton) {
  auto window = hv::Window::create("Clicks", hv::Rect{100, 300, 400, 200});
  windows.push_back(window);
  auto button = std::make_shared<hv::Button>(hv::Rect{20, 20, 120, 40}, "Press");
  auto probe = std::make_shared<hv::Button>(hv::Rect{240, 20, 120, 40}, "Probe");
  int clicks = 0, probes = 0;
  button->setAction([&] { ++clicks; });
  probe->setAction([&] { ++probes; });
  window->contentView()->addSubview(button);
  window->contentView()->addSubview(probe);
  window->makeKeyAndOrderFront();

  click(*button);
  ASSERT_TRUE(waitFor([&] { return clicks == 1; }));

  // Pressed over the button, released elsewhere: no click. Events arrive in order, so once
  // the probe's click has come, the first one would have too.
  pointAt(*button);
  pointer->button(true);
  pointer->moveTo(screenCentre(*probe));
  pointer->button(false);
  click(*probe);
  ASSERT_TRUE(waitFor([&] { return probes == 1; }));
  EXPECT_EQ(clicks, 1);

  button->setEnabled(false);
  click(*button);
  click(*probe);
  ASSERT_TRUE(waitFor([&] { return probes == 2; }));
  EXPECT_EQ(clicks, 1);
}

// A panel whose settings permit Calculator and switching between applications.
class SwitchingPanel : public HVDockPanel {
 protected:
  HVDockPanelModel::Inputs readInputs() override {
    HVDockPanelModel::Inputs in = HVDockPanel::readInputs();
    in.permittedApplications = {"Calculator*"};
    in.allowSwitching = true;
    return in;
  }
};

TEST_F(ClickableViewsTest, TheDockPanelsButtonsAndHandleAnswerThePointer) {
  hv::SimDesktop& desktop = hv::SimDesktop::shared();
  desktop.addRunningApplication(hv::SimApplication{"Calculator", "com.apple.calculator", 1999601});
  HVDockPanel::setNetworkFactsSource([] { return HVDockPanelModel::NetworkFacts{true, false, 0, 100, "eth0", true}; });
  auto panel = std::make_shared<SwitchingPanel>();
  DockManager::setShared(panel);
  panel->SystemPanel();
  windows.push_back(panel->window());
  ASSERT_TRUE(panel->buttonFor(1999601));
  // Centred across the screen.
  const hv::Rect placed = panel->window()->frame();
  EXPECT_NEAR(placed.x + placed.width / 2, hv::Screens::shared().screens().at(0).frame.width / 2, 1);

  click(*panel->buttonFor(1999601));
  ASSERT_TRUE(
      waitFor([&] { return desktop.frontmostApplication() && desktop.frontmostApplication()->pid == 1999601; }));
  EXPECT_EQ(panel->dotShownFor(), 1999601);

  // Dragging the handle 60 right and 40 up moves the panel as far.
  pointAt(*panel->dragHandle());
  const hv::Point start = screenCentre(*panel->dragHandle());
  pointer->button(true);
  for (int step = 1; step <= 4; ++step) pointer->moveTo(hv::Point{start.x + 15 * step, start.y - 10 * step});
  pointer->button(false);
  ASSERT_TRUE(waitFor([&] { return panel->window()->frame().x == placed.x + 60; })) << panel->window()->frame().x;
  EXPECT_EQ(panel->window()->frame().y, placed.y + 40);
  // The X window went along: its button is clicked at the new place.
  desktop.setFrontmostApplication(desktop.selfApplication().pid);
  click(*panel->buttonFor(1999601));
  ASSERT_TRUE(waitFor([&] { return desktop.frontmostApplication()->pid == 1999601; }));

  DockManager::setShared(std::make_shared<HVStandInDockManager>());
  HVDockPanel::resetProcessStateForTesting();
  NetworkInfo::resetSharedInstance();
}

// Seven applications: the list has a second row, reached with the wheel, whose button
// then takes a click.
TEST_F(ClickableViewsTest, TheDockPanelsListScrollsToItsSecondRow) {
  hv::SimDesktop& desktop = hv::SimDesktop::shared();
  for (int i = 1; i <= 6; ++i)
    desktop.addRunningApplication(
        hv::SimApplication{"Calculator " + std::to_string(i), "com.apple.calculator" + std::to_string(i), 1999610 + i});
  HVDockPanel::setNetworkFactsSource([] { return HVDockPanelModel::NetworkFacts{true, false, 0, 100, "eth0", true}; });
  auto panel = std::make_shared<SwitchingPanel>();
  DockManager::setShared(panel);
  panel->SystemPanel();
  windows.push_back(panel->window());
  // The top row shows once the launches are heard and the first build's scroll has run.
  ASSERT_TRUE(waitFor([&] {
    hv::RunLoop::main().runFor(0.2);
    return panel->listScrollView() && panel->listScrollView()->verticalOffset() == 52;
  }));
  std::shared_ptr<hv::ScrollView> list = panel->listScrollView();
  std::shared_ptr<hv::Button> sixth = panel->buttonFor(1999616);
  ASSERT_TRUE(sixth);

  pointAt(*panel->buttonFor(1999611));
  for (int turn = 0; turn < 10 && list->verticalOffset() > 0; ++turn) {
    const double before = list->verticalOffset();
    pointer->wheelDown();
    ASSERT_TRUE(waitFor([&] { return list->verticalOffset() < before; }));
  }
  ASSERT_EQ(list->verticalOffset(), 0);
  click(*sixth);
  ASSERT_TRUE(waitFor([&] { return desktop.frontmostApplication()->pid == 1999616; }));

  DockManager::setShared(std::make_shared<HVStandInDockManager>());
  HVDockPanel::resetProcessStateForTesting();
  NetworkInfo::resetSharedInstance();
}

// The simulated desktop's other applications, as the process manager would list them.
class ListingProcessManager : public HVProcessManager {
 public:
  std::optional<std::vector<NBProcess>> appsToQuitAtStartup() override {
    std::vector<NBProcess> apps;
    const int self = hv::SimDesktop::shared().selfApplication().pid;
    for (const hv::SimApplication& app : hv::SimDesktop::shared().runningApplications())
      if (app.pid != self) apps.emplace_back(app.name, app.name, app.pid, false);
    return apps;
  }
};

TEST_F(ClickableViewsTest, TheNonPermittedWindowsContinueAndCancelButtons) {
  HVSettings::resetSettings();
  auto manager = std::make_shared<ListingProcessManager>();
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"Messages", "com.apple.MobileSMS", 1999701});
  {
    HVNonPermittedAppWindowController controller(manager);
    hv::RunLoop::main().post([&] {
      ASSERT_TRUE(waitFor([&] { return controller.window() && controller.window()->isVisible(); }));
      click(*controller.continueButton());
    });
    controller.displayModalWindow();
    EXPECT_TRUE(controller.allNonPermittedApplicationsTerminated());
    EXPECT_FALSE(controller.continueButtonEnabled());
  }
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"Mail", "com.apple.mail", 1999702});
  HVNonPermittedAppWindowController controller(manager);
  hv::RunLoop::main().post([&] {
    ASSERT_TRUE(waitFor([&] { return controller.window() && controller.window()->isVisible(); }));
    click(*controller.cancelButton());
  });
  controller.displayModalWindow();
  EXPECT_FALSE(controller.allNonPermittedApplicationsTerminated());
  EXPECT_EQ(hv::SimDesktop::shared().runningApplications().size(), 2u);  // Mail still runs
  HVSettings::resetSettings();
}

}  // namespace
