// Compares the running bundle's version with another, the way the update check orders
// versions (digit runs as numbers). Kept for an update framework that asks for a
// comparator object; the program itself makes none.
#pragma once

#include <memory>
#include <string>

class HVUpdateComparator {
 public:
  // Keeps the updater that asked for it.
  explicit HVUpdateComparator(std::shared_ptr<void> updater) : updater_(std::move(updater)) {}

  const std::shared_ptr<void>& updater() const { return updater_; }

  // The bundle's "CFBundleShortVersionString" against `version`: -1 older, 0 the same,
  // 1 newer. The first version is not read.
  int compareVersion(const std::string& ignored, const std::string& version) const;

 private:
  std::shared_ptr<void> updater_;
};
