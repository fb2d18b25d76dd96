// The desktop a program shows its windows on: the simulated one or a real one, installed
// before the program starts (with the desktop services of hv/desktop_services.h). Windows, views, alerts and the cursor
// are records on both; the backend mirrors them and provides the web engine.
#pragma once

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
  // An alert without a scripted answer: shows it and waits for the person (spinning the
  // main loop). nullopt when the backend shows no dialogs (the first button answers).
  virtual std::optional<size_t> runAlert(const Alert& alert, std::string* typedText) { return std::nullopt; }
  // The system's alert sound (an action nobody handled).
  virtual void beep() {}
};

}  // namespace hv
