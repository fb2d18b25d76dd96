// A lock that one process holds for as long as it runs: a second instance of a program
// finds it taken. The kernel releases it when the holder ends, however it ends.
#pragma once

#include <memory>
#include <string>

namespace hv {

class InstanceLock {
 public:
  // Takes the lock on the file (created 0600 when missing); nullptr when another process
  // holds it or the file cannot be opened.
  static std::unique_ptr<InstanceLock> tryAcquire(const std::string& path);
  // Waits up to `seconds` of real time for the holder to let go (it is another process,
  // whose pace no clock of this one sets); nullptr when it did not.
  static std::unique_ptr<InstanceLock> acquire(const std::string& path, double seconds);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace hv
