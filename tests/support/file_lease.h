// A write lease on a file: holds another open of it (by another thread too) until the lease is
// released, or until the system's lease-break time (45 s by default) runs out. A test stops a
// piece of work at its open of the file this way, and sees from broken() that it got there.
#pragma once

#include <signal.h>

#include <string>

namespace hvtest {

class FileLease {
 public:
  // Takes the lease; error() tells why not. SIGIO, by which a holder hears of an open that
  // waits, and which would end the test, is ignored while the lease is held.
  explicit FileLease(const std::string& path);
  ~FileLease();
  FileLease(const FileLease&) = delete;
  FileLease& operator=(const FileLease&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }
  // Whether an open of the file waits for the lease.
  bool broken() const;
  // Lets the waiting open go on; the destructor does the same.
  void release();

 private:
  int fd_ = -1;
  std::string error_;
  bool signalKept_ = false;
  struct sigaction kept_ {};
};

}  // namespace hvtest
