// Unpacking archives into a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "core/MLog.h"
#include "core/SSZipArchive.h"
#include "core/SSZipArchiveData.h"
#include "core/SSZipArchiveInflate.h"
#include "core/SSZipArchiveSupport.h"
#include "hv/directory_beneath.h"
#include "hv/files.h"
#include "hv/process_table.h"

namespace {

using ssz::detail::isValidUTF8;

constexpr size_t kChunkSize = 4096;
// File contents go through in large pieces: each read of an entry walks the library's
// layers (window, inflate, check sum) once, whatever its size.
constexpr size_t kFileChunkSize = 256 * 1024;
// Longest link target we create.
constexpr size_t kMaxLinkTarget = 4096;
constexpr uint32_t kFileTypeMask = 0170000;
constexpr uint32_t kSymlinkType = 0120000;

const char* const kWriteFailedText = "Failed to write file (check your free space)";

// `mark`: a key of SSZipArchive.h the error's userInfo holds as true, for callers that tell
// its cases apart.
hv::Error zipError(long code, std::string text, const char* mark = nullptr) {
  hv::Error error{SSZipArchiveErrorDomain, code, std::move(text)};
  if (mark) error.userInfo = std::make_shared<const hv::Dictionary>(hv::Dictionary{{mark, hv::Value(true)}});
  return error;
}

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using EntryFile = std::unique_ptr<zip_file_t, EntryCloser>;
// Writes all of `bytes`, through short writes and interruptions.
bool writeAll(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The entry name as text: code page 437 for MS-DOS archives without the UTF-8 flag, else
// UTF-8; a name that is neither comes out as the hex text of its bytes, unless the archive
// is the program's own (`asStored`: file names here are bytes, and a backup brings its file
// back under the same name).
std::string filenameString(const char* raw, const char* strict, uint8_t host, bool asStored) {
  if (host == ZIP_OPSYS_DOS && strict != nullptr && isValidUTF8(strict)) return strict;
  if (asStored || isValidUTF8(raw)) return raw;
  return ssz::hexString(hv::Data(raw, raw + std::strlen(raw)));
}

// The name's components without empty and "." ones; nullopt for absolute names and
// names with "..", which could lead out of the destination.
std::optional<std::vector<std::string>> safeComponents(const std::string& name) {
  if (name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// Whether a link in a folder `depth` levels below the destination stays inside it: a
// relative target whose ".." steps all come first and climb no higher than the
// destination. (A ".." after a name could climb out through a link of that name.)
bool linkTargetStaysInside(std::string_view target, size_t depth) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
  size_t climbs = 0;
  bool seenName = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (seenName || ++climbs > depth) return false;
    } else if (!part.empty() && part != ".") {
      seenName = true;
    }
    start = end + 1;
  }
  return true;
}

// A file being written beside its place: removed again unless it was renamed into it. As a
// file only: a folder the application swapped in under its name stays with all it holds.
struct TemporaryFile {
  const hv::DirectoryBeneath& folder;
  const std::string& name;
  const hv::OpenFile& file;
  bool renamed = false;
  ~TemporaryFile() {
    if (renamed) return;
    file.close();
    if (hv::Status removed = folder.removeFile(name); !removed)
      HVLOG_ERROR("[SSZipArchive] Could not remove {}: {}", name, removed.error().description);
  }
};

// Relative paths joined, either of them empty.
std::string joinRelative(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return name.empty() ? folder : folder + "/" + name;
}

bool hasZipExtension(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ext = path.substr(path.size() - 4);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".zip";
}

// One unzip run.
class Unzipper {
 public:
  Unzipper(const std::string& path, const std::string& destination, bool preserveAttributes, bool overwrite,
           int nestedZipLevel, const std::optional<std::string>& password, SSZipArchiveDelegate* delegate,
           const SSZipUnzipProgressHandler& progressHandler, uint64_t maxUnzippedBytes,
           const hv::DirectoryBeneath* root = nullptr, std::string base = {}, std::string openPath = {})
      : path_(path),
        destination_(destination),
        preserveAttributes_(preserveAttributes),
        overwrite_(overwrite),
        nestedZipLevel_(nestedZipLevel),
        password_(password && !password->empty() ? password->c_str() : nullptr),
        passwordValue_(password),
        delegate_(delegate),
        progressHandler_(progressHandler),
        maxUnzippedBytes_(maxUnzippedBytes),
        base_(std::move(base)),
        openPath_(openPath.empty() ? path : std::move(openPath)) {
    if (root) root_ = *root;
  }

