// Finishing a payload: a direct transfer gets its mode and date and replaces the old
// file; an archive is unpacked beside the destination, moved into it once whole, and the
// folder is fixed up (modes, delete markers, dates of freshly written files).
#include <sys/stat.h>

#include <cstdio>
#include <exception>

#include "core/MLog.h"
#include "core/SSZipArchive.h"
#include "hv/date_format.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "services/HVDataFileService.h"

namespace {

// Seconds only, with no fraction and no zone, so a date converted through it loses its fraction of
// a second. The time zone comes from the caller.
constexpr const char* kWallClockPattern = "yyyy-MM-dd H:mm:ss";

// Keeps a lone "/", and turns "/a/b//" into "/a/b".
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "a.txt.delete" and "b.delete" are markers. ".delete" (a dot at position 0) and "a.delete.txt"
// are not.
bool isDeleteMarker(const std::string& path) {
  std::string name = hv::files::nameOf(path);
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "delete";
}

// Folders 0755; files 0644, or 0755 when they were executable.
mode_t openMode(const struct stat& st) {
  // Any execute bit (user, group or other) gives 0755. For example, 0700 becomes 0755, and 0600
  // becomes 0644. Special bits such as setuid are dropped.
  if (S_ISDIR(st.st_mode)) return 0755;
  return (st.st_mode & 0111) ? 0755 : 0644;
}

// Moves what the archive gave into the destination, file by file, over older files.
bool mergeInto(const std::string& from, const std::string& to) {
  // Stops at the first failure, and items moved before that stay moved.
  hv::Result<std::vector<std::string>> names = hv::files::listDirectory(from);
  if (!names) return false;
  for (const std::string& name : *names) {
    std::string source = hv::Paths::join(from, name);
    std::string target = hv::Paths::join(to, name);
    struct stat sourceStat {
    }, targetStat{};
    // lstat makes a link from the archive move as a link and is never followed.
    if (::lstat(source.c_str(), &sourceStat) != 0) return false;
    bool targetExists = ::lstat(target.c_str(), &targetStat) == 0;
    if (S_ISDIR(sourceStat.st_mode)) {
      // A file or link standing where the archive has a folder is removed, and then the folder's
      // contents are merged in.
      if (targetExists && !S_ISDIR(targetStat.st_mode) && !hv::files::remove(target)) return false;
      if (!hv::files::createDirectory(target, 0755, false) || !mergeInto(source, target)) return false;
    } else {
      // A folder is never replaced by a file.
      if (targetExists && S_ISDIR(targetStat.st_mode)) {
        HVLOG_ERROR("An archive file would replace the folder {}", target);
        return false;
      }
      // rename replaces an existing file in one step. It works here because the staging folder is
      // made in the destination's parent, on the same file system.
      if (std::rename(source.c_str(), target.c_str()) != 0) return false;
    }
  }
  return true;
}

}  // namespace

std::string HVDataFileService::prepareFilePath() const {
  const DataFileSyncState& state = state_;
  // A direct transfer without a reference gives an empty name, which leaves just the folder path
  // plus "/".
  std::string name = state.directTransfer ? state.downloadRef.value_or("") : state.zipFileName;
  return withoutTrailingSlash(state.destinationPath) + "/" + name;
}

void HVDataFileService::stampDirectTransfer() {
  DataFileSyncState& state = state_;
  std::string downloaded = payloadWritePath();
  std::string target = prepareFilePath();
  try {
    // Mode and date failures are only logged. Only a failed rename fails the sync.
    hv::Status mode = hv::files::setMode(downloaded, 0644);
    hv::Status date =
        state.lastWriteTime ? hv::files::setModificationDate(downloaded, *state.lastWriteTime) : hv::Status();
    if (!mode || !date) {
      HVLOG_ERROR("Attribute Error:{}, LastModified Error: {}", mode ? "none" : mode.error().description,
                  date ? "none" : date.error().description);
    }
    // Renaming over the target replaces the old file with the new one in one step.
    if (std::rename(downloaded.c_str(), target.c_str()) != 0)
      throw std::runtime_error(hv::files::posixError(errno, "rename", target).description);
  } catch (const std::exception& e) {
    HVLOG_ERROR("error in seting Attribute or Date for downloaded file : {}", e.what());
    discard(downloaded);
    // Set directly, so extractAndGenerateNextRequest stops before asking for another pass.
    state.failed = true;
  }
}

void HVDataFileService::extractFiles() {
  DataFileSyncState& state = state_;
  std::string archive = prepareFilePath();
  HVLOG_INFO("file Path URL: {}", archive);
  std::string destination = withoutTrailingSlash(state.destinationPath);
  HVLOG_INFO("destination Path URL: {}", destination);

  hv::Result<hv::files::FileAttributes> attributes = hv::files::attributes(archive);
  bool unpacked = true;
  // An empty payload counts as unpacked and fetches nothing new. A payload whose attributes cannot
  // be read is still tried.
  if (attributes && attributes->size == 0) {
    HVLOG_INFO("The payload is empty: nothing to unpack");
  } else {
    unpacked = unpackIntoDestination(archive);
  }
  state.succeeded = unpacked;
  // A payload that does not unpack leaves the folder as it was and fails the sync.
  if (!unpacked) state.failed = true;

  // The fix-ups also run after a failed unpack, on whatever the folder holds.
  processFilesInDirectory();
  HVLOG_INFO("remove File Path Path URL: {}", archive);
  // The archive is removed whatever the outcome.
  discard(archive);
}

