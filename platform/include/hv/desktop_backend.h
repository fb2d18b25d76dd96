// The desktop a program shows its windows on: the simulated one or a real one, installed
// before the program starts (with the desktop services of hv/desktop_services.h). Windows, views, alerts and the cursor
// are records on both; the backend mirrors them, provides the web engine, answers alerts and
// gives the application object what only the desktop knows (the launch link, the keyboard).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/web_engine.h"

namespace hv {

class Window;
class View;
class Cursor;
class Alert;
class Application;

enum class WindowChange { Shown, Hidden, Frame, Title, Level, Style, Appearance, Content, Order, Parent, Closed };

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;

  // The installed backend. Until one is installed, windows are records only and a web
  // view cannot be made (std::logic_error).
  static DesktopBackend& current();
  static void install(std::shared_ptr<DesktopBackend> backend);

  // "simulated" or the real backend's name.
  virtual std::string name() const = 0;
  virtual bool isReal() const { return false; }

  virtual std::unique_ptr<WebEngine> createWebEngine(WebEngineClient& client, const WebEngineSettings& settings) = 0;

  virtual void windowChanged(Window& window, WindowChange change) {}
  // A view's own look or place changed, or it moved in the tree.
  virtual void viewChanged(View& view) {}
  virtual void viewRedisplay(View& view) {}
  virtual void setCursor(const Cursor& cursor) {}
  // Shows an alert (as a sheet on a window when `sheet`) and answers the index of the button
  // pressed, waiting for it with the main loop running; the text field's text comes back in
  // typedText. A backend that shows no dialogs answers the first button.
  virtual size_t runAlert(const Alert& alert, bool sheet, std::string* typedText) { return 0; }
  // The system's alert sound (an action nobody handled).
  virtual void beep() {}

  // ---- what the application object asks of the desktop
  // The link the program was opened with, once: the application delivers it as a GetURL
  // event while it finishes launching.
  virtual std::optional<std::string> takeLaunchURL() { return std::nullopt; }
  // The application has finished launching (its delegate and observers have run).
  virtual void applicationDidFinishLaunching(Application& application) {}
  // The keyboard's modifier keys held now (hv::ModifierFlag bits).
  virtual uint64_t modifierFlags() const { return 0; }
};

}  // namespace hv
