// The real desktop backend: each window record gets a GTK toplevel, each view a widget
// placed in its parent's GtkFixed (AppKit's bottom-left origin turned into X's top-left),
// alerts without a scripted answer become dialogs, web views run on WebKitGTK.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "alert_dialog.h"
#include "application_keys.h"
#include "boundary.h"
#include "desktop_drops.h"
#include "desktop_selection.h"
#include "display_loss.h"
#include "glib_loop.h"
#include "gtk_clipboard.h"
#include "gtk_key_events.h"
#include "gtk_open_panel.h"
#include "gtk_text_fields.h"
#include "gtk_web_engine.h"
#include "hv/alert.h"
#include "hv/application.h"
#include "hv/cursor.h"
#include "hv/desktop_backend.h"
#include "hv/desktop_services.h"
#include "hv/gtk_desktop.h"
#include "hv/legacy_web_view.h"
#include "hv/main_thread.h"
#include "hv/run_loop.h"
#include "hv/window.h"
#include "hv/wk_web_view.h"
#include "modal_dialog.h"

namespace hv::gtk {
namespace {

// A widget the backend holds a reference to; dropped from its parent when released. Once the
// display has gone it is left as it is, as are the toplevels: taking them down would call on
// the dead connection, and the process is ending.
struct NativeWidget {
  GtkWidget* widget;
  std::weak_ptr<View> view;
  bool pressed = false;               // the first mouse button went down on it
  GtkAdjustment* scrolled = nullptr;  // a scroll view's vertical adjustment, whose signals we hear
  bool settingOffset = false;         // the record's offset is being handed to GTK
  explicit NativeWidget(GtkWidget* w) : widget(GTK_WIDGET(g_object_ref_sink(w))) {}
  ~NativeWidget() {
    if (scrolled) {
      g_signal_handlers_disconnect_by_data(scrolled, this);
      g_object_unref(scrolled);
    }
    g_signal_handlers_disconnect_by_data(widget, this);
    if (displayLost()) return;
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
    g_object_unref(widget);
  }
};

struct NativeWindow {
  GtkWidget* toplevel;
  Window* owner;
  explicit NativeWindow(Window* w) : toplevel(gtk_window_new(GTK_WINDOW_TOPLEVEL)), owner(w) {}
  ~NativeWindow() {
    g_signal_handlers_disconnect_by_data(toplevel, this);
    if (!displayLost()) gtk_widget_destroy(toplevel);
  }
};

NativeWindow* nativeOf(Window& w) { return static_cast<NativeWindow*>(w.native.get()); }
NativeWidget* nativeOf(View& v) { return static_cast<NativeWidget*>(v.native.get()); }

// The primary screen's place on the display (empty without one).
GdkRectangle primaryGeometry() {
  GdkRectangle g{};
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!primary && display && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
  if (primary) gdk_monitor_get_geometry(primary, &g);
  return g;
}

// Height of the primary screen: X's y axis runs down from its top.
double primaryHeight() {
  const GdkRectangle g = primaryGeometry();
  return g.y + g.height;
}

gboolean paintBackground(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* view = static_cast<View*>(data);
  Color c = view->backgroundColor();
  // A clear content view shows its window's background.
  if (c.alpha == 0 && !view->superview())
    if (Window* window = view->window()) c = window->backgroundColor();
  if (auto* field = dynamic_cast<TextField*>(view); field && !field->drawsBackground()) return FALSE;
  if (c.alpha > 0) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
    const double r = view->cornerRadius();
    if (r > 0) {
      const double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
      cairo_new_sub_path(cr);
      cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
      cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
      cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
      cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
      cairo_close_path(cr);
      cairo_fill(cr);
    } else {
      cairo_paint(cr);
    }
  }
  return FALSE;
}

// An image view: its file scaled proportionally into the view, centred.
gboolean paintImage(GtkWidget* widget, cairo_t* cr, gpointer data) {
  auto* view = static_cast<ImageView*>(data);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  if (view->imagePath().empty() || width <= 0 || height <= 0) return FALSE;
  GdkPixbuf* image = gdk_pixbuf_new_from_file_at_scale(view->imagePath().c_str(), width, height, TRUE, nullptr);
  if (!image) return FALSE;
  const double x = (width - gdk_pixbuf_get_width(image)) / 2.0;
  const double y = (height - gdk_pixbuf_get_height(image)) / 2.0;
  gdk_cairo_set_source_pixbuf(cr, image, x, y);
  cairo_paint(cr);
  g_object_unref(image);
  return FALSE;
}

// A drag of a handle: the pointer's place in the window's coordinates, from the screen's
// (the window record's frame is where the window is, also while it moves).
Point pointInWindow(View& view, double xRoot, double yRoot) {
  Window* window = view.window();
  Rect frame = window ? window->frame() : Rect();
  return Point{xRoot - frame.x, primaryHeight() - yRoot - frame.y};
}

void deliverDrag(NativeWidget* native, DragPhase phase, double xRoot, double yRoot) {
  guarded("drag", [&] {
    if (auto handle = std::dynamic_pointer_cast<DragHandle>(native->view.lock()))
      handle->drag(phase, pointInWindow(*handle, xRoot, yRoot));
  });
}

gboolean onDragPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button != 1 || event->type != GDK_BUTTON_PRESS) return FALSE;
  static_cast<NativeWidget*>(data)->pressed = true;
  deliverDrag(static_cast<NativeWidget*>(data), DragPhase::Began, event->x_root, event->y_root);
  return TRUE;
}

