// The lid watcher: registers for the clamshell state and ends the run (exit code 80) when
// the lid is closed with only the built-in display left.
#pragma once

#include <functional>
#include <memory>
#include <string>

class LidCloseDetection {
 public:
  using Factory = std::function<std::shared_ptr<LidCloseDetection>()>;
  virtual ~LidCloseDetection() = default;
  static std::shared_ptr<LidCloseDetection> create();
  static void setFactory(Factory factory);

  // Process-wide: set when the clamshell was reported closed.
  static bool lidClosed();
  static void setLidClosed(bool closed);

  // Puts "about:blank" in the main browser window's page (the WKWebView window's); answers
  // false when there is no such window. Wired by the application layer.
  using MainPageBlanker = std::function<bool()>;
  static void setMainPageBlanker(MainPageBlanker blanker);
  static MainPageBlanker mainPageBlanker();

  virtual void setupLidNotifications() = 0;
  virtual void teardownLidNotifications() = 0;
  virtual void handleLidClosedWithSingleDisplay() = 0;
};
