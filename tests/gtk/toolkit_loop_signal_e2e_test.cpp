// A dialog the toolkit runs in a loop of its own (its file chooser does so for its errors and
// questions) holds the program's loop while it waits for a person. SIGTERM still ends the run
// through its shut-down: the dialog ends, as if cancelled, and the program's loop takes the
// signal. The signal's handlers are for good, so the case runs in a process of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "gtk/dialog_answerer.h"
#include "gtk/shut_down_says_so.h"
#include "gtk/xvfb_server.h"
#include "hv/application.h"
#include "hv/gtk_desktop.h"
#include "hv/run_loop.h"
#include "support/real_desktop.h"
// Last: X's headers define names the others use.
#include <gtk/gtk.h>

namespace {

[[noreturn]] void endWith(int status, const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::fflush(stderr);
  // The toolkit's clean-up at exit is not part of the case.
  std::_Exit(status);
}

[[noreturn]] void signalUnderAToolkitLoop() {
  auto server = std::make_unique<hvtest::XvfbServer>();
  if (!server->ok()) endWith(2, server->error().c_str());
  setenv("DISPLAY", server->display().c_str(), 1);
  if (!hv::gtk::installDesktop()) endWith(2, "the display does not open");
  hv::Application app;
  app.setDelegate(std::make_shared<hvtest::ShutDownSaysSo>());
  hv::installTerminationSignalHandlers();
  // Once the toolkit's dialog shows, the signal comes.
  g_timeout_add(
      50,
      [](gpointer) -> gboolean {
        if (!hvtest::DialogAnswerer::activeMessageDialog()) return G_SOURCE_CONTINUE;
        ::kill(::getpid(), SIGTERM);
        return G_SOURCE_REMOVE;
      },
      nullptr);
  hv::RunLoop::main().post([] {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               "The folder contents could not be displayed");
    if (gtk_dialog_run(GTK_DIALOG(dialog)) != GTK_RESPONSE_CANCEL) endWith(3, "the dialog was not cancelled");
    gtk_widget_destroy(dialog);
  });
  const int status = app.run();
  if (!app.isTerminated()) endWith(4, "the run did not end through its shut-down");
  endWith(status, "the run ended");
}

TEST(ToolkitLoopSignal, SIGTERMEndsADialogOfTheToolkitsOwnAndTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(signalUnderAToolkitLoop(), testing::ExitedWithCode(0), hvtest::ShutDownSaysSo::kSaid);
}

}  // namespace
