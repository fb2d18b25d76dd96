#include "services/HVApplicationBackups.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "core/SSZipArchive.h"
#include "hv/clock.h"
#include "hv/directory_beneath.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/strings.h"

namespace fs = std::filesystem;

namespace HVApplicationBackups {
namespace {

constexpr const char* kInfoName = ".bak-info";
constexpr const char* kInfoArchiveName = ".bak-info.zip";
constexpr double kDay = 86400;

// The system would read a path that came from outside only up to a NUL in it: another
// path than the one checked.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// A relative path that stays inside its folder.
bool staysInside(const std::string& relative) {
  if (relative.empty() || relative.front() == '/') return false;
  for (const fs::path& part : fs::path(relative))
    if (part == "..") return false;
  return true;
}

bool isFolder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}

std::optional<double> modificationDate(const std::string& path) {
  hv::Result<hv::files::FileAttributes> attributes = hv::files::attributes(path);
  if (!attributes.ok()) return std::nullopt;
  return attributes->modificationDate;
}

// Every path beneath `folder`, folders with a trailing "/", walked by descriptor: links are
// listed, never followed.
void listBeneath(const hv::DirectoryBeneath& folder, const std::string& prefix, std::vector<std::string>& entries) {
  hv::Result<std::vector<std::string>> names = folder.list();
  if (!names) return;
  for (const std::string& name : *names) {
    hv::Result<hv::files::FileAttributes> attributes = folder.attributes(name);
    const bool isDirectory = attributes && attributes->type == hv::files::FileType::Directory;
    entries.push_back(prefix + name + (isDirectory ? "/" : ""));
    if (!isDirectory) continue;
    if (hv::Result<hv::DirectoryBeneath> inner = folder.openDirectory(name))
      listBeneath(*inner, prefix + name + "/", entries);
  }
}

void generateBackupZipFile(const std::string& password, const std::string& rootPath) {
  const std::string info = rootPath + kInfoName;
  if (hv::Status written = hv::files::writeFile(info, fmt::format("{}", hv::Clock::shared().now())); !written.ok())
    HVLOG_ERROR("backup info not written: {}", written.error().description);
  (void)SSZipArchive::createZipFileAtPath(rootPath + kInfoArchiveName, {info}, password);  // shows in the restore
  (void)hv::files::removeIfExists(info);  // gone or never made: both fine
}

}  // namespace

std::string getBackupRootPath(const std::string& dataFile) {
  if (!hv::files::isPlainFileName(dataFile)) return {};
  return hv::Paths::applicationSupport() + "/ORN/.backup/" + dataFile + "/";
}

std::string passwordFor(const std::string& dataFile) {
  return nb::sha1(dataFile + HVSettings::settings().shippedSecret("BackupPasswordConstant").value_or(""));
}

void backupDataFile(const std::string& dataFile, const std::string& pristinePath, const std::string& workingPath,
                    const std::string& basePath) {
  (void)pristinePath;  // compared by the channel's SHABAK, not used here
  backupFrom(dataFile, passwordFor(dataFile), workingPath, basePath, hv::Paths::expandTilde(workingPath));
}

