/*
 * Writes zip archives with libzip from raw entries. Each name's bytes are kept as given, and each
 * entry's host system and mode go into its external attributes. The written file is then patched
 * to zero the date of each entry that asks for it. zipBytes builds the archive in a temporary
 * folder and returns its bytes.
 */
#include "support/zip_builder.h"

#include <zip.h>

#include "hv/files.h"

namespace hvtest {

std::string writeZip(const std::string& path, const std::vector<RawZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return "cannot create " + path;
  for (const RawZipEntry& e : entries) {
    zip_int64_t index;
    if (e.folder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // With 0 as the last argument, libzip does not free the data. The data stays owned by
      // `entries`, which outlive the archive until zip_close.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = src == nullptr ? -1 : zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
      // A refused entry leaves its source with us.
      if (index < 0 && src != nullptr) zip_source_free(src);
    }
    if (index < 0) {
      std::string error = e.name + ": " + zip_strerror(za);
      zip_discard(za);
      return error;
    }
    // The mode goes into the upper 16 bits of the attribute word; for example, 0100644 becomes
    // 0x81A40000.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, e.host, e.mode << 16);
  }
  if (zip_close(za) != 0) {
    std::string error = zip_strerror(za);
    zip_discard(za);
    return error;
  }
  // The library cannot write an entry without a date: clear the fields in its headers.
  hv::Result<std::string> read = hv::files::readText(path);
  if (!read.ok()) return read.error().description;
  std::string bytes = *read;
  bool changed = false;
  for (const RawZipEntry& e : entries) {
    if (!e.zeroDate) continue;
    // Scans every header that has this signature and reads the name length as a little-endian
    // 16-bit field. The four time-and-date bytes are zeroed only when the header's name equals
    // this entry's name.
    auto clear = [&](const std::string& signature, size_t nameLengthAt, size_t nameAt, size_t dateAt) {
      for (size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
        const size_t length =
            static_cast<uint8_t>(bytes[at + nameLengthAt]) | static_cast<uint8_t>(bytes[at + nameLengthAt + 1]) << 8;
        if (bytes.compare(at + nameAt, length, e.name) == 0) bytes.replace(at + dateAt, 4, 4, '\0');
      }
    };
    // Local file headers keep the name length at offset 26, the name at 30 and the time and date
    // at 10. Central directory headers keep them at 28, 46 and 12.
    clear(std::string("PK\x03\x04", 4), 26, 30, 10);
    clear(std::string("PK\x01\x02", 4), 28, 46, 12);
    changed = true;
  }
  if (changed) {
    if (hv::Status written = hv::files::writeFile(path, bytes); !written) return written.error().description;
  }
  return {};
}

std::string zipBytes(const std::vector<RawZipEntry>& entries) {
  hv::Result<std::string> dir = hv::files::createTemporaryDirectory("hv-zip-");
  if (!dir.ok()) return {};
  const std::string path = *dir + "/a.zip";
  std::string bytes;
  if (writeZip(path, entries).empty())
    bytes = hv::files::readText(path).ok() ? *hv::files::readText(path) : std::string();
  (void)hv::files::remove(*dir);
  return bytes;
}

}  // namespace hvtest
