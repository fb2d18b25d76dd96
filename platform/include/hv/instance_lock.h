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
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace hv
