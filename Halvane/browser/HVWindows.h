// The window classes the browser windows and the cover behind them are built from, and
// the one-colour view of the blackout windows.
#pragma once

#include <memory>
#include <string>

#include "hv/view.h"
#include "hv/window.h"

// A window without title bar or border that still takes the keyboard.
class NBBorderlessWindow : public hv::Window {
 public:
  explicit NBBorderlessWindow(hv::Rect contentRect);
  bool canBecomeKeyWindow() const override { return true; }
};

// The main browser window of both engines: titled only when it is full-screen, else
// with all standard controls; key-downs go to the delegate first; it may cover the menu
// bar and the whole screen.
class HVBrowserWindow : public NBBorderlessWindow {
 public:
  // Full-screen as the settings' fullScreenBrowserWindow says.
  explicit HVBrowserWindow(hv::Rect contentRect);
  HVBrowserWindow(hv::Rect contentRect, bool fullScreen);
  bool sendEvent(const hv::Event& event) override;
  hv::Rect constrainFrameRect(hv::Rect frame, const hv::Screen* screen) const override { return frame; }
  // Known as the program's own: a window that becomes key under any other name is lifted
  // above the browser's level, and this one would then cover the floating dock panel.
  std::string className() const override { return "HVBrowserWindow"; }
};

// The dark cover behind a full-screen browser window, with a centred line for the
// shut-down message.
class NBBlackBackgroundCoverWindow : public hv::Window {
 public:
  static constexpr int kCoverLevel = 81;
  static constexpr int kBehindLevel = -10;
  static constexpr double kFieldHeight = 26;

  // At the level the settings give (coverLevel).
  explicit NBBlackBackgroundCoverWindow(hv::Rect screenRect);
  NBBlackBackgroundCoverWindow(hv::Rect screenRect, int level);
  // In front (81) when switching between permitted applications is not allowed and
  // accessibility applications are off (the page's box was confirmed, or none run);
  // else behind everything (-10).
  static int coverLevel(bool allowSwitchingApps, bool accessibilityLockdownOn, bool accessibilityProcessesRun);
  bool canBecomeKeyWindow() const override { return false; }
  // The browser window closed: shows the catalogue's "ShutdownMessage" when there is one.
  void windowWillBeExposed();
  const std::shared_ptr<hv::TextField>& pleaseWaitTextField() const { return pleaseWaitTextField_; }

 private:
  std::shared_ptr<hv::TextField> pleaseWaitTextField_;
};

// The same cover, able to become key (the page's microphone and speech check).
class NBBlackBackgroundCoverKeyWindow : public NBBlackBackgroundCoverWindow {
 public:
  using NBBlackBackgroundCoverWindow::NBBlackBackgroundCoverWindow;
  bool canBecomeKeyWindow() const override { return true; }
};

// A view filled with one colour (black unless set).
class HVSolidColorView : public hv::View {
 public:
  explicit HVSolidColorView(hv::Rect frame = hv::Rect());
  hv::Color fillColor() const { return backgroundColor(); }
  void setFillColor(hv::Color color) { setBackgroundColor(color); }
};
