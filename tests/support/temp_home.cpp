/*
 * Makes per-test folders with mkdtemp under the system temporary directory. A TempHome points HOME
 * at its folder while it lives, then restores the old HOME or unsets it. allLogsOf gathers every
 * regular file below a home's Library/Logs into one text. Both destructors remove their folder
 * with an error_code, so a failed removal never throws out of a destructor.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace hvtest {
namespace {

std::filesystem::path makeTempFolder(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so the pattern's own buffer becomes the new folder's
  // path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

TempHome::TempHome() : path_(makeTempFolder("hv-home-")) {
  // An unset HOME stays an empty optional, so the destructor unsets HOME rather than setting it to
  // an empty string.
  if (const char* home = std::getenv("HOME")) previousHome_ = home;
  ::setenv("HOME", path_.c_str(), 1);
}

TempHome::~TempHome() {
  if (previousHome_)
    ::setenv("HOME", previousHome_->c_str(), 1);
  else
    ::unsetenv("HOME");
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir() : path_(makeTempFolder("hv-tmp-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string allLogsOf(const TempHome& home) {
  std::string text;
  std::error_code ec;
  // A home without Library/Logs only sets ec and yields an empty text instead of throwing.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "Library/Logs", ec))
    if (entry.is_regular_file()) text += readWholeFile(entry.path());
  return text;
}

}  // namespace hvtest
