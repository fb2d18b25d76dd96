// A temporary home folder for one test: $HOME points at it while the object lives.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace hvtest {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside the home.
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> previousHome_;
};

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// A file's whole contents; "" when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);
// Every log of a home (all files below its Library/Logs), as one text.
std::string allLogsOf(const TempHome& home);

}  // namespace hvtest
