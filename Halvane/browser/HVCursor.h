// The animated progress cursor shown while legacy pages and tabs load: four frames
// ("spin1.png" ... "spin4.png" from the bundle) turned every 0.2 seconds.
#pragma once

#include <array>
#include <memory>

#include "hv/cursor.h"
#include "hv/run_loop.h"

class HVCursor {
 public:
  static constexpr double kSpinInterval = 0.2;

  // The shared instance, made on first use.
  static HVCursor& cursor();
  HVCursor();
  ~HVCursor();

  void startProgressCursor();
  void stopProgressCursor();

  int currentSpinIndex() const { return currentSpinIndex_; }
  const hv::Cursor& frame(int index) const { return spinCursors_.at(static_cast<size_t>(index - 1)); }

 private:
  void loadImages();
  void spinTimerFired();

  std::array<hv::Cursor, 4> spinCursors_;
  hv::Cursor lastCursor_;
  std::shared_ptr<hv::Timer> spinTimer_;
  int currentSpinIndex_ = 1;
};
