/*
 * Mounts a size-capped tmpfs over a folder and uses up its space through one filler file, which
 * free unlinks to give the space back. freeBytes reads from statvfs the space left for
 * unprivileged writers, and fillLeaving writes against it.
 */
#include "support/small_file_system.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace hvtest {

SmallFileSystem::SmallFileSystem(std::filesystem::path folder, size_t bytes, mode_t mode)
    : folder_(std::move(folder)), filler_(folder_ / ".filler") {
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);
  char modeText[8];
  // Only the permission bits are kept, written as four octal digits: mode 0755 gives "mode=0755"
  // in the options.
  std::snprintf(modeText, sizeof modeText, "%04o", static_cast<unsigned>(mode & 07777));
  const std::string options = "size=" + std::to_string(bytes) + ",mode=" + modeText;
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = "cannot mount a tmpfs on " + folder_.string() + ": " + std::strerror(errno) + " (the test needs root)";
    return;
  }
  mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
  if (!mounted_) return;
  // A process the test started may still hold a file there: then it goes when that ends.
  if (::umount2(folder_.c_str(), 0) != 0) (void)::umount2(folder_.c_str(), MNT_DETACH);
}

size_t SmallFileSystem::freeBytes() const {
  struct statvfs stats {};
  if (::statvfs(folder_.c_str(), &stats) != 0) return 0;
  // Blocks available to unprivileged users times the block size; 0 when statvfs fails.
  return static_cast<size_t>(stats.f_bavail) * stats.f_bsize;
}

bool SmallFileSystem::fillLeaving(size_t left) {
  // Opened for appending, so repeated fills grow the same filler file that free removes.
  const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'x');
  bool done = false;
  for (;;) {
    if (left != 0 && freeBytes() <= left) {
      done = true;
      break;
    }
    // Each write is at most one 4096-byte block and, with a target, no more than the gap: 10000
    // free bytes and left 8192 give a write of 1808, after which the loop stops.
    const size_t want = left == 0 ? block.size() : std::min(block.size(), freeBytes() - left);
    const ssize_t written = ::write(fd, block.data(), want);
    if (written < static_cast<ssize_t>(want)) {
      // Full: what filling to the end asks for, a failure when some space was to be left.
      done = left == 0 && (written >= 0 || errno == ENOSPC);
      break;
    }
  }
  ::close(fd);
  return done;
}

void SmallFileSystem::free() { ::unlink(filler_.c_str()); }

}  // namespace hvtest