void backupFrom(const std::string& dataFile, const std::string& password, const std::string& workingPath,
                const std::string& basePath, const std::string& source) {
  const std::string root = getBackupRootPath(dataFile);
  if (root.empty()) {
    HVLOG_ERROR("backup refused: the data file is no plain name");
    return;
  }
  if (holdsNul(workingPath) || holdsNul(basePath) || holdsNul(source)) {
    HVLOG_ERROR("backup refused: a path holds a NUL");
    return;
  }
  std::error_code ec;
  if (!fs::is_directory(root, ec)) fs::create_directories(root, ec);
  std::string relative = fs::path(workingPath).filename().string();
  if (basePath.size() >= 2) {
    // A working path that is the base path itself names no file under it: refused below.
    const std::string underBase = hv::replacingOccurrences(workingPath, basePath, "");
    relative = underBase.empty() ? std::string() : underBase.substr(1);
  }
  if (!staysInside(relative)) {
    HVLOG_ERROR("backup refused: the working file lies outside its folder");
    return;
  }
  const std::string subfolder = fs::path(relative).parent_path().string();
  const std::string fileName = fs::path(relative).filename().string();
  if (subfolder.size() < 2) {
    const std::string archivePath = root + relative + ".zip";
    fs::remove(archivePath, ec);
    // Named by the working path: the source may be a path to the file already opened.
    SSZipArchive archive(archivePath);
    if (archive.open()) {
      (void)archive.writeFileAtPath(source, fileName, password);  // failures show in the restore
      (void)archive.close();
    }
  } else {
    fs::create_directories(root + subfolder + "/", ec);
    fs::copy_file(source, root + subfolder + "/" + fileName, fs::copy_options::overwrite_existing, ec);
    const std::string top = root + fs::path(subfolder).begin()->string();
    (void)SSZipArchive::createZipFileAtPathWithContentsOfDirectory(
        root + hv::replacingOccurrences(relative, "/", "-") + ".zip", top,
        true);  // as above
    fs::remove_all(top, ec);
  }
  generateBackupZipFile(password, root);
}

bool isBackupExpired(const std::string& password, const std::string& rootPath) {
  const double now = hv::Clock::shared().now();
  std::optional<double> folderDate = modificationDate(rootPath);
  if (!folderDate) return false;
  if (std::trunc((now - *folderDate) / kDay) > 7) return true;
  std::error_code ec;
  if (!fs::exists(rootPath + kInfoArchiveName, ec)) return false;
  (void)SSZipArchive::unzipFileAtPath(rootPath + kInfoArchiveName, rootPath, true, password, nullptr);
  const std::string info = rootPath + kInfoName;
  std::optional<double> infoDate = modificationDate(info);
  (void)hv::files::removeIfExists(info);
  return infoDate && static_cast<float>((now - *infoDate) / kDay) > 8.0f;
}

void restoreDataFiles(const std::string& dataFile, const std::string& workingPath) {
  if (holdsNul(dataFile) || holdsNul(workingPath)) {
    HVLOG_ERROR("restore refused: a name or path holds a NUL");
    return;
  }
  hv::Result<hv::DirectoryBeneath> working = hv::DirectoryBeneath::open(hv::Paths::expandTilde(workingPath), true);
  if (!working) {
    HVLOG_ERROR("restore not done: {}", working.error().description);
    return;
  }
  restoreInto(dataFile, passwordFor(dataFile), *working);
}

void restoreInto(const std::string& dataFile, const std::string& password, const hv::DirectoryBeneath& working) {
  const std::string root = getBackupRootPath(dataFile);
  std::error_code ec;
  const bool expired = !root.empty() && isBackupExpired(password, root);
  std::string manifest;
  if (root.empty() || !fs::is_directory(root, ec) || expired) {
    if (expired) fs::remove_all(root, ec);
    manifest = expired ? kExpiredManifest : kNoBackupManifest;
  } else {
    // Entries that cannot be read (a link loop, a link to nothing) count as files: the walk
    // goes on past them.
    std::vector<std::string> archives;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (!isFolder(*it) && it->path().extension() == ".zip" && it->path().filename() != kInfoArchiveName)
        archives.push_back(it->path().string());
    for (const std::string& archive : archives)
      (void)SSZipArchive::unzipFileAtPath(archive, working, true, password,
                                          nullptr);  // a wrong password restores nothing
    std::vector<std::string> entries;
    listBeneath(working, "", entries);
    for (size_t i = 0; i < entries.size(); ++i) manifest += (i ? "::" : "") + entries[i];
  }
  if (hv::Status written = working.writeFile(kManifestName, manifest); !written.ok())
    HVLOG_ERROR("manifest not written: {}", written.error().description);
}

}  // namespace HVApplicationBackups