gboolean onDragMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  auto* native = static_cast<NativeWidget*>(data);
  if (native->pressed) deliverDrag(native, DragPhase::Changed, event->x_root, event->y_root);
  return TRUE;
}

gboolean onDragRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* native = static_cast<NativeWidget*>(data);
  if (event->button != 1 || !std::exchange(native->pressed, false)) return FALSE;
  deliverDrag(native, DragPhase::Ended, event->x_root, event->y_root);
  return TRUE;
}

// ---- scroll views: a GtkScrolledWindow whose viewport holds the document's widget. GTK
// counts its offset down from the document's top, the record up from its bottom.

// The record's offset handed to GTK (again once GTK knows the document's size).
void applyOffset(NativeWidget* native) {
  auto scroll = std::dynamic_pointer_cast<ScrollView>(native->view.lock());
  if (!scroll || !native->scrolled) return;
  const double value = scroll->maxVerticalOffset() - scroll->verticalOffset();
  if (std::abs(gtk_adjustment_get_value(native->scrolled) - value) < 0.5) return;
  native->settingOffset = true;
  gtk_adjustment_set_value(native->scrolled, value);
  native->settingOffset = false;
}

void onScrollRangeChanged(GtkAdjustment*, gpointer data) {
  guarded("scroll range", [&] { applyOffset(static_cast<NativeWidget*>(data)); });
}

// The person scrolled (wheel, scroller): the record follows, once GTK's range is the
// record's (before the first layout its range is empty and its value means nothing).
void onScrollValueChanged(GtkAdjustment* adjustment, gpointer data) {
  auto* native = static_cast<NativeWidget*>(data);
  if (native->settingOffset) return;
  guarded("scroll", [&] {
    auto scroll = std::dynamic_pointer_cast<ScrollView>(native->view.lock());
    if (!scroll) return;
    const double range = gtk_adjustment_get_upper(adjustment) - gtk_adjustment_get_page_size(adjustment);
    if (std::abs(range - scroll->maxVerticalOffset()) >= 0.5) return;
    scroll->userScrolled(scroll->maxVerticalOffset() - gtk_adjustment_get_value(adjustment));
  });
}

