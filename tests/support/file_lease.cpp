/*
 * Takes a write lease on a file through fcntl while SIGIO is ignored, and release() gives back
 * both the lease and the saved SIGIO handling.
 */
#include "support/file_lease.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hvtest {

FileLease::FileLease(const std::string& path) {
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  // The old handler is restored later only if this call managed to save it.
  signalKept_ = ::sigaction(SIGIO, &ignored, &kept_) == 0;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0) return;
  error_ = path + ": " + std::strerror(errno);
  // On failure release() closes any opened descriptor and restores SIGIO, so held() is false.
  release();
}

FileLease::~FileLease() { release(); }

bool FileLease::broken() const { return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) != F_WRLCK; }

void FileLease::release() {
  if (fd_ >= 0) {
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
    fd_ = -1;
  }
  if (signalKept_) ::sigaction(SIGIO, &kept_, nullptr);
  signalKept_ = false;
}

}  // namespace hvtest
