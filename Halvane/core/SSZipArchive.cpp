// The zip writer and the class operations that create archives.
#include "core/SSZipArchive.h"

#include <zip.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "core/MLog.h"
#include "core/SSZipArchiveDeflate.h"
#include "core/SSZipArchiveSupport.h"
#include "hv/clock.h"
#include "hv/files.h"
#include "hv/strings.h"

namespace {

using hv::lastPathComponent;
using ssz::detail::isValidUTF8;

constexpr uint32_t kRegularFileType = 0100000;
constexpr uint32_t kDirectoryType = 0040000;

// Names in UTF-8 carry the UTF-8 flag, so that every reader decodes them alike.
zip_flags_t nameFlags(const std::string& name) {
  return !ssz::detail::isASCII(name) && isValidUTF8(name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_GUESS;
}

bool hasPassword(const std::optional<std::string>& password) { return password && !password->empty(); }

// The deflate level of an entry: 0 stores, -1 (or below) is the compressor's default, 6.
int deflateLevel(int compressionLevel) { return compressionLevel < 0 ? 6 : std::min(compressionLevel, 9); }

// A path below the folder being archived, relative to it.
struct TreeItem {
  std::string relative;
  hv::files::FileAttributes attrs;  // of a link itself
};

// Every item below `folder`, parents before their contents, names in order. False when
// some folder could not be listed.
bool listTree(const std::string& folder, const std::string& prefix, std::vector<TreeItem>& out) {
  auto names = hv::files::listDirectory(prefix.empty() ? folder : folder + "/" + prefix);
  if (!names) {
    HVLOG_ERROR("[SSZipArchive] Error: {}", names.error().description);
    return false;
  }
  bool ok = true;
  for (const auto& name : *names) {
    std::string relative = prefix.empty() ? name : prefix + "/" + name;
    auto attrs = hv::files::attributes(folder + "/" + relative, false);
    out.push_back({relative, attrs ? *attrs : hv::files::FileAttributes{}});
    // Links to folders are not descended into: they could lead anywhere, or in a circle.
    if (attrs && attrs->type == hv::files::FileType::Directory) ok = listTree(folder, relative, out) && ok;
  }
  return ok;
}

// libzip leaves no file for an archive without entries; callers expect an empty archive.
bool writeEmptyArchive(const std::string& path) {
  // The 22-byte end record with its signature and no entries; filled in place (GCC 12 at -O3
  // warns falsely on growing a braced list).
  hv::Data endOfCentralDirectory(22, 0);
  endOfCentralDirectory[0] = 'P';
  endOfCentralDirectory[1] = 'K';
  endOfCentralDirectory[2] = 5;
  endOfCentralDirectory[3] = 6;
  hv::files::WriteOptions options;
  options.mode = 0644;
  auto status = hv::files::writeFile(path, endOfCentralDirectory, options);
  if (!status) HVLOG_ERROR("[SSZipArchive] Error: {}", status.error().description);
  return status.ok();
}

}  // namespace

// ---- the writer ------------------------------------------------------------------------

SSZipArchive::SSZipArchive(std::string path) : path_(std::move(path)) {}

SSZipArchive::~SSZipArchive() {
  if (zip_ != nullptr) {
    HVLOG_WARNING("[SSZipArchive] Archive {} was never closed; discarded", path_);
    zip_discard(zip_);
  }
}

bool SSZipArchive::open() {
  assert(zip_ == nullptr && "Attempting to open an archive which is already open");
  if (zip_ != nullptr) {
    HVLOG_ERROR("Attempting to open an archive which is already open");
    return false;
  }
  if (path_.empty()) return false;
  // The library writes only at close; a missing folder is known now.
  const size_t slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0 && !hv::files::isDirectory(path_.substr(0, slash))) {
    HVLOG_ERROR("[SSZipArchive] Cannot create {}: no such folder", path_);
    return false;
  }
  int error = 0;
  zip_ = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip_ == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    HVLOG_ERROR("[SSZipArchive] Cannot create {}: {}", path_, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return false;
  }
  return true;
}