// The knob as the record asks: its width centred across a scroller of its own width plus
// room on both sides, its colour and corners; the trough stays clear.
void styleKnob(const ScrollView::KnobStyle& knob, GtkWidget* scrollbar) {
  if (!scrollbar || knob.width <= 0) return;
  const int width = std::max(1, int(knob.width + 0.5));
  const int margin = 4;
  char css[640];
  std::snprintf(css, sizeof css,
                "scrollbar, scrollbar trough { background: none; border: none; padding: 0; min-width: %dpx; }\n"
                "scrollbar slider { min-width: %dpx; min-height: 16px; margin: 0 %dpx; border: none;"
                " border-radius: %gpx; background-color: rgba(%d,%d,%d,%g); }\n",
                width + 2 * margin, width, margin, knob.cornerRadius, int(knob.color.red * 255 + 0.5),
                int(knob.color.green * 255 + 0.5), int(knob.color.blue * 255 + 0.5), knob.color.alpha);
  auto* applied = static_cast<const char*>(g_object_get_data(G_OBJECT(scrollbar), "hv-knob-css"));
  if (applied && std::strcmp(applied, css) == 0) return;
  GtkStyleContext* context = gtk_widget_get_style_context(scrollbar);
  if (auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(scrollbar), "hv-knob-provider")))
    gtk_style_context_remove_provider(context, old);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_set_data_full(G_OBJECT(scrollbar), "hv-knob-provider", provider, g_object_unref);
  g_object_set_data_full(G_OBJECT(scrollbar), "hv-knob-css", g_strdup(css), g_free);
}

gboolean onKeyPress(GtkWidget*, GdkEventKey* key, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  bool used = false;
  guarded("key press", [&] {
    Event event = keyDownEvent(*key);
    // The program's own keys (the quit keys among them) come before the window and its page.
    if (Application* app = Application::shared())
      used = app->deliverKeyDown(event, *native->owner);
    else
      used = native->owner->sendEvent(event);
  });
  return used ? TRUE : FALSE;
}

// The pointer entering or leaving a view reaches its tracking handler from the loop.
gboolean onCrossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (!view->tracksMouse() || event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
  const bool entered = event->type == GDK_ENTER_NOTIFY;
  guarded("pointer crossing", [&] {
    std::weak_ptr<View> weak = view->shared_from_this();
    RunLoop::main().post([weak, entered] {
      if (auto live = weak.lock()) live->mouseEntered(entered);
    });
  });
  return FALSE;
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* native = static_cast<NativeWindow*>(data);
  guarded("window close", [&] { native->owner->performClose(); });
  return TRUE;  // the record decides; closing it destroys the toplevel
}

// The real display's monitors, primary first. Only the main thread talks to the display (the
// connection is not shared between threads, and a loss met there ends the run from inside the
// call): another thread, as a background check of the running programs, is given the screens
// the main thread last read.
class GtkScreens final : public Screens {
 public:
  std::vector<Screen> screens() const override {
    if (!isMainThread()) {
      std::lock_guard lock(mutex_);
      return lastRead_;
    }
    std::vector<Screen> out = read();
    std::lock_guard lock(mutex_);
    lastRead_ = out;
    return out;
  }

 private:
  static std::vector<Screen> read() {
    std::vector<Screen> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    double height = primaryHeight();
    int count = gdk_display_get_n_monitors(display);
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int pass = 0; pass < 2; ++pass) {
      for (int i = 0; i < count; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        bool isPrimary = m == primary || (!primary && i == 0);
        if ((pass == 0) != isPrimary) continue;
        GdkRectangle g, work;
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &work);
        auto flip = [&](const GdkRectangle& r) {
          return Rect{double(r.x), height - (r.y + r.height), double(r.width), double(r.height)};
        };
        out.push_back(Screen{flip(g), flip(work), false, static_cast<uint32_t>(i + 1)});
      }
    }
    return out;
  }

  mutable std::mutex mutex_;
  mutable std::vector<Screen> lastRead_;
};

class GtkBackend final : public DesktopBackend {
 public:
  std::string name() const override { return "gtk"; }
  bool isReal() const override { return true; }
  void beep() override {
    if (displayLost()) return;
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
  }

  std::unique_ptr<WebEngine> createWebEngine(WebEngineClient& client, const WebEngineSettings& settings) override {
    return makeWebKitEngine(client, settings);
  }