  bool run();
  void setTemporaryNotice(const SSZipTemporaryNotice& notice) { temporaryMade_ = notice; }
  void setEntryNames(SSZipEntryNames names) { names_ = names; }
  const std::optional<hv::Error>& error() const { return error_; }
  // Whether the run stopped because the archive was refused (too large, an unsafe entry).
  bool refused() const {
    return error_ && error_->domain == SSZipArchiveErrorDomain &&
           (error_->code == kSSZipErrorTooLarge || error_->code == kSSZipErrorUnsafeEntry);
  }
  // Removes what this run created, newest first: files and links, then the folders it
  // made when they are empty again. What was there before stays. Everything beneath the
  // destination is reached by descriptor, as it was written.
  void removeWritten();
  // Bytes written by this run, nested archives included.
  uint64_t unzippedBytes() const { return unzipped_; }

 private:
  enum class Step { Next, Stop };

  Step unzipEntry(zip_t* za, zip_uint64_t index, long total);
  // Opens the entry for reading; false (with the run's error set) when it cannot be.
  bool openEntry(zip_t* za, zip_uint64_t index, EntryFile& entry);
  // Entries are written in `folder` under `leaf`; `relative` is their path beneath root_,
  // `fullPath` names them in notices and messages.
  Step writeFile(zip_t* za, zip_uint64_t index, EntryFile& entry, const hv::DirectoryBeneath& folder,
                 const std::string& leaf, const std::string& relative, const std::string& fullPath,
                 const std::string& name, const zip_stat_t& st, const SSZipFileInfo& info);
  // A new file beside the entry's place `leaf` (`relative` beneath the destination), under a
  // name of its own (`name`); the notice hears each name before a file is made under it, and
  // the file once made.
  hv::Result<hv::OpenFile> createTemporary(const hv::DirectoryBeneath& folder, const std::string& leaf,
                                           const std::string& relative, std::string& name);
  Step writeLink(zip_file_t* entry, const hv::DirectoryBeneath& folder, const std::string& leaf,
                 const std::string& relative, const std::string& fullPath, const std::string& name, size_t depth,
                 const zip_stat_t& st);
  // Reads the next chunk of an entry; -1 (with the run's error set) on failure.
  zip_int64_t readChunk(zip_file_t* entry, uint8_t* buffer, size_t size, const zip_stat_t& st, const std::string& name);
  // Counts a chunk of the current entry; false (with the run's error set) when it goes
  // beyond the entry's stated size or the run's limit.
  bool takeChunk(uint64_t bytes, const zip_stat_t& st);
  // Counts bytes about to be written; false (with the run's error set) beyond the limit.
  bool takeFromBudget(uint64_t bytes);
  // Creates the destination by its path, noting each folder it had to make, and opens it.
  hv::Status openDestination();
  // The folder at `relative` beneath the destination, made when missing (each folder made
  // is noted); a link on the way makes the entry unsafe.
  std::optional<hv::DirectoryBeneath> folderBeneath(const std::string& relative, const std::string& name);
  void noteWritten(const std::string& relative, bool isDirectory) { written_.push_back({relative, isDirectory}); }
  Step unzipNested(const hv::DirectoryBeneath& folder, const std::string& leaf, const std::string& relative,
                   const std::string& fullPath);
  Step fail(hv::Error error) {
    HVLOG_ERROR("[SSZipArchive] {}", error.description);
    error_ = std::move(error);
    success_ = false;
    return Step::Stop;
  }

  const std::string& path_;
  const std::string& destination_;
  const bool preserveAttributes_;
  const bool overwrite_;
  const int nestedZipLevel_;
  const char* const password_;
  const std::optional<std::string>& passwordValue_;
  SSZipArchiveDelegate* const delegate_;
  const SSZipUnzipProgressHandler& progressHandler_;
  const uint64_t maxUnzippedBytes_;

