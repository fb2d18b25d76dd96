// The launched application and the browser side by side on the first screen: the
// application's main window takes a share of the width on the left (kept there when the
// candidate moves, resizes or minimises it), the browser the rest on the right. Also the
// whole width again, closing the dialogs of the document application, and the
// accessibility permission that all of this needs. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/accessibility.h"
#include "hv/desktop_services.h"
#include "hv/geometry.h"
#include "hv/value.h"

namespace hv {
class Timer;
class Window;
}  // namespace hv
class HVCommandChannel;

class HVApplicationWindowLayout {
 public:
  static constexpr const char* kDefaultShare = "35";
  static constexpr int kNarrowThreshold = 30;
  static constexpr double kHeightReduction = 25;
  static constexpr double kHeightReductionWithNotch = 8;
  static constexpr const char* kDocumentApplicationId = "com.adobe.Acrobat.Pro";
  // The time the document application has to close a dialog after its Escape.
  static constexpr double kEscapePause = 0.1;

  // Reads the launched application from the channel and hands it the page's navigation.
  explicit HVApplicationWindowLayout(HVCommandChannel& channel);
  // The program's session's layout, for the browser's desktop callbacks only (see
  // HVPageSession::current()); services are handed theirs.
  static HVApplicationWindowLayout& shared();
  void reset();

  // The window Hide, Show and the layout act on; looked up at every launch.
  void lookUpBrowserWindow();
  std::shared_ptr<hv::Window> browserWindow() const { return browserWindow_.lock(); }
  void setBrowserWindow(const std::shared_ptr<hv::Window>& window) { browserWindow_ = window; }
  void hide();
  void show();
  bool isWindowHidden() const { return windowHidden_; }

  // Finds the application's on-screen window; the seen flag stays set for the run.
  bool isAcrobatAppLaunched();
  void setupApplicationWindow(const std::string& width);
  void pathwayNavigation(const std::string& url);
  void handleAcrobatNavigation();
  // Whether the Escapes to the document application's dialogs are still under way.
  bool isClosingChildWindows() const { return escapeStep_ != nullptr; }
  bool checkAccessibilityPermission();
  void openSystemSettings(const std::string& pane);

  // Tracking-area events of the browser's page: the browser or the application in front.
  void mouseEntered();
  void mouseExited();

  const std::string& applicationWidthAd() const { return applicationWidthAd_; }
  double acrobatAppWidthPercentage() const { return acrobatAppWidthPercentage_; }
  double parentAppWidthPercentage() const { return parentAppWidthPercentage_; }
  const std::optional<hv::RunningApplication>& targetApp() const { return targetApp_; }
  hv::Rect browserFrame() const { return browserFrame_; }
  // How often the page's web view got its tracking area.
  int trackingAreaCount() const { return trackingAreas_; }
  bool applicationWindowSeen() const { return applicationWindowSeen_; }

 private:
  static hv::Rect screenRect();
  void resizingParentWindow(double share);
  void resizingAcrobatWindow(double share);
  void acrobatObserver();
  void mouseMovementDetector();
  void setUpHVWindow();
  void checkAndCloseChildWindows(int pid);
  void closeChildWindowsFrom(int pid, std::vector<hv::AXChild> children, size_t from);

  HVCommandChannel* channel_;
  std::weak_ptr<hv::Window> browserWindow_;
  bool windowHidden_ = false;
  bool applicationWindowSeen_ = false;
  std::string applicationWidthAd_;
  std::string defaultHVWidth_ = "100";
  double acrobatAppWidthPercentage_ = 0;
  double parentAppWidthPercentage_ = 1;
  double acrobatAppWidth_ = 0;
  std::optional<hv::RunningApplication> targetApp_;
  std::string windowOwnerName_;
  bool hasMainWindow_ = false;
  std::shared_ptr<void> observer_;
  hv::Rect browserFrame_;
  int trackingAreas_ = 0;
  bool hasNotch_ = false;
  bool accessibilityEnabled_ = false;
  std::shared_ptr<hv::Timer> escapeStep_;  // the next child's turn after an Escape
};