  // Once the display has gone, windows and views change as records only: the toolkit would
  // call on the dead connection, and not every call of its survives a failed reply.
  void windowChanged(Window& window, WindowChange change) override {
    if (displayLost()) return;
    guarded("window change", [&] { applyWindow(window, change); });
  }

  void viewChanged(View& view) override {
    if (displayLost()) return;
    guarded("view change", [&] {
      Window* window = view.window();
      if (window && window->native) {
        syncContent(*window);
      } else if (auto* native = nativeOf(view); native && !view.superview()) {
        if (GtkWidget* parent = gtk_widget_get_parent(native->widget))
          gtk_container_remove(GTK_CONTAINER(parent), native->widget);
      }
    });
  }

  void viewRedisplay(View& view) override {
    if (displayLost()) return;
    if (auto* native = nativeOf(view)) {
      gtk_widget_queue_draw(native->widget);
    }
  }

  void setCursor(const Cursor& cursor) override {
    if (displayLost()) return;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return;
    GdkCursor* shown = nullptr;
    if (!cursor.imagePath().empty()) {
      if (GdkPixbuf* image = gdk_pixbuf_new_from_file(cursor.imagePath().c_str(), nullptr)) {
        shown = gdk_cursor_new_from_pixbuf(display, image, int(cursor.hotSpot().x), int(cursor.hotSpot().y));
        g_object_unref(image);
      }
    }
    for (auto& window : Window::windows())
      if (auto* native = nativeOf(*window))
        if (GdkWindow* w = gtk_widget_get_window(native->toplevel)) gdk_window_set_cursor(w, shown);
    if (shown) g_object_unref(shown);
  }

  // The keyboard as the display sees it (main thread only: that is where the toolkit runs).
  uint64_t modifierFlags() const override {
    if (displayLost() || !RunLoop::main().isCurrent()) return 0;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return 0;
    return gtk::modifierFlags(gdk_keymap_get_modifier_state(gdk_keymap_get_for_display(display)));
  }

