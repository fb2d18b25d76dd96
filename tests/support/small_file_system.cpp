#include "support/small_file_system.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace hvtest {

SmallFileSystem::SmallFileSystem(std::filesystem::path folder, size_t bytes)
    : folder_(std::move(folder)), filler_(folder_ / ".filler") {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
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

bool SmallFileSystem::fill() {
  const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'x');
  bool full = false;
  for (;;) {
    const ssize_t written = ::write(fd, block.data(), block.size());
    if (written < static_cast<ssize_t>(block.size())) {
      full = written >= 0 || errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  return full;
}

void SmallFileSystem::free() { ::unlink(filler_.c_str()); }

}  // namespace hvtest
