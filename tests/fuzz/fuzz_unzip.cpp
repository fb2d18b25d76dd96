// Unzipping arbitrary bytes into a folder must never crash and never create anything
// outside that folder (also not through a link it made).
#include <stdlib.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/SSZipArchive.h"

namespace fs = std::filesystem;

namespace {

// A private folder for the runs, with a home of its own for whatever gets logged.
const fs::path& root() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "fuzz-unzip-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) abort();
    const fs::path top(pattern);
    fs::create_directories(top / "home");
    ::setenv("HOME", (top / "home").c_str(), 1);
    fs::create_directories(top / "work");
    static fs::path toRemove = top;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(toRemove, ec);
    });
    return top / "work";
  }();
  return path;
}

// The sizes the archive states; the unzip routine never writes more than these.
uint64_t statedSize(const fs::path& archive) {
  int error = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &error);
  if (za == nullptr) return 0;
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) total += st.size;
  }
  zip_discard(za);
  return total;
}

bool inside(const fs::path& path, const fs::path& folder) {
  const std::string p = path.string();
  const std::string f = folder.string();
  return p == f || (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = root() / "in.zip";
  const fs::path box = root() / "box";
  const fs::path dest = box / "dest";
  std::error_code ec;
  fs::remove_all(box, ec);
  fs::create_directories(dest);
  std::ofstream(archive, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Keep the disk from filling up with entries that state huge sizes.
  if (statedSize(archive) > (uint64_t{64} << 20)) return 0;

  hv::Error error;
  SSZipArchive::unzipFileAtPath(archive.string(), dest.string(), size % 2 == 0, true, "secret", &error, nullptr,
                                nullptr, nullptr);

  for (const auto& entry : fs::directory_iterator(root())) {
    if (entry.path() != archive && entry.path() != box) abort();
  }
  for (const auto& entry : fs::directory_iterator(box)) {
    if (entry.path() != dest) abort();
  }
  const fs::path realDest = fs::canonical(dest);
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink()) continue;
    std::error_code resolveError;
    const fs::path target = fs::weakly_canonical(it->path(), resolveError);
    if (!resolveError && !inside(target, realDest)) abort();
  }
  fs::remove_all(box, ec);
  return 0;
}
