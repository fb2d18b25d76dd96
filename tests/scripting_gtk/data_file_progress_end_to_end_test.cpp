// The exam's data-file download on the real desktop, wired as the program wires it: while
// the service holds the download back, the borderless teal progress window stands centred
// on the screen with the test's name and the amount downloaded, the browser window hidden;
// when the download ends the window is gone and the browser window back.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/HVServiceWiring.h"
#include "browser/Progress.h"
#include "gtk/x_screen.h"
#include "gtk/xvfb_display.h"
#include "hv/clock.h"
#include "hv/run_loop.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "services/HVDataFileService.h"
#include "services/HVPageSession.h"
#include "services/HVPageWindow.h"
#include "services/services_fixture.h"
#include "support/loopback_http_server.h"
#include "support/real_desktop.h"
#include "support/wait_bounds.h"
#include "support/zip_builder.h"

namespace {

constexpr double kWait = hvtest::kHangGuardSeconds;  // real seconds, only a hang guard

// The texts of the shown toolkit labels.
void collectLabels(GtkWidget* widget, std::vector<std::string>& texts) {
  if (GTK_IS_LABEL(widget) && gtk_widget_is_visible(widget)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* child = children; child; child = child->next) collectLabels(GTK_WIDGET(child->data), texts);
  g_list_free(children);
}

std::vector<std::string> shownLabels() {
  std::vector<std::string> texts;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w; w = w->next)
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) collectLabels(GTK_WIDGET(w->data), texts);
  g_list_free(toplevels);
  return texts;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

struct CountingBrowserWindow : HVPageWindow {
  int hides = 0;
  int shows = 0;
  void loadDefaultURL() override {}
  void loadAlternateURL() override {}
  void hideBrowserWindow() override { ++hides; }
  void showBrowserWindow() override { ++shows; }
};

class DataFileProgressEndToEnd : public servicestest::ServicesFixture {
 protected:
  void SetUp() override {
    if (!hvtest::XvfbDisplay::shared().ok())
      HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb: " << hvtest::XvfbDisplay::shared().error());
    ServicesFixture::SetUp();
    // Three chunks, fetched one after the other.
    useSettings({{"Properties", hv::Dictionary{{"IFSChunkSize", "1000"}, {"IFSThreadCount", "1"}}}});
    HVJavaScriptAccessible::setBrowserWindowController(browserWindow);
  }
  void TearDown() override {
    HVJavaScriptAccessible::setBrowserWindowController(nullptr);
    if (!IsSkipped()) ServicesFixture::TearDown();
  }
  std::shared_ptr<CountingBrowserWindow> browserWindow = std::make_shared<CountingBrowserWindow>();
};

TEST_F(DataFileProgressEndToEnd, TheProgressWindowShowsTheTestAndTheAmountWhileTheDownloadIsHeldBack) {
  HVDisplayableTextMessages::sharedTextMessages().setMessage("Waiting for the download", "DataFileWaitingForDownload");
  HVDisplayableTextMessages::sharedTextMessages().setMessage("Downloading", "DataFileDownloading");
  HVPageSession::current().dataFiles.testName = "Algebra Unit 3";
  std::string content;
  for (int i = 0; content.size() < 2600; ++i) content += std::to_string(i * 7919 % 10007);
  fake->dataFiles().planAnswers(
      {hvtest::DataFileAnswer::archive(hvtest::zipBytes({{"unit.txt", content, 3, 0100644}}))});
  // The first chunk arrives, the others wait.
  auto holdBack = std::make_shared<hvtest::HoldBack>();
  fake->dataFiles().holdChunksFrom(1, holdBack);

  // The program's own wiring, with a look at the window it makes.
  HVDataFileService::Host host = HVDataFileServiceHost();
  std::shared_ptr<Progress> progress;
  host.makeProgress = [make = host.makeProgress, &progress] {
    std::shared_ptr<HVDataFileProgress> made = make();
    progress = std::dynamic_pointer_cast<Progress>(made);
    return made;
  };
  HVDataFileService service(host, HVPageSession::current().dataFiles);
  service.setBaseUrl(baseUrl());

  // Looked at from the loop the download spins while it waits.
  hvtest::XScreen screen(std::getenv("DISPLAY"));
  ASSERT_TRUE(screen.ok());
  const hvtest::XScreen::Rect expected{290, 350, 700, 100};  // centred on the 1280 by 800 screen
  std::vector<std::string> labels;
  size_t tealPixels = 0;
  const size_t mostlyTeal = static_cast<size_t>(expected.width * expected.height * 8 / 10);
  const double drawnBy = hv::Clock::shared().monotonic() + kWait;  // a loaded machine draws late
  int hidesWhileShown = -1;
  std::shared_ptr<hv::Timer> look = hv::RunLoop::main().scheduleTimer(0.1, true, [&](hv::Timer& timer) {
    if (!holdBack->reached() || !progress || !progress->window()) return;
    labels = shownLabels();
    if (!contains(labels, "Downloading 0.98 KB")) return;  // the first chunk's 1001 bytes
    std::vector<hvtest::XScreen::Rgb> pixels = screen.pixels(expected);
    tealPixels = static_cast<size_t>(std::count_if(pixels.begin(), pixels.end(), [](const auto& p) {
      return std::abs(p.red - 48) < 8 && std::abs(p.green - 176) < 8 && std::abs(p.blue - 199) < 8;
    }));
    if (tealPixels <= mostlyTeal && hv::Clock::shared().monotonic() < drawnBy) return;  // not drawn yet
    if (const char* dir = std::getenv("HV_SCREENSHOT_DIR")) {
      EXPECT_TRUE(screen.saveScreenshot(std::string(dir) + "/data-file-progress.png"));
    }
    hidesWhileShown = browserWindow->hides;
    timer.invalidate();
    holdBack->open();
  });
  const bool downloaded = service.downloadDataFilesAsync("Unit3");
  look->invalidate();
  holdBack->open();

  EXPECT_TRUE(downloaded);
  ASSERT_TRUE(progress);
  EXPECT_TRUE(contains(labels, "Algebra Unit 3")) << ::testing::PrintToString(labels);
  EXPECT_TRUE(contains(labels, "Downloading 0.98 KB")) << ::testing::PrintToString(labels);
  // The window is the teal band, with the two lines on it.
  EXPECT_GT(tealPixels, mostlyTeal);
  EXPECT_EQ(hidesWhileShown, 1);
  // Gone once the download ended, and the browser window back.
  EXPECT_FALSE(progress->window()->isVisible());
  EXPECT_TRUE(hv::RunLoop::main().runUntil([&] { return !contains(shownLabels(), "Algebra Unit 3"); }, kWait));
  EXPECT_EQ(browserWindow->shows, 1);
  EXPECT_EQ(servicestest::readText(examFiles() + "/PRG1/Unit3/unit.txt"), content);
}

}  // namespace
