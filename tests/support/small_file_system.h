// A small file system of a test's own: a tmpfs of a given size mounted over a folder (the
// test runs as root), which the test can fill to show what the program does on a full
// disk, and free again. Unmounted by its own path when the object goes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace hvtest {

class SmallFileSystem {
 public:
  // Mounts over `folder`, made first when missing; `mode` is the mounted folder's.
  SmallFileSystem(std::filesystem::path folder, size_t bytes, mode_t mode = 0755);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Whether it is mounted; else why not.
  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Takes every free block: from then on a write that needs space fails (ENOSPC).
  bool fill() { return fillLeaving(0); }
  // Takes free blocks until `left` bytes are free (0: until the file system refuses).
  bool fillLeaving(size_t left);
  // Gives back what filling took.
  void free();

 private:
  size_t freeBytes() const;

  std::filesystem::path folder_;
  std::filesystem::path filler_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace hvtest
