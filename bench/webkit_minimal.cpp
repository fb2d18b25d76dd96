// The smallest WebKitGTK program that loads a page the way the program's web view does
// (full-screen borderless window, ephemeral data): it ends at the first finished load.
//   webkit_minimal URL                 ends at the first finished load
//   webkit_minimal URL idle SECONDS    then calls the page's setTickCount ten times a second,
//                                      as a test's page clock does, and prints its idle
//                                      CPU and memory over SECONDS (bench/webview.sh)
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "process_tree_usage.h"

namespace {

struct Idle {
  WebKitWebView* view = nullptr;
  double seconds = 0;
  long ticks = 0;
  benchidle::Usage before;
};

void startIdle(Idle* idle) {
  g_timeout_add(
      100,
      +[](gpointer data) -> gboolean {
        auto* idle = static_cast<Idle*>(data);
        const std::string script = "setTickCount(" + std::to_string(++idle->ticks * 100) + ")";
        webkit_web_view_evaluate_javascript(idle->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
        return G_SOURCE_CONTINUE;
      },
      idle);
  // A second to settle after the load, then the measured stretch.
  g_timeout_add(
      1000,
      +[](gpointer data) -> gboolean {
        auto* idle = static_cast<Idle*>(data);
        idle->before = benchidle::processTreeUsage();
        g_timeout_add(
            static_cast<guint>(idle->seconds * 1000),
            +[](gpointer data) -> gboolean {
              auto* idle = static_cast<Idle*>(data);
              benchidle::printIdle("bare WebKitGTK", idle->before, benchidle::processTreeUsage(), idle->seconds);
              _exit(0);
            },
            idle);
        return G_SOURCE_REMOVE;
      },
      idle);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  static Idle idle;
  if (argc > 3 && std::string(argv[2]) == "idle") idle.seconds = std::atof(argv[3]);
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GdkRectangle area;
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_resize(GTK_WINDOW(window), area.width, area.height);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_new_ephemeral(), nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  idle.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     if (idle.seconds <= 0) _exit(0);
                     startIdle(&idle);
                   }),
                   nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}
