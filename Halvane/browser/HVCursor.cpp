/*
 * Drives a four-frame spinning cursor on the main run loop. Frames are loaded from the bundle at
 * construction, and a repeating timer steps through them. Stopping restores the cursor that was
 * current when spinning began.
 */
#include "browser/HVCursor.h"

#include <fmt/format.h>

#include <array>
#include <fstream>

#include "hv/bundle.h"

namespace {

// A PNG's size from its header; nullopt when the file is no PNG.
std::optional<hv::Size> pngSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 24> header{};
  // Needs the 8-byte signature plus the IHDR chunk's length and type; width and height follow as
  // big-endian words at offsets 16 and 20, so the bytes 00 00 01 00 read as 256.
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return std::nullopt;
  static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (!std::equal(signature, signature + 8, header.begin())) return std::nullopt;
  auto word = [&](size_t at) {
    return double((uint32_t(header[at]) << 24) | (uint32_t(header[at + 1]) << 16) | (uint32_t(header[at + 2]) << 8) |
                  uint32_t(header[at + 3]));
  };
  return hv::Size{word(16), word(20)};
}

}  // namespace

HVCursor& HVCursor::cursor() {
  static auto* shared = new HVCursor;
  return *shared;
}

HVCursor::HVCursor() { loadImages(); }

HVCursor::~HVCursor() {
  if (spinTimer_) spinTimer_->invalidate();
}

void HVCursor::loadImages() {
  for (int n = 1; n <= 4; ++n) {
    auto path = hv::Bundle::main().pathForResource(fmt::format("spin{}", n), "png");
    auto size = path ? pngSize(*path) : std::nullopt;
    // A missing image gives a frame without one.
    spinCursors_[size_t(n - 1)] = size ? hv::Cursor(*path, hv::Point{size->width / 2, size->height / 2}) : hv::Cursor();
  }
}

void HVCursor::startProgressCursor() {
  // A second start while spinning returns here, so the saved cursor is not replaced by a spin
  // frame.
  if (spinTimer_ && spinTimer_->isValid()) return;
  lastCursor_ = hv::Cursor::current();
  currentSpinIndex_ = 1;
  frame(1).set();
  spinTimer_ = hv::RunLoop::main().scheduleTimer(kSpinInterval, true, [this](hv::Timer&) { spinTimerFired(); });
}

void HVCursor::spinTimerFired() {
  // Cycles 1, 2, 3, 4 and then back to 1.
  currentSpinIndex_ = currentSpinIndex_ % 4 + 1;
  frame(currentSpinIndex_).set();
}

void HVCursor::stopProgressCursor() {
  lastCursor_.set();
  if (spinTimer_) spinTimer_->invalidate();
  spinTimer_.reset();
}
