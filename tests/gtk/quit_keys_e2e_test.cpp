// The admin quit keys on the real desktop, pressed as a person presses them (real X key
// events through XTest) while the page has the keyboard, on either engine: the quit message
// shows, Escape (its Cancel) keeps the test running, and Return (its OK) ends it with 10.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/HVApplication.h"
#include "browser/HVBrowserWindowController.h"
#include "gtk/default_quit_keys.h"
#include "gtk/loop_steps.h"
#include "gtk/real_engine_window_fixture.h"
#include "hv/run_loop.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "support/loopback_http_server.h"

// X's headers last: their macros (Status, Bool, None) would clash with the names above.
#include "gtk/x_input.h"

namespace {

using hvtest::LoopbackHttpServer;

// The quit message on the screen, if it is shown.
GtkWidget* shownMessage(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_mapped(widget)) continue;
    gchar* text = nullptr;
    g_object_get(widget, "text", &text, nullptr);
    if (text && title == text) found = widget;
    g_free(text);
  }
  g_list_free(toplevels);
  return found;
}

class QuitKeysEndToEnd : public browsertest::RealEngineWindowFixture {
 protected:
  static constexpr const char* kTitle = "Quit the test?";
  std::unique_ptr<HVApplication> application;

  void SetUp() override {
    RealEngineWindowFixture::SetUp();
    if (IsSkipped()) return;
    application = std::make_unique<HVApplication>(std::make_shared<hvtest::DefaultQuitKeys>());
  }
  void TearDown() override {
    RealEngineWindowFixture::TearDown();
    application.reset();
  }
};

TEST_F(QuitKeysEndToEnd, TheMessageShowsCancelKeepsTheTestAndOKEndsItOnEitherEngine) {
  LoopbackHttpServer server;
  server.route("/exam", page("Exam"));
  for (bool legacyEngine : {false, true}) {
    SCOPED_TRACE(legacyEngine ? "legacy engine" : "WK-style engine");
    exitPath->steps.clear();
    setSettings({{"HomePage", server.url("/exam")},
                 {"DisplayMessageWhenAdminQuitKeyPressed", true},
                 {"AdminQuitKeyMessageAlertTitle", kTitle},
                 {"AdminQuitKeyMessageAlertBody", "The proctor ends the test."}});
    std::shared_ptr<HVJavaScriptAccessible> pageObject;
    std::function<bool()> loaded;
    if (legacyEngine) {
      legacy = HVBrowserWindowController::create();
      legacy->showFullscreenWindowOnScreen(displayScreen(), std::nullopt);
      pageObject = legacy->jsController();
      loaded = [&] { return legacy->webView()->mainFrameTitle() == "Exam"; };
    } else {
      controller = HVBrowserWKWindowController::create();
      controller->showFullscreenWindowOnScreen(displayScreen(), std::nullopt);
      pageObject = controller->jsController();
      loaded = [&] { return controller->webView()->title() == "Exam"; };
    }
    ASSERT_TRUE(waitFor(loaded));

    hvtest::XInput keyboard;
    const auto quitKeys = [&] {
      keyboard.press({XK_Control_L, XK_Shift_L}, XK_q);
      return true;
    };
    bool keptRunning = false;
    ASSERT_TRUE(hvtest::runLoopSteps(
        {
            quitKeys,
            [&] {
              if (!shownMessage(kTitle)) return false;
              saveScreenshot(std::string("quit_message_") + (legacyEngine ? "legacy" : "wk") + ".png");
              keyboard.press({}, XK_Escape);
              return true;
            },
            [&] {
              if (shownMessage(kTitle)) return false;
              keptRunning = pageObject->closeBrowserCodes().empty() && exitPath->steps.empty();
              return quitKeys();
            },
            [&] {
              if (!shownMessage(kTitle)) return false;
              keyboard.press({}, XK_Return);
              return true;
            },
            [&] { return !exitPath->steps.empty() && exitPath->steps.back() == "terminate"; },
        },
        60));  // hang guard
    EXPECT_TRUE(keptRunning);
    EXPECT_EQ(pageObject->closeBrowserCodes(), (std::vector<int32_t>{10}));
    // The window goes as at the end of a run: its page object is no longer the shared one.
    HVJavaScriptAccessible::setBrowserWindowController(nullptr);
    HVJavaScriptAccessible::setJSAccessible(nullptr);
    controller.reset();
  }
}

}  // namespace
