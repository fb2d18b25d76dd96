// The display goes away under the real backend (its X server ends): from then on none of the
// toolkit's sources runs, so none of them calls on the dead connection. The loss is for good,
// so each case runs in a process of its own, on a display of its own.
#include <execinfo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "display_loss.h"
#include "gtk/dialog_answerer.h"
#include "gtk/shut_down_says_so.h"
#include "gtk/xvfb_server.h"
#include "hv/alert.h"
#include "hv/application.h"
#include "hv/clipboard.h"
#include "hv/desktop_services.h"
#include "hv/gtk_desktop.h"
#include "hv/run_loop.h"
#include "support/real_desktop.h"
#include "support/wait_bounds.h"
// Last: X's headers define names the others use.
#include <gtk/gtk.h>

namespace {

constexpr double kBound = hvtest::kHangGuardSeconds;  // a hang guard only

[[noreturn]] void fail(int status, const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::fflush(stderr);
  // The toolkit's clean-up at exit would call on the dead connection: not part of the case.
  std::_Exit(status);
}

// Turns of the main loop, each a full wait and dispatch.
void turnTheLoop(int turns) {
  hv::RunLoop& loop = hv::RunLoop::main();
  for (int turn = 0; turn < turns; ++turn) {
    bool done = false;
    loop.post([&] { done = true; });
    if (!loop.runUntil([&] { return done; }, kBound)) fail(5, "the loop stopped turning");
  }
}

// A display of its own (its server ends with the object), the real backend on it.
std::unique_ptr<hvtest::XvfbServer> openADisplay() {
  auto server = std::make_unique<hvtest::XvfbServer>();
  if (!server->ok()) fail(2, server->error().c_str());
  setenv("DISPLAY", server->display().c_str(), 1);
  if (!hv::gtk::installDesktop()) fail(2, "the display does not open");
  return server;
}

// What the toolkit's own timers do (a tooltip's, a crossing's): ask the display where the
// pointer is. On a dead connection that call frees memory it never set.
gboolean askWhereThePointerIs(gpointer ran) {
  *static_cast<bool*>(ran) = true;
  GdkDisplay* display = gdk_display_get_default();
  int x = 0, y = 0;
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk_get_default_root_window(),
                                 gdk_seat_get_pointer(gdk_display_get_default_seat(display)), &x, &y, &mask);
  return G_SOURCE_CONTINUE;
}

[[noreturn]] void loseTheDisplayUnderAToolkitTimer() {
  std::unique_ptr<hvtest::XvfbServer> server = openADisplay();
  gtk_widget_show(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  turnTheLoop(3);

  server.reset();  // the X server ends
  // A timer due at once, before the program has noticed, and the server's last events still
  // unread (the toolkit takes them one a turn): the loop's next turn notices the end first.
  bool ran = false;
  g_timeout_add(0, askWhereThePointerIs, &ran);
  if (!hv::RunLoop::main().runUntil(hv::gtk::displayLost, kBound)) fail(3, "the loss went unnoticed");
  turnTheLoop(3);
  if (ran) fail(4, "a toolkit timer ran after the display went away");
  std::_Exit(0);
}

TEST(DisplayLoss, NoToolkitTimerRunsOnceTheDisplayIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(loseTheDisplayUnderAToolkitTimer(), testing::ExitedWithCode(0), "");
}

// The display goes while a dialog is up, or just before one is asked for (the program has not
// noticed yet): it is closed unanswered, as Escape closes it.
[[noreturn]] void loseTheDisplayAroundADialog(bool whileShown) {
  // The case ends through _Exit: an exit() is a library ending the process on the lost display
  // (the X library's default for a broken connection). Say from where.
  std::atexit([] {
    std::fputs("exit() called on the lost display, from:\n", stderr);
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
  });
  std::unique_ptr<hvtest::XvfbServer> server = openADisplay();
  if (!whileShown) server.reset();
  // Once the dialog shows, the X server ends.
  if (whileShown)
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          if (!hvtest::DialogAnswerer::activeMessageDialog()) return G_SOURCE_CONTINUE;
          static_cast<std::unique_ptr<hvtest::XvfbServer>*>(data)->reset();
          return G_SOURCE_REMOVE;
        },
        &server);
  hv::Alert alert;
  alert.messageText = "Leave the page?";
  alert.addButton("OK");
  alert.addButton("Cancel");
  alert.hasTextField = true;
  alert.setTextFieldValue("as it was");
  const long response = alert.runModal();
  if (!hv::gtk::displayLost()) fail(3, "the dialog ended without the loss");
  if (response != hv::kAlertSecondButtonReturn) fail(6, "the dialog did not give its Cancel answer");
  if (alert.textFieldValue() != "as it was") fail(7, "the dialog's text changed");
  // The dialog's answer may start the shut-down at once, before the loop runs again: its
  // wipe of the clipboard must not wait on the dead connection (a spin without end).
  ::alarm(static_cast<unsigned>(kBound));
  hv::Clipboard& clipboard = hv::Clipboard::shared();
  clipboard.setText(hv::kClipboardTypePlainText, "");
  if (clipboard.text(hv::kClipboardTypePlainText) != "" || clipboard.types().empty() || clipboard.changeCount() < 1)
    fail(9, "the clipboard did not take the text once the display had gone");
  ::alarm(0);
  // A dialog asked for afterwards answers at once, the same way.
  hv::Alert later = alert;
  if (later.runModal() != hv::kAlertSecondButtonReturn) fail(8, "a later dialog did not give its Cancel answer");
  std::_Exit(0);
}

