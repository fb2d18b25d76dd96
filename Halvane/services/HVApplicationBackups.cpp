#include "services/HVApplicationBackups.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "core/SSZipArchive.h"
#include "hv/clock.h"
#include "hv/directory_beneath.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/process_table.h"
#include "hv/strings.h"
#include "services/HVApplicationFolder.h"
#include "services/HVUnpackRecord.h"

namespace fs = std::filesystem;

namespace HVApplicationBackups {
namespace {

constexpr const char* kInfoName = ".bak-info";
constexpr const char* kInfoArchiveName = ".bak-info.zip";
constexpr double kDay = 86400;
// A backup folder not modified for this long reads as expired.
constexpr double kExpiredFolderAge = 8 * kDay;
// Folders where this program writes archives before they replace the old ones:
// ".hvtmp-<process id>-<number>", in the backup folder.
constexpr std::string_view kStagingPrefix = ".hvtmp-";
// Within a staging folder: the archive being written, and the copy a subfolder's archive is
// made of (apart, so that no name of the application's meets the archive's).
constexpr const char* kStagedArchiveName = "archive.zip";
constexpr const char* kStagedFilesName = "files";
// Archives whose name would be too long for a file name, or would be the info archive's,
// lie in this folder under their relative name's SHA-1; the restore finds them as it finds
// every archive beneath the backup folder.
constexpr const char* kHashedArchivesFolder = ".hvhashed";
constexpr size_t kFileNameLimit = 255;
// The manifest lists the working folder up to these bounds; a deeper or larger folder gets
// none (each level holds a descriptor open while the walk is beneath it).
constexpr size_t kManifestDepthLimit = 128;
constexpr size_t kManifestByteLimit = 16u << 20;
// Names a restore looks at in a backup folder, which holds one archive a backed-up file: the
// application may fill it, and each restore would walk and try all it put there.
constexpr size_t kRestoreNamesLimit = 65536;

// The system would read a path that came from outside only up to a NUL in it: another
// path than the one checked.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The path's components once "~" is expanded and ".", ".." after a name and doubled
// separators are taken out: two spellings of one path compare equal part by part.
std::vector<std::string> normalComponents(const std::string& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : fs::path(hv::Paths::expandTilde(path)).lexically_normal())
    if (!part.empty() && part != ".") parts.push_back(part.string());
  return parts;
}

// The working file's name beneath the base path ("sub/f.txt"), or its own name without a
// base path; nullopt when it names no file beneath the base.
std::optional<std::string> relativeName(const std::string& workingPath, const std::string& basePath) {
  const std::vector<std::string> working = normalComponents(workingPath);
  if (working.empty() || working.back() == ".." || working.back() == "/") return std::nullopt;
  if (basePath.size() < 2) return working.back();
  const std::vector<std::string> base = normalComponents(basePath);
  if (working.size() <= base.size() || !std::equal(base.begin(), base.end(), working.begin())) return std::nullopt;
  std::string relative;
  for (size_t i = base.size(); i < working.size(); ++i) {
    if (working[i] == "..") return std::nullopt;
    relative += (relative.empty() ? "" : "/") + working[i];
  }
  return relative;
}

std::string hashedArchiveNameFor(const std::string& relative) { return nb::sha1(relative) + ".zip"; }

// Whether the archive at `path` is the backup of another working file than `relative`: it
// holds no file of that name, or cannot be read to tell. False when there is none.
bool isAnotherFilesArchive(const std::string& path, const std::string& relative) {
  if (!hv::files::existsNoFollow(path)) return false;
  const std::optional<std::vector<std::string>> names = SSZipArchive::entryNamesAtPath(path);
  return !names || std::find(names->begin(), names->end(), relative) == names->end();
}

// Whether the archive at `archive`, `depth` levels below the backup folder's top, names another
// file than the one its own name was made from: a damaged index, which would bring a file back
// under a name that was never backed up. Archives lie at the top, named by their file's path,
// and in the hashed folder, named by its hash; others are not told apart.
bool namesAnotherFile(const fs::path& archive, int depth) {
  const bool top = depth == 0;
  if (!top && !(depth == 1 && archive.parent_path().filename() == kHashedArchivesFolder)) return false;
  const std::optional<std::vector<std::string>> names = SSZipArchive::entryNamesAtPath(archive.string());
  if (!names || names->empty()) return false;  // the unpacking tells
  const std::string own = archive.filename().string();
  return std::none_of(names->begin(), names->end(), [&](const std::string& name) {
    return own == (top ? hv::replacingOccurrences(name, "/", "-") + ".zip" : hashedArchiveNameFor(name));
  });
}

// Where the archive of the working file at `relative` lies in the backup folder: named by
// `relative` with every "/" turned into "-", as backups always were. Two files can get one
// such name ("a/b-c.txt" and "a-b/c.txt"): the archive belongs to the file it holds, and the
// other's lies in the hashed folder, as do names too long or the info archive's own (nullopt).
std::optional<std::string> archivePathFor(const std::string& root, const std::string& relative) {
  const std::string name = hv::replacingOccurrences(relative, "/", "-") + ".zip";
  if (name.size() <= kFileNameLimit && name != kInfoArchiveName && !isAnotherFilesArchive(root + name, relative))
    return root + name;
  return std::nullopt;
}

// Backups choose their archive's name and take it under this lock: two files whose archive
// names meet, backed up at once (the page's call and the channel's), cannot both take it.
std::mutex& archiveNamingLock() {
  static std::mutex lock;
  return lock;
}

// Whether the file read is the one its path names once ".." and "." are taken out as text,
// which is what the archive is named by: "W/lnk/../f.txt" with "lnk" a link to a folder
// elsewhere reads another folder's f.txt. False (logged) when it is not, or cannot be told.
bool readsTheFileItNames(const std::string& source, const std::string& workingPath) {
  std::error_code ec;
  const fs::path named = fs::path(hv::Paths::expandTilde(workingPath)).lexically_normal();
  const bool same = fs::equivalent(source, named, ec);
  if (ec) HVLOG_ERROR("backup not written: {}", ec.message());
  if (!ec && !same) HVLOG_ERROR("backup refused: the working path leads through a link to another file than it names");
  return !ec && same;
}

// The path that reaches the held `folder` itself, wherever its name leads by now, with a
// trailing "/".
std::string heldPath(const hv::DirectoryBeneath& folder) { return fmt::format("/proc/self/fd/{}/", folder.fd()); }

// A folder of this process's own in the backup folder, gone with the object: archives are
// written there whole and only then renamed over the old ones. Made and held by descriptor,
// and written through that: the application may swap a link in under its name, which no
// write follows.
class StagingFolder {
 public:
  explicit StagingFolder(const hv::DirectoryBeneath& backupFolder) : backupFolder_(backupFolder) {
    static std::atomic<unsigned> next{0};
    name_ = fmt::format("{}{}-{}", kStagingPrefix, hv::ProcessTable::currentPid(), next++);
    // An ended process's of the same number goes; links are removed, never followed.
    if (hv::Status removed = backupFolder.remove(name_); !removed && !hv::files::isNotFound(removed.error()))
      HVLOG_ERROR("backup temporary not removed: {}", removed.error().description);
    hv::Result<hv::DirectoryBeneath> made = backupFolder.openDirectory(name_, true, 0700);
    if (!made) {
      HVLOG_ERROR("backup not done: no folder for its temporaries ({})", made.error().description);
      return;
    }
    folder_ = *made;
    path_ = heldPath(*folder_);
  }
  ~StagingFolder() {
    if (!folder_) return;
    // What it holds goes wherever it is by now; its name, when that is still this folder.
    if (hv::Result<std::vector<std::string>> names = folder_->list())
      for (const std::string& name : *names)
        if (hv::Status removed = folder_->remove(name); !removed && !hv::files::isNotFound(removed.error()))
          HVLOG_ERROR("backup temporary not removed: {}", removed.error().description);
    const hv::Result<hv::files::FileAttributes> named = backupFolder_.attributes(name_);
    const hv::Result<hv::files::FileAttributes> held = folder_->attributes();
    if (named && held && named->device == held->device && named->inode == held->inode)
      (void)backupFolder_.remove(name_);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  bool made() const { return folder_.has_value(); }
  const hv::DirectoryBeneath& folder() const { return *folder_; }
  // Reaches the held folder, with a trailing "/".
  const std::string& path() const { return path_; }

 private:
  hv::DirectoryBeneath backupFolder_;
  std::string name_;
  std::optional<hv::DirectoryBeneath> folder_;
  std::string path_;
};

// The archive written whole at `staged` takes the place of `target`; false (logged) when it
// cannot, and the old archive stays.
bool replaceWith(const std::string& staged, const std::string& target) {
  std::error_code ec;
  fs::rename(staged, target, ec);
  if (ec) HVLOG_ERROR("backup not written: {}", ec.message());
  return !ec;
}

// The archive of the working file at `relative`, written whole at `staged`, takes its place
// in the backup folder `folder` (reached at `root`); a copy in the hashed folder from when its
// name was another file's goes, so that a restore never meets two of them. The hashed folder
// is reached without following a link: one the application put under its name is refused.
void storeArchive(const std::string& staged, const hv::DirectoryBeneath& folder, const std::string& root,
                  const std::string& relative) {
  std::lock_guard<std::mutex> lock(archiveNamingLock());
  const std::optional<std::string> named = archivePathFor(root, relative);
  const hv::Result<hv::DirectoryBeneath> hashed = folder.openDirectory(kHashedArchivesFolder, !named);
  const std::string hashedName = hashedArchiveNameFor(relative);
  if (!named) {
    if (!hashed) return HVLOG_ERROR("backup not written: {}", hashed.error().description);
    (void)replaceWith(staged, heldPath(*hashed) + hashedName);  // logged
    return;
  }
  if (!replaceWith(staged, *named) || !hashed) return;  // logged; no hashed folder, no copy in it
  if (hv::Status removed = hashed->removeFile(hashedName); !removed && !hv::files::isNotFound(removed.error()))
    HVLOG_ERROR("backup kept twice: {}", removed.error().description);
}

// Whether `name` is what the archive library names its temporary of an archive:
// "<name>.zip.XXXXXX" (six letters or digits).
bool isArchiverTemporary(const std::string& name) {
  constexpr size_t kSuffix = 6;
  if (name.size() <= 5 + kSuffix || name.compare(name.size() - kSuffix - 5, 5, ".zip.") != 0) return false;
  return std::all_of(name.end() - kSuffix, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Temporaries a backup of an ended process left in the backup folder (a quit or a crash in
// the middle): its staging folders, and archiver temporaries of backups made before there
// were staging folders. Removed by descriptor: links in them are removed, never followed.
void removeStaleTemporaries(const hv::DirectoryBeneath& folder) {
  hv::Result<std::vector<std::string>> names = folder.list();
  if (!names) return;
  for (const std::string& name : *names) {
    const hv::Result<hv::files::FileAttributes> item = folder.attributes(name);
    if (!item) continue;
    if (name.starts_with(kStagingPrefix) && item->type == hv::files::FileType::Directory) {
      const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + kStagingPrefix.size()));  // up to its "-"
      if (pid == hv::ProcessTable::currentPid() || (pid > 0 && hv::ProcessTable::isRunning(pid))) continue;
    } else if (!isArchiverTemporary(name) || item->type != hv::files::FileType::Regular) {
      continue;
    }
    if (hv::Status removed = folder.remove(name); !removed && !hv::files::isNotFound(removed.error()))
      HVLOG_ERROR("backup temporary not removed: {}", removed.error().description);
  }
}

// Whether an archive that did not unpack left the restore short of what the backups hold: what
// it holds could not be read back whole (a damaged archive) or put in place (a full disk,
// something in the way, more than the restore may write). One whose entry does not open with
// the password, or that holds a name that leads out, restores nothing of its own and leaves the
// rest whole.
bool marked(const hv::Error& error, const char* key) { return error.userInfo && error.userInfo->get(key).boolValue(); }

bool leavesTheRestoreShort(const hv::Error& error) {
  if (error.domain != SSZipArchiveErrorDomain) return true;
  switch (error.code) {
    // An entry that opens, but not with this password: a damaged one that does not open
    // at all was not brought back.
    case kSSZipErrorOpenEntry: return !marked(error, SSZipWrongPasswordKey);
    // A name that leads out restores nothing; a file or link in the way of one that stays
    // inside is something in the way.
    case kSSZipErrorUnsafeEntry: return marked(error, SSZipBlockedPathKey);
    default: return true;
  }
}

bool isFolder(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}

enum class WalkEnd { Done, TooDeep, Stopped };

// Walks everything beneath `working` by descriptor without recursion, a folder's contents
// right after it; links are met, never followed. `visit` hears each entry (its path beneath
// `working`, whether it is a folder) and answers whether the walk goes on. Each level holds
// a descriptor open while the walk is beneath it.
WalkEnd walkBeneath(const hv::DirectoryBeneath& working,
                    const std::function<bool(const std::string& path, bool isDirectory)>& visit) {
  struct Level {
    hv::DirectoryBeneath folder;
    std::vector<std::string> names;
    size_t next = 0;
    size_t prefixLength = 0;  // of `prefix` while beneath this folder
  };
  auto listed = [](const hv::DirectoryBeneath& folder) {
    hv::Result<std::vector<std::string>> names = folder.list();
    return names ? std::move(*names) : std::vector<std::string>();
  };
  std::string prefix;
  std::vector<Level> levels;
  levels.push_back({working, listed(working)});
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.names.size()) {
      levels.pop_back();
      continue;
    }
    const std::string name = std::move(level.names[level.next++]);
    prefix.resize(level.prefixLength);
    hv::Result<hv::files::FileAttributes> attributes = level.folder.attributes(name);
    const bool isDirectory = attributes && attributes->type == hv::files::FileType::Directory;
    if (!visit(prefix + name, isDirectory)) return WalkEnd::Stopped;
    if (!isDirectory) continue;
    if (levels.size() > kManifestDepthLimit) return WalkEnd::TooDeep;
    hv::Result<hv::DirectoryBeneath> inner = level.folder.openDirectory(name);
    if (!inner) continue;
    prefix += name + "/";
    levels.push_back({*inner, listed(*inner), 0, prefix.size()});
  }
  return WalkEnd::Done;
}

// Whether the file at `path` beneath the working folder is a list or a list's temporary: a
// backup may hold them (the application backed up what a restore left), and another restore
// into the folder writes them while this one walks.
bool isManifestOrItsTemporary(const std::string& path) {
  return path == kManifestName || hv::files::isTemporaryFileNameOf(path, kManifestName);
}

// The manifest: every path beneath `working`, folders with a trailing "/", joined by "::"
// in the order of the walk (a folder's contents right after it), written as it goes; links
// are listed, never followed. nullopt (logged) when the folder is deeper or its names
// longer than the bounds. Temporaries of restores still running into the folder are left out:
// they are no file of the application's; nor is a list there, or a list's temporary.
std::optional<std::string> manifestOf(const hv::DirectoryBeneath& working,
                                      const HVUnpackRecord::Temporaries& ofRunningRestores) {
  std::string manifest;
  const WalkEnd end = walkBeneath(working, [&](const std::string& path, bool isDirectory) {
    if (!isDirectory && (isManifestOrItsTemporary(path) || ofRunningRestores.holds(working, path))) return true;
    if (manifest.size() + 2 + path.size() + (isDirectory ? 1 : 0) > kManifestByteLimit) return false;
    if (!manifest.empty()) manifest += "::";
    manifest += path;
    if (isDirectory) manifest += '/';
    return true;
  });
  if (end == WalkEnd::Stopped)
    HVLOG_ERROR("restore manifest refused: the working folder's names take more than {} bytes", kManifestByteLimit);
  if (end == WalkEnd::TooDeep)
    HVLOG_ERROR("restore manifest refused: the working folder holds more than {} levels", kManifestDepthLimit);
  if (end != WalkEnd::Done) return std::nullopt;
  return manifest;
}

// No list rather than a part of one; nor the last restore's list. A file only: a folder of
// the application's under that name is no list and stays with all it holds.
void removeManifest(const hv::DirectoryBeneath& working) {
  if (hv::Status removed = working.removeFile(kManifestName); !removed.ok() && !hv::files::isNotFound(removed.error()))
    HVLOG_ERROR("manifest not removed: {}", removed.error().description);
}

// Removes the list's temporary `name` when it is what a write of this program's can have left:
// a regular file of this user's. Told by the file opened there (a link is not followed), not
// by a look-up of the name, which a swap could answer for one file and the removal meet
// another; and removed only while the name still leads to it.
void removeManifestLeftover(const hv::DirectoryBeneath& working, const std::string& name) {
  const hv::Result<hv::OpenFile> opened = working.openFile(name, O_PATH | O_NOFOLLOW);
  const hv::Result<hv::files::FileAttributes> file =
      opened ? opened->attributes() : hv::Result<hv::files::FileAttributes>(opened.error());
  if (!file || file->type != hv::files::FileType::Regular || file->ownerId != hv::ProcessTable::currentUid()) return;
  const hv::Result<hv::files::FileAttributes> named = working.attributes(name);
  if (!named || named->device != file->device || named->inode != file->inode) return;
  if (hv::Status removed = working.removeFile(name); !removed.ok() && !hv::files::isNotFound(removed.error()))
    HVLOG_ERROR("manifest's leftover not removed: {}", removed.error().description);
}

// Before a restore changes anything: the last restore's list, which would read as this one's
// if the run ended half way, and the temporaries of lists whose writing a run's end cut
// short, which would read as the application's files. Anything else under such a name (a
// link, a pipe, another user's file) is not this program's and stays.
void removeManifestAndLeftovers(const hv::DirectoryBeneath& working) {
  removeManifest(working);
  std::vector<std::string> leftovers;
  (void)working.forEachName({}, [&](std::string_view name) {
    if (hv::files::isTemporaryFileNameOf(name, kManifestName)) leftovers.emplace_back(name);
    return true;
  });
  for (const std::string& name : leftovers) removeManifestLeftover(working, name);
}

// A data file's backup folder held open. It lies in the application's folder, where the
// application may put anything under ".backup" or the data file's name: reached from there
// without following a link, a link is refused (ELOOP) and nothing elsewhere is written or
// removed. `root` reaches the held folder, wherever its name leads by now.
struct BackupFolder {
  hv::DirectoryBeneath backups;  // ".backup"
  hv::DirectoryBeneath folder;
  std::string root;  // with its trailing "/"
};

// nullopt when there is none (with `create`, when it cannot be made: logged) or a link or
// anything but a folder stands in its way (logged).
std::optional<BackupFolder> openBackupFolder(const std::string& dataFile, bool create) {
  hv::Result<hv::DirectoryBeneath> application = HVApplicationFolder::open(create);
  hv::Result<hv::DirectoryBeneath> backups = application ? application->openDirectory(".backup", create)
                                                         : hv::Result<hv::DirectoryBeneath>(application.error());
  hv::Result<hv::DirectoryBeneath> folder =
      backups ? backups->openDirectory(dataFile, create) : hv::Result<hv::DirectoryBeneath>(backups.error());
  if (!folder) {
    if (create || !hv::files::isNotFound(folder.error()))
      HVLOG_ERROR("backup folder not used: {}", folder.error().description);
    return std::nullopt;
  }
  return BackupFolder{*backups, *folder, heldPath(*folder)};
}

// Removes the expired backup `backup` of `dataFile`, which must stay expired until it is gone:
// its info archive, whose date says so, goes last, and a removal that stops half way (a chain
// of folders deeper than a removal reaches, a failure) sets the folder's date, which each
// removal in it renewed, back to one that reads as expired. A later restore goes on with it.
void removeExpired(const BackupFolder& backup, const std::string& dataFile) {
  hv::Result<std::vector<std::string>> names = backup.folder.list();
  hv::Status removed = names ? hv::Status() : hv::Status(names.error());
  for (const std::string& name : names ? *names : std::vector<std::string>()) {
    if (name == kInfoArchiveName) continue;
    if (hv::Status gone = backup.folder.remove(name); !gone && !hv::files::isNotFound(gone.error()) && removed)
      removed = gone;
  }
  // By descriptor: links in it are removed, never followed.
  if (removed) removed = backup.backups.remove(dataFile);
  if (removed) return;
  HVLOG_ERROR("expired backup not removed: {}", removed.error().description);
  if (hv::Status dated = backup.folder.setModificationDate(hv::Clock::shared().now() - kExpiredFolderAge); !dated)
    HVLOG_ERROR("expired backup's date not kept: {}", dated.error().description);
}

void generateBackupZipFile(const std::string& password, const std::string& rootPath, const StagingFolder& staging) {
  const std::string info = staging.path() + kInfoName;
  if (hv::Status written = hv::files::writeFile(info, fmt::format("{}", hv::Clock::shared().now())); !written.ok()) {
    HVLOG_ERROR("backup info not written: {}", written.error().description);
    return;
  }
  const std::string staged = staging.path() + kInfoArchiveName;
  if (SSZipArchive::createZipFileAtPath(staged, {info}, password))
    (void)replaceWith(staged, rootPath + kInfoArchiveName);  // logged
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
  if (getBackupRootPath(dataFile).empty()) {
    HVLOG_ERROR("backup refused: the data file is no plain name");
    return;
  }
  if (holdsNul(workingPath) || holdsNul(basePath) || holdsNul(source)) {
    HVLOG_ERROR("backup refused: a path holds a NUL");
    return;
  }
  // Compared part by part: "W/./sub/f.txt" names the same file as "W/sub/f.txt".
  const std::optional<std::string> relative = relativeName(workingPath, basePath);
  if (!relative) {
    HVLOG_ERROR("backup refused: the working file lies outside its folder");
    return;
  }
  if (!readsTheFileItNames(source, workingPath)) return;  // logged
  const std::optional<BackupFolder> backup = openBackupFolder(dataFile, true);
  if (!backup) return;  // logged
  const std::string& root = backup->root;
  removeStaleTemporaries(backup->folder);
  StagingFolder staging(backup->folder);
  if (!staging.made()) return;
  const fs::path relativePath(*relative);
  const std::string subfolder = relativePath.parent_path().string();
  const std::string fileName = relativePath.filename().string();
  const std::string staged = staging.path() + kStagedArchiveName;
  bool written = false;
  if (subfolder.empty()) {
    // Named by the working path: the source may be a path to the file already opened.
    SSZipArchive archive(staged);
    if (archive.open()) {
      const bool added = archive.writeFileAtPath(source, fileName, password);
      written = archive.close() && added;
    }
  } else {
    // The subfolder's copy is made in the staging folder, never in the backup folder: only
    // the archive comes out of it. Its folders are made and held, the copy made new beneath
    // them: a link put in the way is refused.
    const hv::Result<hv::DirectoryBeneath> files = staging.folder().openDirectory(kStagedFilesName, true, 0700);
    const hv::Result<hv::DirectoryBeneath> copyFolder =
        files ? files->openDirectory(subfolder, true, 0700) : hv::Result<hv::DirectoryBeneath>(files.error());
    const hv::Result<hv::OpenFile> copy =
        copyFolder ? copyFolder->openFile(fileName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                   : hv::Result<hv::OpenFile>(copyFolder.error());
    std::error_code ec;
    written = copy && fs::copy_file(source, copy->path(), fs::copy_options::overwrite_existing, ec) && !ec;
    written = written && SSZipArchive::createZipFileAtPathWithContentsOfDirectory(
                             staged, heldPath(*files) + relativePath.begin()->string(), true);
  }
  if (written) storeArchive(staged, backup->folder, root, *relative);
  if (!written) HVLOG_ERROR("backup not written: the archive could not be made");
  generateBackupZipFile(password, root, staging);
}

void removeUnpackLeftovers() { HVUnpackRecord::removeLeftoversOfEndedRuns(); }

bool isBackupExpired(const std::string& password, const std::string& rootPath) {
  hv::Result<hv::DirectoryBeneath> root = hv::DirectoryBeneath::open(rootPath);
  return root && isBackupExpired(password, *root);
}

// The info file is unpacked, read and removed through the folder held open: the application
// may put anything under its name, a folder whose parts turn into links while it is removed.
bool isBackupExpired(const std::string& password, const hv::DirectoryBeneath& root) {
  const double now = hv::Clock::shared().now();
  hv::Result<hv::files::FileAttributes> folder = root.attributes();
  if (!folder) return false;
  if (std::trunc((now - folder->modificationDate) / kDay) > 7) return true;
  if (!root.attributes(kInfoArchiveName)) return false;
  (void)SSZipArchive::unzipFileAtPath(heldPath(root) + kInfoArchiveName, root, true, password, nullptr);
  hv::Result<hv::files::FileAttributes> info = root.attributes(kInfoName);
  const bool infoRead = bool(info);
  const double infoDate = infoRead ? info->modificationDate : 0.0;
  if (hv::Status removed = root.remove(kInfoName); !removed && !hv::files::isNotFound(removed.error()))
    HVLOG_ERROR("backup info not removed: {}", removed.error().description);
  return infoRead && static_cast<float>((now - infoDate) / kDay) > 8.0f;
}

namespace {

// Holds a folder, by its identity, for one restore of this process at a time.
class FolderTurn {
 public:
  explicit FolderTurn(const hv::DirectoryBeneath& folder) {
    const hv::Result<hv::files::FileAttributes> attributes = folder.attributes();
    if (attributes) identity_ = {attributes->device, attributes->inode};
    std::unique_lock<std::mutex> lock(mutex());
    changed().wait(lock, [&] { return !held().contains(identity_); });
    held().insert(identity_);
  }
  ~FolderTurn() {
    {
      const std::lock_guard<std::mutex> lock(mutex());
      held().erase(identity_);
    }
    changed().notify_all();
  }
  FolderTurn(const FolderTurn&) = delete;
  FolderTurn& operator=(const FolderTurn&) = delete;

 private:
  using Identity = std::pair<unsigned long long, unsigned long long>;  // device, inode
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& changed() {
    static std::condition_variable c;
    return c;
  }
  static std::set<Identity>& held() {
    static std::set<Identity> folders;
    return folders;
  }
  Identity identity_{0, 0};  // a folder whose identity cannot be read shares one turn
};

}  // namespace

void restoreDataFiles(const std::string& dataFile, const std::string& workingPath) {
  if (holdsNul(dataFile) || holdsNul(workingPath)) {
    HVLOG_ERROR("restore refused: a name or path holds a NUL");
    return;
  }
  const std::string expanded = hv::Paths::expandTilde(workingPath);
  if (hv::Result<bool> asItReads = hv::files::walksAsItReads(expanded); asItReads.ok() && !*asItReads) {
    HVLOG_ERROR("restore refused: the working folder's path leads through a link elsewhere than it reads");
    return;
  }
  hv::Result<hv::DirectoryBeneath> working = hv::DirectoryBeneath::open(expanded, true);
  if (!working) {
    HVLOG_ERROR("restore not done: {}", working.error().description);
    return;
  }
  restoreInto(dataFile, passwordFor(dataFile), *working);
}

void restoreInto(const std::string& dataFile, const std::string& password, const hv::DirectoryBeneath& working,
                 uint64_t maxUnzippedBytes) {
  // One restore at a time into a folder in this process (the page's and the channel's): a list
  // made while another restore is between recording a temporary's name and making it would
  // name it. Restores into other folders go on meanwhile.
  const FolderTurn turn(working);
  removeUnpackLeftovers();
  removeManifestAndLeftovers(working);
  const std::optional<BackupFolder> backup =
      getBackupRootPath(dataFile).empty() ? std::nullopt : openBackupFolder(dataFile, false);
  const bool expired = backup && isBackupExpired(password, backup->folder);
  std::string manifest;
  if (!backup || expired) {
    if (expired) removeExpired(*backup, dataFile);
    manifest = expired ? kExpiredManifest : kNoBackupManifest;
  } else {
    const std::string& root = backup->root;
    std::error_code ec;
    // Entries that cannot be read (a link loop, a link to nothing) count as files: the walk
    // goes on past them.
    // After the expiry check, which reads the folder's date.
    removeStaleTemporaries(backup->folder);
    std::vector<std::string> archives;
    size_t names = 0, archivePathBytes = 0;
    // A restore that does not bring back all the backups hold leaves no list: the application
    // takes one as the sign that its files are back.
    bool whole = true;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (++names > kRestoreNamesLimit) {
        HVLOG_ERROR("restore refused: the backup folder holds more than {} names", kRestoreNamesLimit);
        archives.clear();
        whole = false;
        break;
      }
      // Archives still being written, by this process or another one, are not backups yet.
      if (it.depth() == 0 && it->path().filename().string().starts_with(kStagingPrefix) && isFolder(*it)) {
        it.disable_recursion_pending();
        continue;
      }
      // Each level holds a descriptor: archives lie at the top and in the hashed folder, and
      // no deeper chain of the application's is walked.
      if (static_cast<size_t>(it.depth()) >= kManifestDepthLimit) it.disable_recursion_pending();
      if (!isFolder(*it) && it->path().extension() == ".zip" && it->path().filename() != kInfoArchiveName) {
        if (namesAnotherFile(it->path(), it.depth())) {
          HVLOG_ERROR("restore not whole: {} (it holds another file than the one it is named for)",
                      it->path().string());
          whole = false;
          continue;
        }
        archivePathBytes += archives.emplace_back(it->path().string()).size();
      }
      if (archivePathBytes > kManifestByteLimit) {
        HVLOG_ERROR("restore refused: the backup folder's archive paths take more than {} bytes", kManifestByteLimit);
        archives.clear();
        whole = false;
        break;
      }
    }
    if (ec) {
      HVLOG_ERROR("restore not whole: the backup folder could not be walked ({})", ec.message());
      whole = false;
    }
    {
      // This run's record goes before the list is made: a file it restored keeps the identity
      // of the temporary it was written as, and is the application's file now.
      HVUnpackRecord record(working);
      for (const std::string& archive : archives) {
        hv::Error error;
        // Each backup holds one file: an archive that unpacks none brought nothing back.
        size_t filesMade = 0;
        const SSZipTemporaryNotice recordIt = record.notice();
        const SSZipTemporaryNotice notice = [&](const std::string& relativePath, const hv::OpenFile* file) {
          filesMade += file == nullptr;
          recordIt(relativePath, file);
        };
        // Names as the backup stored them: "a\\b.txt" or "__MACOSX/x.txt" are working files too.
        if (SSZipArchive::unzipFileAtPath(archive, working, true, password, &error, maxUnzippedBytes,
                                          notice,  // a wrong password restores nothing
                                          SSZipEntryNames::AsStored)) {
          if (filesMade > 0) continue;
          HVLOG_ERROR("restore not whole: {} (the archive holds no file)", archive);
        } else if (!leavesTheRestoreShort(error)) {
          continue;
        } else {
          // The others still come back: as much of the work as there is room for.
          HVLOG_ERROR("restore not whole: {} ({})", archive, error.description);
        }
        whole = false;
      }
    }
    // No list, not even one a backup held (the application backed up what a restore left).
    if (!whole) return removeManifest(working);
    std::optional<std::string> listed = manifestOf(working, HVUnpackRecord::temporariesOfRunningRuns());
    if (!listed) return removeManifest(working);  // logged
    manifest = std::move(*listed);
  }
  if (hv::Status written = working.writeFile(kManifestName, manifest); !written.ok()) {
    HVLOG_ERROR("manifest not written: {}", written.error().description);
    removeManifest(working);  // a full disk: the last restore's list would read as this one's
  }
}

}  // namespace HVApplicationBackups
