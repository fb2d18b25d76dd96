// The mouse cursor: an image (a bundle file, or none for the arrow) with its hot spot.
// The shown cursor is recorded on every backend.
#pragma once

#include <string>

#include "hv/geometry.h"

namespace hv {

class Cursor {
 public:
  Cursor() = default;
  Cursor(std::string imagePath, Point hotSpot) : image_(std::move(imagePath)), hotSpot_(hotSpot) {}

  static Cursor arrow() { return Cursor(); }
  // The cursor shown now.
  static Cursor current();

  // Shows this cursor.
  void set() const;

  // "" for the arrow (or a frame whose image was missing).
  const std::string& imagePath() const { return image_; }
  Point hotSpot() const { return hotSpot_; }
  bool operator==(const Cursor&) const = default;

 private:
  std::string image_;
  Point hotSpot_;
};

}  // namespace hv
