/*
 * Makes a folder read-only in two steps: it bind-mounts the folder onto itself, then remounts that
 * bind read-only. error_ names the step that failed.
 */
#include "support/read_only_folder.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace hvtest {

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = "cannot bind-mount " + folder_.string() + ": " + std::strerror(errno) + " (the test needs root)";
    return;
  }
  // This is set before the remount, so a failed remount still has its bind undone by the
  // destructor.
  mounted_ = true;
  if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    error_ = "cannot make " + folder_.string() + " read-only: " + std::strerror(errno);
    return;
  }
  readOnly_ = true;
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (!mounted_) return;
  if (::umount2(folder_.c_str(), 0) != 0) (void)::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace hvtest