TEST(DisplayLoss, ADialogGivesItsCancelAnswer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(loseTheDisplayAroundADialog(true), testing::ExitedWithCode(0), "") << "the display goes while it shows";
  EXPECT_EXIT(loseTheDisplayAroundADialog(false), testing::ExitedWithCode(0), "") << "the display goes before it";
}

// A dialog the toolkit runs in a loop of its own (its file chooser does so for its errors and
// questions) is up when the display goes: that loop holds the program's, and would wake on the
// dead connection without end. The run still ends through its shut-down.
[[noreturn]] void loseTheDisplayUnderAToolkitLoop() {
  std::unique_ptr<hvtest::XvfbServer> server = openADisplay();
  hv::Application app;
  app.setDelegate(std::make_shared<hvtest::ShutDownSaysSo>());
  g_timeout_add(
      50,
      [](gpointer data) -> gboolean {
        if (!hvtest::DialogAnswerer::activeMessageDialog()) return G_SOURCE_CONTINUE;
        static_cast<std::unique_ptr<hvtest::XvfbServer>*>(data)->reset();
        return G_SOURCE_REMOVE;
      },
      &server);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             "The folder contents could not be displayed");
  gtk_dialog_run(GTK_DIALOG(dialog));
  fail(3, "the toolkit's dialog ended, and the process goes on");
}

TEST(DisplayLoss, ALoopOfTheToolkitsOwnStillEndsTheRunThroughItsShutDown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(loseTheDisplayUnderAToolkitLoop(), testing::ExitedWithCode(0), hvtest::ShutDownSaysSo::kSaid);
}

// Another thread meets the loss in the middle of a call on the display: the program's own
// (a background check of the running programs reads the screens) or a library's. The run
// ends through its shut-down all the same, on the main thread, and not from that thread.
[[noreturn]] void loseTheDisplayUnderACallOffTheMainThread(void (*call)()) {
  std::unique_ptr<hvtest::XvfbServer> server = openADisplay();
  hv::Application app;
  app.setDelegate(std::make_shared<hvtest::ShutDownSaysSo>());
  turnTheLoop(3);
  server.reset();  // the X server ends
  std::thread(call).join();
  try {
    hv::RunLoop::main().runUntil([] { return false; }, kBound);
  } catch (const hv::ApplicationTerminated& ended) {
    std::_Exit(ended.status);
  }
  fail(3, "the run did not end");
}

TEST(DisplayLoss, ACallOffTheMainThreadLeavesTheShutDownToTheMainThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    void (*call)();
  } cases[] = {
      {"the screens read", [] { (void)hv::Screens::shared().screens(); }},
      {"a library's call", [] { gdk_display_sync(gdk_display_get_default()); }},
  };
  for (const auto& c : cases)
    EXPECT_EXIT(loseTheDisplayUnderACallOffTheMainThread(c.call), testing::ExitedWithCode(0),
                hvtest::ShutDownSaysSo::kSaid)
        << c.name;
}

}  // namespace
