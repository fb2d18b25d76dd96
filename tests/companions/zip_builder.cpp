/*
 * Writes the given entries into a new archive with libzip inside a fresh temporary folder, reads
 * the finished file back as bytes and then removes the folder. Each entry's Unix mode is stored in
 * the upper 16 bits of its external attributes, so links and unusual modes come out as written,
 * and any libzip failure throws std::runtime_error.
 */
#include "companions/zip_builder.h"

#include <zip.h>

#include <cstdio>
#include <stdexcept>

#include "hv/files.h"
#include "hv/paths.h"

namespace hvtest {

std::string buildZip(const std::vector<ZipEntry>& entries) {
  hv::Result<std::string> dir = hv::files::createTemporaryDirectory("hv-zip-");
  if (!dir.ok()) throw std::runtime_error(dir.error().description);
  const std::string path = *dir + "/a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open");
  for (const ZipEntry& e : entries) {
    zip_int64_t index;
    if (e.folder) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      // With the free flag 0, libzip neither copies nor frees this buffer, so it points into
      // `entries`, which must outlive zip_close below.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    }
    if (index < 0) throw std::runtime_error(zip_strerror(za));
    // For example, a link's 0120777 shifted left by 16 sits where Unix unzip tools read the file
    // type and permissions.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  hv::Result<std::string> bytes = hv::files::readText(path);
  (void)hv::files::remove(*dir);
  // A failed read yields an empty string rather than an exception.
  return bytes.ok() ? *bytes : std::string();
}

}  // namespace hvtest
