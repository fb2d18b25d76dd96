// The floating dock panel over the main browser window on the real engine, under an Xvfb
// of its own: what the X screen shows where the panel lies is the panel, not the page.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "gtk/real_engine_window_fixture.h"
#include "hv/desktop_services.h"
#include "lockdown/HVDockPanel.h"
#include "lockdown/NetworkInfo.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"

// GDK's headers last: X's macros (Status, Bool, None) would clash with the names above.
#include <gdk/gdk.h>

namespace {

struct Pixel {
  int red = -1, green = -1, blue = -1;
  bool isPanelGrey() const {
    // The panel's dark grey at 0.9 alpha; the page is pure red.
    return red >= 0 && std::abs(red - green) < 12 && std::abs(green - blue) < 12 && red < 160;
  }
  std::string describe() const {
    return "rgb(" + std::to_string(red) + "," + std::to_string(green) + "," + std::to_string(blue) + ")";
  }
};

// One pixel as the X screen shows it (top-left origin).
Pixel screenPixel(int x, int y) {
  Pixel pixel;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!shot) return pixel;
  const guchar* p = gdk_pixbuf_get_pixels(shot);
  pixel = Pixel{p[0], p[1], p[2]};
  g_object_unref(shot);
  return pixel;
}

class DockPanelOverBrowser : public browsertest::RealEngineWindowFixture {
 protected:
  void TearDown() override {
    panel.reset();
    HVDockPanel::resetProcessStateForTesting();
    NetworkInfo::resetSharedInstance();
    RealEngineWindowFixture::TearDown();
  }
  // As the program has it: the page's system services watch windows becoming key.
  HVSystemPageServices pageSystemServices{HVPageSession::current()};
  std::shared_ptr<HVDockPanel> panel;
};

// A main window that is not full-screen stays below the browser's locked level; becoming
// key must not lift it over the panel, which the test taker then could not see or use.
TEST_F(DockPanelOverBrowser, ThePanelPaintsOverTheShownPage) {
  hvtest::LoopbackHttpServer server;
  server.route("/exam", page("Exam", "#f00"));
  setSettings({{"HomePage", server.url("/exam")}, {"FullScreenBrowserWindow", hv::Value()}});
  showWindow();
  ASSERT_TRUE(waitFor([&] { return controller->webView()->title() == "Exam"; })) << controller->webView()->title();

  HVDockPanel::setNetworkFactsSource([] { return HVDockPanelModel::NetworkFacts{true, false, 0, 100, "eth0", true}; });
  panel = std::make_shared<HVDockPanel>();
  panel->SystemPanel();

  // A point of the panel's own background, left of its drag handle.
  const hv::Rect frame = panel->window()->frame();
  const double screenHeight = hv::Screens::shared().screens().at(0).frame.height;
  const int x = int(frame.x + 5), y = int(screenHeight - (frame.y + frame.height / 2));
  Pixel seen;
  EXPECT_TRUE(waitFor([&] { return (seen = screenPixel(x, y)).isPanelGrey(); }))
      << "at (" << x << ", " << y << ") the screen shows " << seen.describe();
  EXPECT_LT(controller->window()->level(), panel->window()->level());
}

}  // namespace
