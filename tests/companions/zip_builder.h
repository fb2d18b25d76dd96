// Zip archives built entry by entry for the tests, hostile ones included (names with "..",
// links, any mode), as a foreign tool could write them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hvtest {

struct ZipEntry {
  std::string name;
  std::string data;
  uint32_t mode = 0100644;  // 0120777 for a link whose target is `data`
  bool folder = false;

  static ZipEntry file(std::string name, std::string data, uint32_t mode = 0100644) {
    return {std::move(name), std::move(data), mode, false};
  }
  static ZipEntry link(std::string name, std::string target) { return {std::move(name), std::move(target), 0120777, false}; }
  static ZipEntry directory(std::string name) { return {std::move(name), {}, 040755, true}; }
};

// The archive's bytes.
std::string buildZip(const std::vector<ZipEntry>& entries);

}  // namespace hvtest
