// Zip archives built entry by entry, as a hostile or foreign tool could write them: any
// name (".." included), links, any mode and host system, entries without a date.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hvtest {

struct RawZipEntry {
  std::string name;
  std::string data;         // a link's target for a link
  uint8_t host = 3;         // the host system of the external attributes (3: Unix, 0: MS-DOS)
  uint32_t mode = 0100644;  // upper 16 bits of the external attributes
  bool folder = false;
  bool zeroDate = false;

  static RawZipEntry link(std::string name, std::string target) {
    return {std::move(name), std::move(target), 3, 0120777};
  }
  static RawZipEntry directory(std::string name) { return {std::move(name), {}, 3, 040755, true}; }
};

// Writes the archive; the error text, empty on success.
std::string writeZip(const std::string& path, const std::vector<RawZipEntry>& entries);
// The archive's bytes (empty when it could not be made).
std::string zipBytes(const std::vector<RawZipEntry>& entries);

}  // namespace hvtest
