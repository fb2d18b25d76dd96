// Blackout windows: one flat-coloured borderless window on each display other than the
// browser's, kept per screen number and reused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

struct HVScreen;
namespace hv {
class Window;
}

class HVBlackoutWindowController {
 public:
  using Factory = std::function<std::shared_ptr<HVBlackoutWindowController>()>;
  enum class FillColor { Black, Grey };
  // The shielding level: above every other window.
  static constexpr int kShieldingWindowLevel = 2147483628;
  // Below the normal window level, so permitted applications show above it.
  static constexpr int kBelowNormalWindowLevel = -50;

  HVBlackoutWindowController() = default;
  virtual ~HVBlackoutWindowController();
  static std::shared_ptr<HVBlackoutWindowController> create();
  static void setFactory(Factory factory);

  virtual void displayOnScreen(const HVScreen& screen);
  virtual void hideBlackoutWindow();
  void showBlackoutWindow();

  // The window kept for a screen number (nullptr when there is none) and its fill.
  std::shared_ptr<hv::Window> windowForScreen(uint32_t screenNumber) const;
  FillColor fillColorForScreen(uint32_t screenNumber) const;

 private:
  void configureBlackoutWindow(hv::Window& window);

  std::map<uint32_t, std::shared_ptr<hv::Window>> fullScreenWindows_;
};
