// A folder made read-only for the test's time, for root as well: the folder bind-mounted
// over itself and that mount made read-only (the test runs as root). Writes in it fail
// with EROFS; reads work. Unmounted by its own path when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace hvtest {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Whether it is read-only now; else why not.
  bool ok() const { return readOnly_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  bool readOnly_ = false;
  std::string error_;
};

}  // namespace hvtest