  bool success_ = true;
  uint64_t unzipped_ = 0;
  bool stoppedByDelegate_ = false;
  std::optional<hv::Error> error_;
  unsigned long long archiveSize_ = 0;
  unsigned long long progress_ = 0;
  SSZipGlobalInfo globalInfo_;
  std::vector<std::pair<std::string, std::time_t>> directoryDates_;  // relative paths
  uint64_t read_ = 0;                                                // bytes of the current entry read so far
  struct Written {
    std::string path;
    bool isDirectory;
  };
  std::vector<Written> written_;                   // beneath root_, in the order they were made
  std::vector<std::string> madeForRoot_;           // the destination's own folders this run made
  std::vector<uint8_t> fileChunk_;                 // one buffer for every file of the run
  std::optional<hv::DirectoryBeneath> root_;       // the destination, held open
  const std::string base_;                         // this run's folder beneath root_ (a nested archive's)
  const std::string openPath_;                     // what the archive is opened by
  std::optional<hv::DirectoryBeneath> parentDir_;  // the folder the last file went into
  std::string madeParent_;                         // its path beneath root_
  std::unique_ptr<ssz::detail::EntryInflater> inflater_;
  SSZipTemporaryNotice temporaryMade_;
  SSZipEntryNames names_ = SSZipEntryNames::Translated;
};

hv::Status Unzipper::openDestination() {
  if (root_) return hv::Status();
  std::vector<std::string> missing;
  for (std::string folder = destination_; !folder.empty() && !hv::files::existsNoFollow(folder);) {
    missing.push_back(folder);
    const size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    folder.resize(slash);
  }
  hv::Status made = hv::files::createDirectory(destination_, 0755, true);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (hv::files::existsNoFollow(*it)) madeForRoot_.push_back(*it);
  if (!made) return made;
  hv::Result<hv::DirectoryBeneath> opened = hv::DirectoryBeneath::open(destination_);
  if (!opened) return opened.error();
  root_ = *opened;
  return hv::Status();
}

std::optional<hv::DirectoryBeneath> Unzipper::folderBeneath(const std::string& relative, const std::string& name) {
  hv::Result<hv::DirectoryBeneath> folder =
      root_->openDirectory(relative, true, 0755, [this](const std::string& made) { noteWritten(made, true); });
  if (folder) return *folder;
  if (hv::files::hasErrno(folder.error(), ELOOP) || hv::files::hasErrno(folder.error(), ENOTDIR))
    fail(zipError(kSSZipErrorUnsafeEntry, "unsafe path for file in zip file: " + name, SSZipBlockedPathKey));
  else
    fail(folder.error());
  return std::nullopt;
}

void Unzipper::removeWritten() {
  for (auto it = written_.rbegin(); root_ && it != written_.rend(); ++it) {
    const size_t slash = it->path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : it->path.substr(0, slash);
    const std::string leaf = it->path.substr(slash == std::string::npos ? 0 : slash + 1);
    hv::Result<hv::DirectoryBeneath> parent = root_->openDirectory(folder);
    const int failed = !parent ? -1 : ::unlinkat(parent->fd(), leaf.c_str(), it->isDirectory ? AT_REMOVEDIR : 0);
    if (failed != 0 && (parent ? errno != ENOENT && errno != ENOTEMPTY : !hv::files::isNotFound(parent.error())))
      HVLOG_ERROR("[SSZipArchive] Could not remove {}: {}", it->path,
                  parent ? std::strerror(errno) : parent.error().description);
  }
  written_.clear();
  for (auto it = madeForRoot_.rbegin(); it != madeForRoot_.rend(); ++it)
    if (::rmdir(it->c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY)
      HVLOG_ERROR("[SSZipArchive] Could not remove {}: {}", *it, std::strerror(errno));
  madeForRoot_.clear();
}

bool Unzipper::run() {
  int openError = 0;
  std::unique_ptr<zip_t, ArchiveCloser> za(zip_open(openPath_.c_str(), ZIP_RDONLY, &openError));
  if (!za) {
    fail(zipError(kSSZipErrorOpenArchive, "failed to open zip file"));
    return false;
  }
  if (auto attrs = hv::files::attributes(openPath_, true)) archiveSize_ = attrs->size;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  int commentLength = 0;
  zip_get_archive_comment(za.get(), &commentLength, ZIP_FL_ENC_RAW);
  globalInfo_.numberEntry = count > 0 ? static_cast<uint64_t>(count) : 0;
  globalInfo_.sizeComment = static_cast<uint16_t>(commentLength);

  if (delegate_) {
    delegate_->zipArchiveWillUnzipArchiveAtPath(path_, globalInfo_);
    delegate_->zipArchiveProgressEvent(0, archiveSize_);
  }

  if (count > 0) {
    if (auto made = openDestination(); !made) {
      fail(made.error());
    } else {
      // Several entries: later ones are inflated on other cores while this one is written.
      if (count > 1) inflater_ = std::make_unique<ssz::detail::EntryInflater>(ssz::detail::helperThreadCount());
      for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        if (inflater_) inflater_->readAhead(za.get(), index, static_cast<zip_uint64_t>(count));
        if (unzipEntry(za.get(), index, static_cast<long>(count)) == Step::Stop) break;
      }
      inflater_.reset();
    }
  }
  za.reset();
  // A refused archive leaves nothing of itself behind (a bomb would otherwise leave all it
  // could write before the bound).
  if (refused()) removeWritten();

  // Folder dates last: writing into a folder changes its date.
  if (preserveAttributes_ && success_) {
    for (const auto& [relative, date] : directoryDates_) {
      hv::Result<hv::DirectoryBeneath> folder = root_->openDirectory(relative);
      const hv::Status set =
          folder ? folder->setModificationDate(static_cast<double>(date)) : hv::Status(folder.error());
      if (!set) {
        HVLOG_ERROR("[SSZipArchive] Set attributes failed for directory: {}.", joinRelative(destination_, relative));
        HVLOG_ERROR("[SSZipArchive] Error setting directory file modification date attribute: {}",
                    set.error().description);
      }
    }
  }
  if (delegate_) {
    if (success_) delegate_->zipArchiveDidUnzipArchiveAtPath(path_, globalInfo_, destination_);
    if (!stoppedByDelegate_) delegate_->zipArchiveProgressEvent(archiveSize_, archiveSize_);
  }
  return success_;
}

Unzipper::Step Unzipper::unzipEntry(zip_t* za, zip_uint64_t index, long total) {
  zip_stat_t st;
  zip_uint8_t host = 0;
  zip_uint32_t attributes = 0;
  const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
  const char* strict = zip_get_name(za, index, ZIP_FL_ENC_STRICT);
  if (zip_stat_index(za, index, 0, &st) != 0 || raw == nullptr ||
      zip_file_get_external_attributes(za, index, 0, &host, &attributes) != 0) {
    return fail(zipError(kSSZipErrorEntryInfo, "failed to retrieve info for file"));
  }
  // Methods the library cannot undo are refused before it tries (its failure path for
  // them does not release everything it took).
  if (!zip_encryption_method_supported(st.encryption_method, 0) ||
      !zip_compression_method_supported(st.comp_method, 0)) {
    HVLOG_ERROR("[SSZipArchive] Entry {}: method not supported", index);
    return fail(zipError(kSSZipErrorOpenEntry, "failed to open file in zip file"));
  }
  // An entry inflated ahead was opened for that already (plain, so no password to check);
  // it is opened again only if its bytes did not check out.
  EntryFile entry;
  if (!(inflater_ && inflater_->holds(index)) && !openEntry(za, index, entry)) return Step::Stop;

  SSZipFileInfo info;
  info.versionMadeBy = static_cast<uint16_t>(host << 8);
  const bool utf8Flag = !ssz::detail::isASCII(raw) && strict != nullptr && std::strcmp(raw, strict) == 0;
  info.flag = static_cast<uint16_t>((st.encryption_method != ZIP_EM_NONE ? 0x1 : 0) | (utf8Flag ? 0x800 : 0));
  info.compressionMethod = st.comp_method;
  info.dosDate = ssz::detail::msdosDate(st.mtime);
  info.crc = st.crc;
  info.compressedSize = st.comp_size;
  info.uncompressedSize = st.size;
  info.sizeFilename = static_cast<uint16_t>(std::strlen(raw));
  info.externalFa = attributes;

  const long fileIndex = static_cast<long>(index);
  if (delegate_) {
    if (!delegate_->zipArchiveShouldUnzipFileAtIndex(fileIndex, total, path_, info)) {
      stoppedByDelegate_ = true;
      return Step::Stop;
    }
    delegate_->zipArchiveWillUnzipFileAtIndex(fileIndex, total, path_, info);
    progress_ += st.comp_size;
    delegate_->zipArchiveProgressEvent(progress_, archiveSize_);
  }

  const bool translated = names_ == SSZipEntryNames::Translated;
  std::string name = filenameString(raw, strict, host, !translated);
  if (translated && name.starts_with("__MACOSX/")) return Step::Next;
  if (name.empty()) name = std::to_string(index);
  const std::string_view rawName(raw);
  const bool isDirectory = rawName.ends_with('/') || (translated && rawName.ends_with('\\'));
  if (translated) std::replace(name.begin(), name.end(), '\\', '/');

  const auto parts = safeComponents(name);
  if (!parts) return fail(zipError(kSSZipErrorUnsafeEntry, "unsafe path for file in zip file: " + name));
  if (parts->empty()) return Step::Next;  // "./": the destination itself
  std::string parentRelative;
  for (size_t i = 0; i + 1 < parts->size(); ++i) parentRelative += (i ? "/" : "") + (*parts)[i];

  // Everything is reached from the destination by descriptor: no link on the way, there
  // before or swapped in meanwhile, is followed.
  const std::string& leaf = parts->back();
  const std::string parentBeneath = joinRelative(base_, parentRelative);
  const std::string relative = joinRelative(parentBeneath, leaf);
  const std::string fullPath = joinRelative(destination_, joinRelative(parentRelative, leaf));

  if (isDirectory) {
    if (!folderBeneath(relative, name)) return Step::Stop;
    if (preserveAttributes_) directoryDates_.emplace_back(relative, st.mtime);
  } else {
    // Entries come folder by folder: the folder opened for the last file serves the next.
    if (!parentDir_ || parentBeneath != madeParent_) {
      parentDir_ = folderBeneath(parentBeneath, name);
      if (!parentDir_) return Step::Stop;
      madeParent_ = parentBeneath;
    }
    if (!overwrite_ && parentDir_->attributes(leaf)) return Step::Next;
    const bool isLink = host == ZIP_OPSYS_UNIX && (attributes >> 16 & kFileTypeMask) == kSymlinkType;
    read_ = 0;
    const hv::DirectoryBeneath parent = *parentDir_;
    // A link or a nested archive may replace folders: the next file looks again.
    if (isLink || nestedZipLevel_ > 0) parentDir_.reset();
    const Step step = isLink ? writeLink(entry.get(), parent, leaf, relative, fullPath, name, parts->size() - 1, st)
                             : writeFile(za, index, entry, parent, leaf, relative, fullPath, name, st, info);
    if (step == Step::Stop) return step;
  }
  entry.reset();

  if (delegate_ && !delegate_->zipArchiveDidUnzipFileAtIndex(fileIndex, total, path_, info)) {
    delegate_->zipArchiveDidUnzipFileAtIndex(fileIndex, total, path_, fullPath);
  }
  if (progressHandler_) progressHandler_(name, info, fileIndex, total);
  return Step::Next;
}

zip_int64_t Unzipper::readChunk(zip_file_t* entry, uint8_t* buffer, size_t size, const zip_stat_t& st,
                                const std::string& name) {
  const zip_int64_t n = zip_fread(entry, buffer, size);
  if (n < 0) {
    const int code = zip_error_code_zip(zip_file_get_error(entry));
    HVLOG_ERROR("[SSZipArchive] {}: {}", name, zip_file_strerror(entry));
    fail(zipError(kSSZipErrorEntryInfo,
                  code == ZIP_ER_CRC ? "crc check failed for file" : "failed to read file in zip file"));
    return -1;
  }
  return takeChunk(static_cast<uint64_t>(n), st) ? n : -1;
}

bool Unzipper::takeChunk(uint64_t bytes, const zip_stat_t& st) {
  // Data beyond the size the archive states is damage (or a bomb): stop before writing it.
  read_ += bytes;
  if ((st.valid & ZIP_STAT_SIZE) && read_ > st.size) {
    fail(zipError(kSSZipErrorEntryInfo, "failed to read file in zip file"));
    return false;
  }
  return takeFromBudget(bytes);
}

bool Unzipper::takeFromBudget(uint64_t bytes) {
  if (bytes > maxUnzippedBytes_ - unzipped_) {
    fail(zipError(kSSZipErrorTooLarge,
                  "unpacked size exceeds the limit of " + std::to_string(maxUnzippedBytes_) + " bytes: " + path_));
    return false;
  }
  unzipped_ += bytes;
  return true;
}

Unzipper::Step Unzipper::unzipNested(const hv::DirectoryBeneath& folder, const std::string& leaf,
                                     const std::string& relative, const std::string& fullPath) {
  const std::string folderPath = fullPath.substr(0, fullPath.rfind('/'));
  hv::Result<hv::OpenFile> archive = folder.openFile(leaf, O_RDONLY);
  if (!archive) return fail(archive.error());
  const size_t slash = relative.rfind('/');
  Unzipper nested(fullPath, folderPath, preserveAttributes_, overwrite_, nestedZipLevel_ - 1, passwordValue_, nullptr,
                  progressHandler_, maxUnzippedBytes_ - unzipped_, &*root_,
                  slash == std::string::npos ? std::string() : relative.substr(0, slash), archive->path());
  const bool ok = nested.run();
  unzipped_ += nested.unzippedBytes();
  // What the nested run wrote is this run's too when this one is refused later.
  for (Written& item : nested.written_) written_.push_back(std::move(item));
  if (!ok) {
    return fail(nested.error().value_or(zipError(kSSZipErrorOpenArchive, "failed to open zip file")));
  }
  archive->close();
  if (hv::Status removed = folder.remove(leaf); !removed && !hv::files::isNotFound(removed.error()))
    HVLOG_ERROR("[SSZipArchive] Could not remove the unpacked nested archive: {}", removed.error().description);
  return Step::Next;
}

bool Unzipper::openEntry(zip_t* za, zip_uint64_t index, EntryFile& entry) {
  entry.reset(zip_fopen_index_encrypted(za, index, 0, password_));
  if (entry) return true;
  // A wrong or missing password lands here too; the error says which it was.
  HVLOG_ERROR("[SSZipArchive] Entry {}: {}", index, zip_strerror(za));
  const int cause = zip_error_code_zip(zip_get_error(za));
  const bool password = cause == ZIP_ER_WRONGPASSWD || cause == ZIP_ER_NOPASSWD;
  fail(zipError(kSSZipErrorOpenEntry, "failed to open file in zip file", password ? SSZipWrongPasswordKey : nullptr));
  return false;
}

Unzipper::Step Unzipper::writeFile(zip_t* za, zip_uint64_t index, EntryFile& entry, const hv::DirectoryBeneath& folder,
                                   const std::string& leaf, const std::string& relative, const std::string& fullPath,
                                   const std::string& name, const zip_stat_t& st, const SSZipFileInfo& info) {
  // The bytes come inflated and checked ahead when they could be, else through the library.
  const std::shared_ptr<const std::vector<uint8_t>> inflated = inflater_ ? inflater_->take(index) : nullptr;
  if (!inflated && !entry && !openEntry(za, index, entry)) return Step::Stop;
  size_t offset = 0;
  fileChunk_.resize(kFileChunkSize);
  const uint8_t* chunk = fileChunk_.data();
  const auto nextChunk = [&]() -> zip_int64_t {
    if (!inflated) return readChunk(entry.get(), fileChunk_.data(), fileChunk_.size(), st, name);
    const size_t n = std::min(inflated->size() - offset, kFileChunkSize);
    chunk = inflated->data() + offset;
    offset += n;
    return takeChunk(n, st) ? static_cast<zip_int64_t>(n) : -1;
  };
  zip_int64_t n = nextChunk();
  if (n < 0) return Step::Stop;

  // Written whole to a temporary beside it, then renamed over what is there: an entry that
  // stops half way (the run's limit, a full disk, damage) leaves the old file as it was, and
  // an old file or link is replaced, never written through.
  const hv::Result<hv::files::FileAttributes> existing = folder.attributes(leaf);
  if (existing && existing->type == hv::files::FileType::Directory) {
    return fail(hv::files::posixError(EISDIR, "create", fullPath));
  }
  std::string temporary;
  hv::Result<hv::OpenFile> opened = createTemporary(folder, leaf, relative, temporary);
  if (!opened) return fail(opened.error());
  const hv::OpenFile& file = *opened;
  TemporaryFile pending{folder, temporary, file};

  while (n > 0) {
    if (!writeAll(file.fd(), chunk, static_cast<size_t>(n))) {
      HVLOG_ERROR("[SSZipArchive] {}", kWriteFailedText);
      return fail(zipError(kSSZipErrorWriteFile, kWriteFailedText));
    }
    n = nextChunk();
    if (n < 0) return Step::Stop;
  }

  const bool nested = nestedZipLevel_ > 0 && hasZipExtension(fullPath);
  if (preserveAttributes_ && !nested) {
    // On the open file: no second walk of the path, and nothing else can be there by now.
    if (info.dosDate != 0) {
      const struct timespec date { st.mtime, 0 };
      const struct timespec times[2] = {date, date};
      if (::futimens(file.fd(), times) != 0)
        HVLOG_ERROR("[SSZipArchive] Failed to set attributes - whilst setting modification date");
    }
    // Permission bits only (no set-id or sticky bits), never group- or world-writable,
    // always readable and writable by us.
    const mode_t mode = static_cast<mode_t>((info.externalFa >> 16) & 0755) | 0600;
    if (::fchmod(file.fd(), mode) != 0)
      HVLOG_ERROR("[SSZipArchive] Failed to set attributes - whilst setting permissions");
  }
  if (!file.close()) {
    HVLOG_ERROR("[SSZipArchive] {}", kWriteFailedText);
    return fail(zipError(kSSZipErrorWriteFile, kWriteFailedText));
  }
  if (hv::Status moved = folder.rename(temporary, leaf); !moved) return fail(moved.error());
  pending.renamed = true;
  // Taken back when the run is refused only when nothing was there before.
  if (!existing) noteWritten(relative, false);
  return nested ? unzipNested(folder, leaf, relative, fullPath) : Step::Next;
}

hv::Result<hv::OpenFile> Unzipper::createTemporary(const hv::DirectoryBeneath& folder, const std::string& leaf,
                                                   const std::string& relative, std::string& name) {
  static std::atomic<unsigned> next{0};
  const size_t slash = relative.rfind('/');
  const std::string within = slash == std::string::npos ? std::string() : relative.substr(0, slash + 1);
  for (int attempt = 0;; ++attempt) {
    name = std::string(kSSZipTemporaryPrefix) + std::to_string(hv::ProcessTable::currentPid()) + "-" +
           std::to_string(next++);
    if (name == leaf) continue;  // an entry of that very name: its temporary is another file
    // Named before it exists: a run ended right after making it has said so.
    if (temporaryMade_) temporaryMade_(within + name, nullptr);
    // Created 0644 whatever the umask asks; modes from the archive come later, no looser.
    hv::Result<hv::OpenFile> opened = folder.openFile(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (opened && temporaryMade_) temporaryMade_(within + name, &*opened);
    if (opened || !hv::files::hasErrno(opened.error(), EEXIST) || attempt == 100) return opened;
  }
}

Unzipper::Step Unzipper::writeLink(zip_file_t* entry, const hv::DirectoryBeneath& folder, const std::string& leaf,
                                   const std::string& relative, const std::string& fullPath, const std::string& name,
                                   size_t depth, const zip_stat_t& st) {
  std::string target;
  uint8_t buffer[kChunkSize];
  for (;;) {
    const zip_int64_t n = readChunk(entry, buffer, sizeof buffer, st, name);
    if (n < 0) return Step::Stop;
    if (n == 0) break;
    target.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    if (target.size() > kMaxLinkTarget) break;
  }
  if (target.size() > kMaxLinkTarget || !linkTargetStaysInside(target, depth)) {
    return fail(zipError(kSSZipErrorUnsafeEntry, "unsafe link in zip file: " + name));
  }
  if (overwrite_ && folder.attributes(leaf)) {
    if (auto removed = folder.remove(leaf); !removed) {
      const std::string text = "Failed to delete existing symbolic link at \"" + removed.error().description + "\"";
      HVLOG_ERROR("[SSZipArchive] {}", text);
      return fail(zipError(removed.error().code, text));
    }
  }
  if (auto made = folder.createSymlink(target, leaf); !made) {
    const long code = made.error().code;
    const std::string text = "Failed to create symbolic link at \"" + fullPath + "\" to \"" + target +
                             "\" - symlink() error code: " + std::to_string(code);
    HVLOG_ERROR("[SSZipArchive] {}", text);
    return fail(hv::Error{hv::files::kPosixErrorDomain, code, text});
  }
  noteWritten(relative, false);
  return Step::Next;
}

}  // namespace

bool SSZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination,
                                   SSZipArchiveDelegate* delegate) {
  return unzipFileAtPath(path, destination, true, true, std::nullopt, nullptr, delegate, nullptr, nullptr);
}

