/*
 * Manages one borderless blackout window per display number, creating it on first use and reusing
 * it afterwards. displayOnScreen sizes the window to the screen, picks its level and colour from
 * the current settings, and brings it to front. hide and show move every kept window out or in at
 * once. The colour stored on a window's content view is later read back to report which fill it
 * has.
 */
#include "lockdown/HVBlackoutWindowController.h"

#include "core/HVSettings.h"
#include "core/HVSystemServices.h"
#include "hv/view.h"
#include "hv/window.h"

namespace {

// fillColorForScreen tests for grey by equality with this exact colour.
const hv::Color kGrey = hv::Color::rgba(0.5, 0.5, 0.5);

// Borderless, never key, and as large as its screen, menu bar included.
class BlackoutWindow final : public hv::Window {
 public:
  explicit BlackoutWindow(hv::Rect frame) : hv::Window(std::string(), frame, hv::WindowStyle::Borderless) {
    // The fill view sets the window's colour; configureBlackoutWindow paints it.
    auto fill = std::make_shared<hv::View>(hv::Rect{0, 0, frame.width, frame.height});
    fill->setFillsParent(true);
    setContentView(fill);
    setHasShadow(false);
  }
  // The window cannot become key, so it never takes keyboard focus from the browser.
  bool canBecomeKeyWindow() const override { return false; }
  // Returning the frame untouched lets the window cover the menu bar.
  hv::Rect constrainFrameRect(hv::Rect frame, const hv::Screen*) const override { return frame; }
};

}  // namespace

HVBlackoutWindowController::~HVBlackoutWindowController() {
  // The windows are closed, not just ordered out, when the controller goes.
  for (auto& [number, window] : fullScreenWindows_) window->close();
}

void HVBlackoutWindowController::configureBlackoutWindow(hv::Window& window) {
  HVSettings& settings = HVSettings::settings();
  const auto& lockedDown = HVSettings::host().accessibilityLockdownOn;
  // Grey and below normal when switching is allowed, or when lock-down is off (or has no hook) and
  // the accessibility process list is non-empty; otherwise black at the shielding level.
  bool grey = settings.allowUsersToSwitchBetweenWhitelistApps() ||
              (!(lockedDown && lockedDown()) && !settings.accessibilityProcessesList().empty());
  window.setLevel(grey ? kBelowNormalWindowLevel : kShieldingWindowLevel);
  window.contentView()->setBackgroundColor(grey ? kGrey : hv::Color::black());
  window.contentView()->display();
}

void HVBlackoutWindowController::displayOnScreen(const HVScreen& screen) {
  // operator[] inserts an empty slot for a new screen, and the next line fills it.
  std::shared_ptr<hv::Window>& window = fullScreenWindows_[screen.displayID];
  if (!window) window = hv::Window::make<BlackoutWindow>(screen.frame);
  // The frame is set on every call, so a reused window follows a screen whose size changed.
  window->setFrame(screen.frame);
  configureBlackoutWindow(*window);
  window->orderFront();
}

void HVBlackoutWindowController::hideBlackoutWindow() {
  for (auto& [number, window] : fullScreenWindows_) window->orderOut();
}

void HVBlackoutWindowController::showBlackoutWindow() {
  for (auto& [number, window] : fullScreenWindows_) window->orderFront();
}

std::shared_ptr<hv::Window> HVBlackoutWindowController::windowForScreen(uint32_t screenNumber) const {
  auto it = fullScreenWindows_.find(screenNumber);
  return it == fullScreenWindows_.end() ? nullptr : it->second;
}

HVBlackoutWindowController::FillColor HVBlackoutWindowController::fillColorForScreen(uint32_t screenNumber) const {
  std::shared_ptr<hv::Window> window = windowForScreen(screenNumber);
  // No window, or any colour other than exactly kGrey, reports Black.
  return window && window->contentView()->backgroundColor() == kGrey ? FillColor::Grey : FillColor::Black;
}