// Unpacks into a private folder beside the destination, so that an archive that fails
// half-way changes nothing; then moves the items in.
bool HVDataFileService::unpackIntoDestination(const std::string& archive) {
  std::string destination = withoutTrailingSlash(state_.destinationPath);
  // The hidden staging folder sits in the destination's parent, so the later moves are renames on
  // the same file system.
  hv::Result<std::string> staging = hv::files::createTemporaryDirectory(
      "." + hv::files::nameOf(destination) + ".unpack-", hv::files::parentOf(destination));
  if (!staging) {
    HVLOG_ERROR("Cannot make the unpacking folder: {}", staging.error().description);
    return false;
  }
  hv::Error error;
  bool unzipped =
      SSZipArchive::unzipFileAtPath(archive, *staging, true, true, std::nullopt, &error, nullptr, nullptr, nullptr);
  bool merged = false;
  if (!unzipped) {
    HVLOG_ERROR("The data-file archive did not unpack: {}", error.description);
  } else {
    merged = mergeInto(*staging, destination);
    if (!merged) HVLOG_ERROR("The unpacked data files could not be moved into {}", destination);
  }
  // The staging folder is removed on both outcomes.
  discard(*staging);
  return unzipped && merged;
}

void HVDataFileService::processFilesInDirectory() {
  std::string root = withoutTrailingSlash(state_.destinationPath);
  // A stack of folders to visit, which gives a depth-first walk with no recursion.
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    std::string folder = folders.back();
    folders.pop_back();
    hv::Result<std::vector<std::string>> names = hv::files::listDirectory(folder);
    // A folder that cannot be listed is skipped, and the rest of the walk goes on.
    if (!names) continue;
    for (const std::string& name : *names) {
      std::string path = hv::Paths::join(folder, name);
      struct stat st {};
      // Items that went away meanwhile (delete markers) and links are left alone.
      if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      // A mode that cannot be changed does not stop the walk.
      if ((st.st_mode & 07777) != openMode(st)) (void)hv::files::setMode(path, openMode(st));
      if (S_ISDIR(st.st_mode)) {
        // Pushed after its mode has been fixed, so it can be listed when its turn comes.
        folders.push_back(path);
      } else if (isDeleteMarker(path)) {
        processDeleteFile(path);
      } else {
        // st was read before the mode change above, so a change made by this walk does not count.
        // Only files changed after the request time get their date converted.
        double changed = static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9;
        if (state_.requestTime < changed) processRegularFile(path);
      }
    }
  }
}

void HVDataFileService::processDeleteFile(const std::string& markerPath) {
  std::string root = withoutTrailingSlash(state_.destinationPath);
  // Requires the marker to lie under the root. For example, "<root>/sub/a.txt.delete" gives
  // "sub/a.txt".
  std::string relative = markerPath.substr(root.size() + 1);
  // Removes every ".delete" in the name, not just the last one. For example, "x.delete.y.delete"
  // gives "x.y".
  for (size_t at; (at = relative.find(".delete")) != std::string::npos;) relative.erase(at, 7);
  // When confinedPath gives an error, nothing is removed for this marker except the marker itself.
  hv::Result<std::string> named = hv::files::confinedPath(root, relative);
  if (!named) {
    HVLOG_ERROR("Error: {} file {}", named.error().description, relative);
  } else if (hv::Status removed = hv::files::remove(*named); !removed) {
    HVLOG_ERROR("Error: {} file {}", removed.error().description, *named);
  }
  // The marker is removed even if its target could not be removed, so it is not processed again.
  if (hv::Status removed = hv::files::remove(markerPath); !removed)
    HVLOG_ERROR("Error: {}", removed.error().description);
}

// Archive dates are local wall-clock times: the same wall-clock time is made UTC.
void HVDataFileService::processRegularFile(const std::string& path) {
  // A file whose attributes or date cannot be read is left as it is. A date that cannot be set
  // fails the sync, and the file is removed.
  DataFileSyncState& state = state_;
  hv::Result<hv::files::FileAttributes> attributes = hv::files::attributes(path);
  if (!attributes) return;
  // Reads the date as local wall-clock time and stores the same clock reading as UTC. For example,
  // at UTC+2 a file stamped 10:00 UTC shows 12:00 local and becomes 12:00 UTC.
  std::optional<double> converted = convertDate(attributes->modificationDate, true, false);
  if (!converted) return;
  if (hv::files::setModificationDate(path, *converted)) return;
  state.markFailed();
  if (!hv::files::remove(path)) HVLOG_ERROR("Unable to delete file at path: {}", path);
}

std::optional<double> HVDataFileService::convertDate(double date, bool fromLocal, bool toLocal) {
  // Formats in one zone and parses the same text in the other. With both zones the same, the
  // result is the date truncated to whole seconds: 100.7 gives 100.
  std::string text = hv::formatDate(kWallClockPattern, date, fromLocal ? hv::TimeZone::Local : hv::TimeZone::UTC);
  std::optional<hv::Date> read =
      hv::parseDate(kWallClockPattern, text, toLocal ? hv::TimeZone::Local : hv::TimeZone::UTC);
  // A text that does not parse, such as a local time that does not exist, gives nullopt, and the
  // caller then leaves the file's date alone.
  if (!read) return std::nullopt;
  return read->secondsSince1970;
}