bool SSZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination, bool overwrite,
                                   const std::optional<std::string>& password, hv::Error* error) {
  return unzipFileAtPath(path, destination, true, overwrite, password, error, nullptr, nullptr, nullptr);
}

bool SSZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination,
                                   const SSZipUnzipProgressHandler& progressHandler,
                                   const SSZipCompletionHandler& completionHandler) {
  return unzipFileAtPath(path, destination, true, true, std::nullopt, nullptr, nullptr, progressHandler,
                         completionHandler);
}

bool SSZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination, bool preserveAttributes,
                                   bool overwrite, const std::optional<std::string>& password, hv::Error* error,
                                   SSZipArchiveDelegate* delegate, const SSZipUnzipProgressHandler& progressHandler,
                                   const SSZipCompletionHandler& completionHandler) {
  return unzipFileAtPath(path, destination, preserveAttributes, overwrite, 0, password, error, delegate,
                         progressHandler, completionHandler);
}

bool SSZipArchive::unzipFileAtPath(const std::string& path, const std::string& destination, bool preserveAttributes,
                                   bool overwrite, int nestedZipLevel, const std::optional<std::string>& password,
                                   hv::Error* error, SSZipArchiveDelegate* delegate,
                                   const SSZipUnzipProgressHandler& progressHandler,
                                   const SSZipCompletionHandler& completionHandler, uint64_t maxUnzippedBytes) {
  if (path.empty() || destination.empty()) {
    const hv::Error invalid = zipError(kSSZipErrorInvalidArgument, "received invalid argument(s)");
    if (error) *error = invalid;
    if (completionHandler) completionHandler("", false, invalid);
    return false;
  }
  Unzipper unzipper(path, destination, preserveAttributes, overwrite, nestedZipLevel, password, delegate,
                    progressHandler, maxUnzippedBytes);
  const bool ok = unzipper.run();
  if (error && unzipper.error()) *error = *unzipper.error();
  if (completionHandler) completionHandler(path, ok, unzipper.error());
  return ok;
}

