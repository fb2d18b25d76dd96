// A blackout window covering one screen other than the browser's.
#pragma once

#include <functional>
#include <memory>

struct HVScreen;

class HVBlackoutWindowController {
 public:
  using Factory = std::function<std::shared_ptr<HVBlackoutWindowController>()>;
  virtual ~HVBlackoutWindowController() = default;
  static std::shared_ptr<HVBlackoutWindowController> create();
  static void setFactory(Factory factory);

  virtual void displayOnScreen(const HVScreen& screen) = 0;
  virtual void hideBlackoutWindow() = 0;
};