  // A dialog a person answers; the text field's text comes back typed. The sheet is a
  // dialog of its own here too. Without a display nobody can answer: it is closed unanswered,
  // as Escape closes it (its Cancel button, the text left as it was).
  size_t runAlert(const Alert& alert, bool /*sheet*/, std::string* typedText) override {
    if (displayLostNow()) return closedUnanswered(alert);
    GtkMessageType type = alert.alertStyle == AlertStyle::Critical        ? GTK_MESSAGE_ERROR
                          : alert.alertStyle == AlertStyle::Informational ? GTK_MESSAGE_INFO
                                                                          : GTK_MESSAGE_WARNING;
    OwnedDialog owned(gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             shownAlertText(alert.messageText).c_str()));
    GtkWidget* dialog = owned.widget();
    if (!alert.informativeText.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                               shownAlertText(alert.informativeText).c_str());
    // A page's text may be of any size: half the screen's height and most of its width at
    // most, the rest scrolls.
    const GdkRectangle screen = primaryGeometry();
    fitTextsToScreen(GTK_MESSAGE_DIALOG(dialog), screen.width * 3 / 4, screen.height / 2);
    for (size_t i = 0; i < alert.buttons().size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), alert.buttons()[i].c_str(), static_cast<int>(i));
    GtkWidget* entry = nullptr;
    if (alert.hasTextField) {
      entry = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(entry), typedText ? typedText->c_str() : "");
      gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
      gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    if (displayLostNow()) return closedUnanswered(alert);
    gtk_widget_show_all(dialog);
    // Keys typed into a text panel go to its field: the text's scroller would take them first.
    if (entry) gtk_window_set_focus(GTK_WINDOW(dialog), entry);
    // A page's dialog withdrawn while it waits closes as Escape closes it.
    alert.setClose([dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); });
    const std::optional<int> response = runModalDialog(owned.dialog());
    // The display went away: the fields are gone with it.
    if (!response) return closedUnanswered(alert);
    // Escape and the close box close it without a button; what was typed counts.
    const bool byButton = *response >= 0 && static_cast<size_t>(*response) < alert.buttons().size();
    if (entry && typedText) *typedText = gtk_entry_get_text(GTK_ENTRY(entry));
    return byButton ? static_cast<size_t>(*response) : closedUnanswered(alert);
  }

 private:
  // An alert closed without a button answers its Cancel button, as the desktop's own alerts
  // do; one without a Cancel button its first.
  static size_t closedUnanswered(const Alert& alert) { return alert.cancelButtonIndex(); }

  void applyWindow(Window& window, WindowChange change) {
    if (change == WindowChange::Closed) {
      window.native.reset();
      return;
    }
    if (!window.native) createToplevel(window);
    NativeWindow& native = *nativeOf(window);
    GtkWindow* gw = GTK_WINDOW(native.toplevel);
    switch (change) {
      case WindowChange::Title: gtk_window_set_title(gw, window.title().c_str()); break;
      case WindowChange::Style:
        gtk_window_set_decorated(gw, window.styleMask() != WindowStyle::Borderless);
        gtk_window_set_resizable(gw, (window.styleMask() & WindowStyle::Resizable) != 0);
        break;
      case WindowChange::Frame:
        // The content asks for the new size too, else it holds the window at the old one.
        if (auto* content = window.contentView() ? nativeOf(*window.contentView()) : nullptr)
          gtk_widget_set_size_request(content->widget, int(window.frame().width), int(window.frame().height));
        placeWindow(window);
        break;
      case WindowChange::Level:
        gtk_window_set_keep_above(gw, window.level() > 0);
        restack();
        break;
      case WindowChange::Appearance:
      case WindowChange::Content: syncContent(window); break;
      case WindowChange::Shown:
        syncContent(window);
        placeWindow(window);
        gtk_widget_show(native.toplevel);
        if (window.isKeyWindow() || window.canBecomeKeyWindow()) gtk_window_present(gw);
        restack();
        break;
      case WindowChange::Hidden: gtk_widget_hide(native.toplevel); break;
      case WindowChange::Parent:
        if (auto parent = window.parentWindow(); parent && parent->native)
          gtk_window_set_transient_for(gw, GTK_WINDOW(nativeOf(*parent)->toplevel));
        else
          gtk_window_set_transient_for(gw, nullptr);
        break;
      default: restack(); break;
    }
  }

  void createToplevel(Window& window) {
    auto native = std::make_shared<NativeWindow>(&window);
    GtkWindow* gw = GTK_WINDOW(native->toplevel);
    gtk_window_set_title(gw, window.title().c_str());
    gtk_window_set_decorated(gw, window.styleMask() != WindowStyle::Borderless);
    gtk_window_set_resizable(gw, (window.styleMask() & WindowStyle::Resizable) != 0);
    gtk_window_set_keep_above(gw, window.level() > 0);
    markProgramWindow(native->toplevel);
    g_signal_connect(native->toplevel, "key-press-event", G_CALLBACK(onKeyPress), native.get());
    g_signal_connect(native->toplevel, "delete-event", G_CALLBACK(onDelete), native.get());
    window.native = native;
    placeWindow(window);
  }

  void placeWindow(Window& window) {
    NativeWindow& native = *nativeOf(window);
    Rect f = window.frame();
    if (f.isEmpty()) return;
    GtkWindow* gw = GTK_WINDOW(native.toplevel);
    gtk_window_move(gw, int(f.x), int(primaryHeight() - f.maxY()));
    gtk_window_resize(gw, int(f.width), int(f.height));
    gtk_widget_set_size_request(native.toplevel, int(f.width), int(f.height));
  }

  // Back to front as the record orders them.
  void restack() {
    auto windows = Window::windows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
      if (auto* native = nativeOf(**it); native && (*it)->isVisible())
        if (GdkWindow* w = gtk_widget_get_window(native->toplevel)) gdk_window_raise(w);
  }

  // Mirrors the whole view tree of a window into its toplevel.
  void syncContent(Window& window) {
    NativeWindow& native = *nativeOf(window);
    View& content = *window.contentView();
    GtkWidget* root = widgetFor(content);
    if (gtk_widget_get_parent(root) != native.toplevel) {
      if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(native.toplevel)))
        gtk_container_remove(GTK_CONTAINER(native.toplevel), old);
      if (GtkWidget* parent = gtk_widget_get_parent(root)) gtk_container_remove(GTK_CONTAINER(parent), root);
      gtk_container_add(GTK_CONTAINER(native.toplevel), root);
    }
    gtk_widget_set_size_request(root, int(window.frame().width), int(window.frame().height));
    gtk_widget_show(root);
    syncChildren(content);
    // Lay the tree out again from the toplevel down: a size asked of a child alone may not
    // reach a window that was shown already.
    gtk_widget_queue_resize(native.toplevel);
    gtk_widget_queue_draw(root);
  }

  void syncChildren(View& parent) {
    GtkWidget* fixed = nativeOf(parent)->widget;
    if (!GTK_IS_FIXED(fixed)) return;
    double height = parent.frame().height;
    for (const auto& child : parent.subviews()) {
      GtkWidget* w = widgetFor(*child);
      Rect f = child->frame();
      // A child is cut to its parent, as the window clips it: a GtkFixed would grow to
      // hold it and push the window past the size its record gives.
      const int top = int(height - f.maxY());
      const int x = std::max(0, int(f.x)), y = std::max(0, top);
      const int width = std::max(1, std::min(int(f.maxX()), int(parent.frame().width)) - x);
      const int childHeight = std::max(1, std::min(top + int(f.height), int(height)) - y);
      if (gtk_widget_get_parent(w) != fixed) {
        if (GtkWidget* old = gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(old), w);
        gtk_fixed_put(GTK_FIXED(fixed), w, x, y);
      } else {
        gtk_fixed_move(GTK_FIXED(fixed), w, x, y);
      }
      gtk_widget_set_size_request(w, width, childHeight);
      if (auto* button = dynamic_cast<Button*>(child.get()))
        styleButton(*button, w);
      else if (auto* field = dynamic_cast<TextField*>(child.get()))
        styleLabel(*field, w);
      if (auto* bar = dynamic_cast<ProgressIndicator*>(child.get()); bar && GTK_IS_PROGRESS_BAR(w))
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w), bar->fraction());
      if (auto* field = dynamic_cast<TextInputField*>(child.get());
          field && GTK_IS_ENTRY(w) && field->stringValue() != gtk_entry_get_text(GTK_ENTRY(w)))
        gtk_entry_set_text(GTK_ENTRY(w), field->stringValue().c_str());
      gtk_widget_set_tooltip_text(w, child->toolTip().empty() ? nullptr : child->toolTip().c_str());
      gtk_widget_queue_draw(w);
      gtk_widget_set_visible(w, !child->isHidden());
      if (auto* scroll = dynamic_cast<ScrollView*>(child.get()))
        syncScrollView(*scroll, w);
      else
        syncChildren(*child);
    }
  }

  // The document's widget in the scroll view's viewport at its full size, the scroller as
  // the record shows it, and the record's offset.
  void syncScrollView(ScrollView& scroll, GtkWidget* w) {
    if (!GTK_IS_SCROLLED_WINDOW(w)) return;
    GtkScrolledWindow* sw = GTK_SCROLLED_WINDOW(w);
    gtk_scrolled_window_set_policy(sw, GTK_POLICY_EXTERNAL,
                                   scroll.scrollerShown() ? GTK_POLICY_ALWAYS : GTK_POLICY_EXTERNAL);
    styleKnob(scroll.knobStyle(), gtk_scrolled_window_get_vscrollbar(sw));
    GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(w));
    const std::shared_ptr<View>& document = scroll.documentView();
    if (!document) {
      if (viewport) gtk_container_remove(GTK_CONTAINER(w), viewport);
      return;
    }
    if (!viewport) {
      viewport = gtk_viewport_new(nullptr, nullptr);
      gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
      gtk_container_add(GTK_CONTAINER(w), viewport);
      gtk_widget_show(viewport);
    }
    GtkWidget* documentWidget = widgetFor(*document);
    if (gtk_widget_get_parent(documentWidget) != viewport) {
      if (GtkWidget* old = gtk_bin_get_child(GTK_BIN(viewport))) gtk_container_remove(GTK_CONTAINER(viewport), old);
      if (GtkWidget* parent = gtk_widget_get_parent(documentWidget))
        gtk_container_remove(GTK_CONTAINER(parent), documentWidget);
      gtk_container_add(GTK_CONTAINER(viewport), documentWidget);
    }
    gtk_widget_set_size_request(documentWidget, std::max(1, int(document->frame().width)),
                                std::max(1, int(document->frame().height)));
    gtk_widget_set_visible(documentWidget, !document->isHidden());
    syncChildren(*document);
    applyOffset(nativeOf(scroll));
  }

  GtkWidget* widgetFor(View& view) {
    if (auto* native = nativeOf(view)) return native->widget;
    GtkWidget* widget;
    if (auto* wk = dynamic_cast<WKWebView*>(&view)) {
      widget = engineWidget(wk->engine());
    } else if (auto* legacy = dynamic_cast<LegacyWebView*>(&view)) {
      widget = engineWidget(legacy->engine());
    } else if (auto* button = dynamic_cast<Button*>(&view)) {
      widget = gtk_button_new_with_label("");
      gtk_button_set_relief(GTK_BUTTON(widget), GTK_RELIEF_NONE);
      g_signal_connect(widget, "clicked", G_CALLBACK(onButtonClicked), button);
    } else if (auto* field = dynamic_cast<TextInputField*>(&view)) {
      // An input field: the person's edits go back to the record.
      widget = gtk_entry_new();
      g_signal_connect(widget, "changed", G_CALLBACK(+[](GtkEditable* entry, gpointer data) {
                         guarded("text edit", [&] {
                           static_cast<TextInputField*>(data)->userEdited(gtk_entry_get_text(GTK_ENTRY(entry)));
                         });
                       }),
                       field);
    } else if (dynamic_cast<TextField*>(&view)) {
      widget = gtk_label_new("");
    } else if (auto* image = dynamic_cast<ImageView*>(&view)) {
      widget = gtk_drawing_area_new();
      g_signal_connect_after(widget, "draw", G_CALLBACK(paintImage), image);
    } else if (dynamic_cast<ProgressIndicator*>(&view)) {
      widget = gtk_progress_bar_new();
    } else if (dynamic_cast<ScrollView*>(&view)) {
      widget = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(widget), FALSE);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(widget), GTK_SHADOW_NONE);
    } else {
      widget = gtk_fixed_new();
      gtk_widget_set_has_window(widget, TRUE);
    }
    g_signal_connect(widget, "draw", G_CALLBACK(paintBackground), &view);
    auto native = std::make_shared<NativeWidget>(widget);
    native->view = view.weak_from_this();
    if (GTK_IS_SCROLLED_WINDOW(widget)) {
      native->scrolled = GTK_ADJUSTMENT(g_object_ref(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(widget))));
      g_signal_connect(native->scrolled, "changed", G_CALLBACK(onScrollRangeChanged), native.get());
      g_signal_connect(native->scrolled, "value-changed", G_CALLBACK(onScrollValueChanged), native.get());
    }
    if (dynamic_cast<DragHandle*>(&view)) {
      gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_BUTTON1_MOTION_MASK);
      g_signal_connect(widget, "button-press-event", G_CALLBACK(onDragPress), native.get());
      g_signal_connect(widget, "motion-notify-event", G_CALLBACK(onDragMotion), native.get());
      g_signal_connect(widget, "button-release-event", G_CALLBACK(onDragRelease), native.get());
    }
    gtk_widget_add_events(widget, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(widget, "enter-notify-event", G_CALLBACK(onCrossing), &view);
    g_signal_connect(widget, "leave-notify-event", G_CALLBACK(onCrossing), &view);
    view.native = native;
    return widget;
  }

  // The click runs from the loop: its action may remove the button's own widget.
  static void onButtonClicked(GtkButton*, gpointer data) {
    std::weak_ptr<View> weak = static_cast<Button*>(data)->weak_from_this();
    RunLoop::main().post([weak] {
      if (auto view = weak.lock()) static_cast<Button&>(*view).performClick();
    });
  }

  static void styleButton(Button& button, GtkWidget* w) {
    if (!GTK_IS_BUTTON(w)) return;
    gtk_button_set_label(GTK_BUTTON(w), button.stringValue().c_str());
    gtk_button_set_relief(GTK_BUTTON(w), button.isBordered() ? GTK_RELIEF_NORMAL : GTK_RELIEF_NONE);
    // A flat button that paints its own background keeps it under the pointer: the theme's
    // hover colour would cover it (and a light title with it); the pointer only lightens it.
    if (!button.isBordered() && button.backgroundColor().alpha > 0 &&
        !g_object_get_data(G_OBJECT(w), "hv-own-background")) {
      GtkCssProvider* provider = gtk_css_provider_new();
      gtk_css_provider_load_from_data(provider,
                                      "button { background: none; border-color: transparent; box-shadow: none; }\n"
                                      "button:hover { background-color: rgba(255,255,255,0.15); }\n"
                                      "button:active { background-color: rgba(255,255,255,0.3); }\n",
                                      -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(provider),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_set_data_full(G_OBJECT(w), "hv-own-background", provider, g_object_unref);
    }
    gtk_widget_set_sensitive(w, button.isEnabled());
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(w)); label && GTK_IS_LABEL(label)) {
      styleLabel(button, label);
      gtk_label_set_selectable(GTK_LABEL(label), FALSE);
    }
  }

  static void styleLabel(TextField& field, GtkWidget* w) {
    if (!GTK_IS_LABEL(w)) return;
    GtkLabel* label = GTK_LABEL(w);
    gtk_label_set_text(label, field.stringValue().c_str());
    PangoAttrList* attrs = pango_attr_list_new();
    Color c = field.textColor();
    pango_attr_list_insert(
        attrs, pango_attr_foreground_new(guint16(c.red * 65535), guint16(c.green * 65535), guint16(c.blue * 65535)));
    pango_attr_list_insert(attrs, pango_attr_size_new_absolute(int(field.fontSize() * PANGO_SCALE)));
    gtk_label_set_attributes(label, attrs);
    pango_attr_list_unref(attrs);
    float x = field.alignment() == TextAlignment::Center  ? 0.5f
              : field.alignment() == TextAlignment::Right ? 1.0f
                                                          : 0.0f;
    gtk_label_set_xalign(label, x);
    gtk_label_set_justify(label, field.alignment() == TextAlignment::Center  ? GTK_JUSTIFY_CENTER
                                 : field.alignment() == TextAlignment::Right ? GTK_JUSTIFY_RIGHT
                                                                             : GTK_JUSTIFY_LEFT);
    gtk_label_set_selectable(label, field.isSelectable());
    gtk_label_set_line_wrap(label, field.wraps());
    if (field.wraps()) {
      gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD);
      // A wrapping label's natural width stays within its frame (a character is at least
      // half the font size wide), so the window keeps its width.
      gtk_label_set_max_width_chars(label, std::max(1, int(field.frame().width / field.fontSize())));
    }
  }
};

}  // namespace

bool installDesktop() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  watchForDisplayLossWhileSettingUp();
  if (!gtk_init_check(nullptr, nullptr)) {
    noDisplayOpened();
    return false;
  }
  watchForDisplayLoss();
  joinGLibToMainLoop();
  hearApplicationKeysInDialogs();
  static auto* screens = new GtkScreens;  // lives until exit
  (void)screens->screens();               // read once for other threads
  Screens::install(*screens);
  DesktopBackend::install(std::make_shared<GtkBackend>());
  Clipboard::install(std::make_shared<GtkClipboardAccess>());
  keepTextFieldsToProgramClipboard();
  refuseDropsFromOtherPrograms();
  keepSelectionFromOtherPrograms();
  installOpenPanel();
  desktopSetUp();
  return true;
}

}  // namespace hv::gtk