bool SSZipArchive::unzipFileAtPath(const std::string& path, const hv::DirectoryBeneath& destination, bool overwrite,
                                   const std::optional<std::string>& password, hv::Error* error,
                                   uint64_t maxUnzippedBytes, const SSZipTemporaryNotice& temporaryMade,
                                   SSZipEntryNames names) {
  static const SSZipUnzipProgressHandler noProgress;
  Unzipper unzipper(path, destination.path(), true, overwrite, 0, password, nullptr, noProgress, maxUnzippedBytes,
                    &destination);
  unzipper.setTemporaryNotice(temporaryMade);
  unzipper.setEntryNames(names);
  const bool ok = unzipper.run();
  if (error && unzipper.error()) *error = *unzipper.error();
  return ok;
}

std::optional<std::vector<std::string>> SSZipArchive::entryNamesAtPath(const std::string& path) {
  int openError = 0;
  std::unique_ptr<zip_t, ArchiveCloser> za(zip_open(path.c_str(), ZIP_RDONLY, &openError));
  if (!za) return std::nullopt;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) return std::nullopt;
    names.emplace_back(name);
  }
  return names;
}

bool SSZipArchive::isFilePasswordProtectedAtPath(const std::string& path) {
  int openError = 0;
  std::unique_ptr<zip_t, ArchiveCloser> za(zip_open(path.c_str(), ZIP_RDONLY, &openError));
  if (!za) return false;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) == 0 &&
        (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
      return true;
    }
  }
  return false;
}

bool SSZipArchive::isPasswordValidForArchiveAtPath(const std::string& path, const std::optional<std::string>& password,
                                                   hv::Error* error) {
  int openError = 0;
  std::unique_ptr<zip_t, ArchiveCloser> za(zip_open(path.c_str(), ZIP_RDONLY, &openError));
  if (!za) {
    if (error) *error = zipError(kSSZipErrorOpenArchive, "failed to open zip file");
    return false;
  }
  if (zip_get_num_entries(za.get(), 0) <= 0) return false;
  const char* pw = password && !password->empty() ? password->c_str() : nullptr;
  std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index_encrypted(za.get(), 0, 0, pw));
  if (!entry) return false;
  // The traditional scheme lets about one wrong password in 256 through its check
  // byte: only the data's checksum tells for sure.
  uint8_t buffer[kChunkSize];
  zip_int64_t n = 0;
  while ((n = zip_fread(entry.get(), buffer, sizeof buffer)) > 0) {
  }
  return n == 0;
}