bool SSZipArchive::addEntry(long long index, std::time_t modified, uint32_t mode, int compressionLevel,
                            const std::optional<std::string>& password, bool aes) {
  const auto i = static_cast<zip_uint64_t>(index);
  bool ok = zip_file_set_mtime(zip_, i, modified, 0) == 0 &&
            zip_file_set_external_attributes(zip_, i, 0, ZIP_OPSYS_UNIX, mode << 16) == 0;
  if (ok) {
    const int level = deflateLevel(compressionLevel);
    ok = level == 0 ? zip_set_file_compression(zip_, i, ZIP_CM_STORE, 0) == 0
                    : zip_set_file_compression(zip_, i, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(level)) == 0;
  }
  // An empty password would lock the entry for good: the reader opens entries
  // without a password when it has an empty one.
  if (ok && hasPassword(password)) {
    ok = zip_file_set_encryption(zip_, i, aes ? ZIP_EM_AES_256 : ZIP_EM_TRAD_PKWARE, password->c_str()) == 0;
  }
  if (!ok) {
    HVLOG_ERROR("[SSZipArchive] Cannot set up entry {}: {}", index, zip_strerror(zip_));
    zip_delete(zip_, i);
  }
  return ok;
}

bool SSZipArchive::writeFile(const std::string& path, const std::optional<std::string>& password) {
  return writeFileAtPath(path, std::nullopt, password);
}

bool SSZipArchive::writeFileAtPath(const std::string& path, const std::optional<std::string>& fileName,
                                   const std::optional<std::string>& password) {
  return writeFileAtPath(path, fileName, -1, password, true);
}

bool SSZipArchive::writeFileAtPath(const std::string& path, const std::optional<std::string>& fileName,
                                   int compressionLevel, const std::optional<std::string>& password, bool aes) {
  assert(zip_ != nullptr && "Attempting to write to an archive which was never opened");
  if (zip_ == nullptr) {
    HVLOG_ERROR("Attempting to write to an archive which was never opened");
    return false;
  }
  // Regular files only (links followed): reading a FIFO or a device could block or
  // never end.
  auto attrs = hv::files::attributes(path, true);
  if (!attrs || attrs->type != hv::files::FileType::Regular) return false;
  const std::string name = fileName && !fileName->empty() ? *fileName : lastPathComponent(path);
  return addFile(path, name, attrs->size, static_cast<std::time_t>(attrs->modificationDate), attrs->mode,
                 compressionLevel, password, aes);
}

bool SSZipArchive::addFile(const std::string& path, const std::string& name, uint64_t size, std::time_t modified,
                           uint32_t mode, int compressionLevel, const std::optional<std::string>& password, bool aes) {
  // A file we may not read fails here, not the whole archive when it is written; a check
  // of the permission rather than an open, which the deflater does again.
  if (name.empty() || !hv::files::isReadable(path)) return false;
  // The file is read when the archive is closed; deflated entries by the deflater.
  // Read up to the size found now: a file that grows meanwhile gives what it held then.
  const int level = deflateLevel(compressionLevel);
  const bool deflated = level > 0 && size > 0;
  zip_source_t* source = deflated    ? deflater().fileSource(zip_, path, size, level, modified)
                         : size == 0 ? zip_source_buffer(zip_, nullptr, 0, 0)
                                     : zip_source_file(zip_, path.c_str(), 0, static_cast<zip_int64_t>(size));
  if (source == nullptr) return false;
  const zip_int64_t index = zip_file_add(zip_, name.c_str(), source, nameFlags(name));
  if (index < 0) {
    HVLOG_ERROR("[SSZipArchive] Cannot add {}: {}", name, zip_strerror(zip_));
    zip_source_free(source);
    return false;
  }
  if (deflated) deflater().noteEntry(zip_, static_cast<zip_uint64_t>(index));
  return addEntry(index, modified, kRegularFileType | (mode & 0777), compressionLevel, password, aes);
}

bool SSZipArchive::writeFolderAtPath(const std::string& path, const std::string& folderName,
                                     const std::optional<std::string>& password) {
  assert(zip_ != nullptr && "Attempting to write to an archive which was never opened");
  if (zip_ == nullptr) {
    HVLOG_ERROR("Attempting to write to an archive which was never opened");
    return false;
  }
  auto attrs = hv::files::attributes(path, true);
  if (!attrs) return false;
  std::string name = folderName;
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (name.empty()) return false;
  const zip_int64_t index = zip_dir_add(zip_, name.c_str(), nameFlags(name));
  if (index < 0) {
    HVLOG_ERROR("[SSZipArchive] Cannot add {}/: {}", name, zip_strerror(zip_));
    return false;
  }
  return addEntry(index, static_cast<std::time_t>(attrs->modificationDate), kDirectoryType | (attrs->mode & 0777), 0,
                  password, false);
}

bool SSZipArchive::writeData(const hv::Data& data, const std::string& filename,
                             const std::optional<std::string>& password) {
  return writeData(data, filename, -1, password, true);
}

