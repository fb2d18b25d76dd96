// The restart window as a real GTK window: shown with its message and buttons, and a click
// on its real Restart button reaching the watch.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "gtk/xvfb_display.h"
#include "hv/run_loop.h"
#include "hv/window.h"
#include "services/HVApplicationResponsiveness.h"
#include "services/HVCommandChannel.h"
#include "services/HVPageSession.h"
#include "support/real_desktop.h"
#include "support/wait_bounds.h"

namespace {

// Searches depth-first for a button whose label equals label, visiting the widget and then its
// children in order, and stops at the first match. It returns null when there is none.
GtkWidget* findButton(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_BUTTON(widget)) {
    // Buttons without a text label give null here, so text is checked before it is compared.
    const char* text = gtk_button_get_label(GTK_BUTTON(widget));
    if (text && label == text) return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child && !found; child = child->next)
    found = findButton(GTK_WIDGET(child->data), label);
  // gtk_container_get_children returns a new list, which the caller frees; the widgets in it are
  // not freed.
  g_list_free(children);
  return found;
}

// Searches only the visible top-level windows, in list order, so a hidden window's buttons are
// never found.
GtkWidget* findButtonInToplevels(const std::string& label) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = toplevels; w && !found; w = w->next)
    if (gtk_widget_get_visible(GTK_WIDGET(w->data))) found = findButton(GTK_WIDGET(w->data), label);
  g_list_free(toplevels);
  return found;
}

// The watch belongs to the shared session. Its host's second callback counts restarts, so a click
// on the real Restart button must raise the count to one, hide the window, and record on the
// session's channel that the restart came from the button.
TEST(RestartWindowEndToEnd, TheRealRestartButtonRestartsTheApplication) {
  auto& display = hvtest::XvfbDisplay::shared();
  if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb for the real backend: " << display.error());
  HVApplicationResponsiveness& watch = HVPageSession::current().responsiveness;
  int restarts = 0;
  watch.setHost({[] { return false; }, [&] { ++restarts; }});
  watch.showRestartButton();
  std::shared_ptr<hv::Window> window = watch.restartWindow();
  ASSERT_TRUE(window && window->isVisible());
  // Runs the loop for half a second so the window is drawn before any screenshot.
  hv::RunLoop::main().runFor(0.5);  // drawn
  if (const char* shot = std::getenv("HV_RESTART_WINDOW_SHOT"))
    (void)std::system(("import -window root " + std::string(shot)).c_str());

  GtkWidget* cancel = findButtonInToplevels("Cancel");
  EXPECT_NE(cancel, nullptr);
  GtkWidget* restart = findButtonInToplevels("Restart");
  ASSERT_NE(restart, nullptr);
  // Emits the button's clicked signal as a real click would, through the toolkit rather than the
  // watch's own code.
  gtk_button_clicked(GTK_BUTTON(restart));
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return restarts == 1; }, hvtest::kHangGuardSeconds));
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(HVPageSession::current().channel.restartByButton());
  // The host lambda holds a reference to the local restarts, so the shared watch is reset and
  // given an empty host before the test returns.
  watch.reset();
  watch.setHost({});
}

}  // namespace