bool SSZipArchive::writeData(const hv::Data& data, const std::string& filename, int compressionLevel,
                             const std::optional<std::string>& password, bool aes) {
  if (zip_ == nullptr || filename.empty()) return false;
  const hv::Data& kept = pendingData_.emplace_back(data);
  const auto now = static_cast<std::time_t>(hv::Clock::shared().now());
  const int level = deflateLevel(compressionLevel);
  const bool deflated = level > 0 && !kept.empty();
  zip_source_t* source =
      deflated ? deflater().dataSource(zip_, kept, level, now) : zip_source_buffer(zip_, kept.data(), kept.size(), 0);
  if (source == nullptr) return false;
  const zip_int64_t index = zip_file_add(zip_, filename.c_str(), source, nameFlags(filename));
  if (index < 0) {
    HVLOG_ERROR("[SSZipArchive] Cannot add {}: {}", filename, zip_strerror(zip_));
    zip_source_free(source);
    return false;
  }
  if (deflated) deflater().noteEntry(zip_, static_cast<zip_uint64_t>(index));
  return addEntry(index, now, kRegularFileType | 0644, compressionLevel, password, aes);
}

bool SSZipArchive::close() {
  assert(zip_ != nullptr && "[SSZipArchive] Attempting to close an archive which was never opened");
  if (zip_ == nullptr) {
    HVLOG_ERROR("[SSZipArchive] Attempting to close an archive which was never opened");
    return false;
  }
  // Entries are deflated on worker threads while the library writes them in order.
  if (deflater_) deflater_->start();
  bool ok = zip_close(zip_) == 0;
  if (deflater_) deflater_->finish();
  if (!ok) {
    // Nothing was written: the library keeps the old file, or none.
    HVLOG_ERROR("[SSZipArchive] Failed to write {}: {}", path_, zip_strerror(zip_));
    zip_discard(zip_);
  }
  zip_ = nullptr;
  deflater_.reset();
  pendingData_.clear();
  if (ok && !hv::files::existsNoFollow(path_)) ok = writeEmptyArchive(path_);
  return ok;
}

ssz::detail::EntryDeflater& SSZipArchive::deflater() {
  if (!deflater_) deflater_ = std::make_unique<ssz::detail::EntryDeflater>();
  return *deflater_;
}

// ---- creating archives -------------------------------------------------------------------

bool SSZipArchive::createZipFileAtPath(const std::string& path, const std::vector<std::string>& paths,
                                       const std::optional<std::string>& password) {
  SSZipArchive archive(path);
  if (!archive.open()) return false;
  bool ok = true;
  for (const auto& file : paths) ok = archive.writeFile(file, password) && ok;
  return archive.close() && ok;
}

bool SSZipArchive::createZipFileAtPathWithContentsOfDirectory(const std::string& path, const std::string& directoryPath,
                                                              bool keepParentDirectory,
                                                              const std::optional<std::string>& password,
                                                              const SSZipFolderProgressHandler& progressHandler) {
  return createZipFileAtPathWithContentsOfDirectory(path, directoryPath, keepParentDirectory, -1, password, true,
                                                    progressHandler);
}

bool SSZipArchive::createZipFileAtPathWithContentsOfDirectory(const std::string& path, const std::string& directoryPath,
                                                              bool keepParentDirectory, int compressionLevel,
                                                              const std::optional<std::string>& password, bool aes,
                                                              const SSZipFolderProgressHandler& progressHandler) {
  SSZipArchive archive(path);
  if (!archive.open()) return false;
  std::vector<TreeItem> items;
  bool ok = listTree(directoryPath, "", items);
  const std::string parentName = lastPathComponent(directoryPath);
  const unsigned long total = items.size();
  for (size_t i = 0; i < items.size(); ++i) {
    const TreeItem& item = items[i];
    const std::string full = directoryPath + "/" + item.relative;
    const std::string name = keepParentDirectory ? parentName + "/" + item.relative : item.relative;
    // The listing's attributes serve for all but links, which are followed.
    const auto type = item.attrs.type;
    if (type == hv::files::FileType::Regular) {
      ok = archive.addFile(full, name, item.attrs.size, static_cast<std::time_t>(item.attrs.modificationDate),
                           item.attrs.mode, compressionLevel, password, aes) &&
           ok;
    } else if (type == hv::files::FileType::Directory ||
               (type == hv::files::FileType::Symlink && hv::files::isDirectory(full))) {
      // A folder with contents is there through its contents' names.
      const bool hasContents = i + 1 < items.size() && items[i + 1].relative.starts_with(item.relative + "/");
      if (!hasContents) ok = archive.writeFolderAtPath(full, name, password) && ok;
    } else {
      ok = archive.writeFileAtPath(full, name, compressionLevel, password, aes) && ok;
    }
    if (progressHandler) progressHandler(i + 1, total);
  }
  return archive.close() && ok;
}
