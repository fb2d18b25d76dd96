// Zip archives: writing entries (with traditional or AES encryption) and unpacking an
// archive into a folder. Shared by the browser, the monitor and the updater.
//
// Unpacking keeps every entry inside the destination: names that are absolute or
// contain "..", links whose target leads out of the destination, and paths that pass
// through an existing link are refused, and an existing link is replaced rather than
// written through. Entries are written by descriptor beneath the destination, which is
// opened once (hv/directory_beneath.h). Each file is written whole to a temporary beside its
// place and then renamed over what was there, so an entry that stops half way leaves the old
// file. A refused, unreadable or unwritable entry ends the run with an error,
// and so does one that takes the unpacked total beyond the run's limit. Files get the
// archive's permission bits at most as loose as 0755 (0644 without execute bits).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/directory_beneath.h"
#include "hv/error.h"
#include "hv/value.h"

struct zip;
namespace ssz::detail {
class EntryDeflater;
}

inline constexpr const char* SSZipArchiveErrorDomain = "SSZipArchiveErrorDomain";

// Codes of SSZipArchiveErrorDomain.
enum SSZipArchiveErrorCode : long {
  kSSZipErrorOpenArchive = -1,      // "failed to open zip file"
  kSSZipErrorOpenEntry = -2,        // "failed to open first file in zip file" / "failed to open file in zip file"
  kSSZipErrorEntryInfo = -3,        // "failed to retrieve info for file" / "crc check failed for file" /
                                    // "failed to read file in zip file"
  kSSZipErrorWriteFile = -5,        // "Failed to write file (check your free space)"
  kSSZipErrorInvalidArgument = -6,  // "received invalid argument(s)"
  kSSZipErrorUnsafeEntry = -7,      // "unsafe path for file in zip file"
  kSSZipErrorTooLarge = -8,         // "unpacked size exceeds the limit"
};

// In the userInfo of a kSSZipErrorOpenEntry error, true when the entry did not open because
// the password did not fit it (a damaged entry fails with the same code, without this key).
inline constexpr const char* SSZipWrongPasswordKey = "SSZipWrongPassword";

// In the userInfo of a kSSZipErrorUnsafeEntry error, true when the entry's name stays inside
// but the way to it is not a folder (a file or a link stands where a folder of its goes).
inline constexpr const char* SSZipBlockedPathKey = "SSZipBlockedPath";

// What one unzip run may write in all, nested archives included, unless the caller says.
inline constexpr uint64_t kSSZipDefaultMaxUnzippedBytes = 1ull << 30;

// What the archive says about one entry.
struct SSZipFileInfo {
  uint16_t versionMadeBy = 0;  // the host system in the upper byte (3 Unix, 0 MS-DOS)
  uint16_t flag = 0;           // general purpose bits: 0x1 encrypted, 0x800 UTF-8 name
  uint16_t compressionMethod = 0;
  uint32_t dosDate = 0;  // MS-DOS date and time, local time; 0 when the entry has none
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint16_t sizeFilename = 0;
  uint32_t externalFa = 0;  // the Unix mode in the upper 16 bits
  uint16_t internalFa = 0;
};

struct SSZipGlobalInfo {
  uint64_t numberEntry = 0;
  uint16_t sizeComment = 0;
};

// Notices of an unzip run. Every method has a default; override what you need.
class SSZipArchiveDelegate {
 public:
  virtual ~SSZipArchiveDelegate() = default;
  virtual void zipArchiveWillUnzipArchiveAtPath(const std::string& path, const SSZipGlobalInfo& zipInfo) {}
  virtual void zipArchiveDidUnzipArchiveAtPath(const std::string& path, const SSZipGlobalInfo& zipInfo,
                                               const std::string& unzippedPath) {}
  // False ends the run (which still counts as a success).
  virtual bool zipArchiveShouldUnzipFileAtIndex(long fileIndex, long totalFiles, const std::string& archivePath,
                                                const SSZipFileInfo& fileInfo) {
    return true;
  }
  virtual void zipArchiveWillUnzipFileAtIndex(long fileIndex, long totalFiles, const std::string& archivePath,
                                              const SSZipFileInfo& fileInfo) {}
  // After an entry: answer true when this form took the notice; otherwise the form
  // with the unzipped file's path is called.
  virtual bool zipArchiveDidUnzipFileAtIndex(long fileIndex, long totalFiles, const std::string& archivePath,
                                             const SSZipFileInfo& fileInfo) {
    return false;
  }
  virtual void zipArchiveDidUnzipFileAtIndex(long fileIndex, long totalFiles, const std::string& archivePath,
                                             const std::string& unzippedFilePath) {}
  // Bytes of the archive dealt with so far (the sum of the entries' compressed sizes)
  // and the archive's size.
  virtual void zipArchiveProgressEvent(unsigned long long loaded, unsigned long long total) {}
};

// After each entry: its name, information, number (from 0) and the number of entries.
using SSZipUnzipProgressHandler =
    std::function<void(const std::string& entry, const SSZipFileInfo& zipInfo, long entryNumber, long total)>;
// Each temporary an unzip run makes, by its path beneath the destination: first with no file
// (nullptr) just before a file is made under that name, then with the open file as soon as it
// is made, before anything is written to it.
using SSZipTemporaryNotice = std::function<void(const std::string& relativePath, const hv::OpenFile* file)>;
// What a run's temporaries are named by: "<prefix><process id>-<number>".
inline constexpr std::string_view kSSZipTemporaryPrefix = ".hvunzip-";
// How entry names are read: as archives from anywhere are ("\" a separator too, "__MACOSX/"
// a desktop's leftovers, skipped), or as stored, for archives this program wrote itself.
enum class SSZipEntryNames { Translated, AsStored };
// At the end of a run: the archive path ("" for invalid arguments), the result and the error.
using SSZipCompletionHandler =
    std::function<void(const std::string& path, bool succeeded, const std::optional<hv::Error>& error)>;
// While zipping a folder: paths done (from 1) and the total.
using SSZipFolderProgressHandler = std::function<void(unsigned long entryNumber, unsigned long total)>;

class SSZipArchive {
 public:
  // ---- creating archives (true when every step succeeded) -------------------------------

  // Each file under its last path component; encrypted when a password is given
  // (AES). A file that cannot be read leaves out its entry and makes the result false.
  static bool createZipFileAtPath(const std::string& path, const std::vector<std::string>& paths,
                                  const std::optional<std::string>& password = std::nullopt);

  // Everything below `directoryPath`, named relative to it, or prefixed with the
  // folder's own name when keepParentDirectory. Empty folders get entries of their own.
  static bool createZipFileAtPathWithContentsOfDirectory(const std::string& path, const std::string& directoryPath,
                                                         bool keepParentDirectory = false,
                                                         const std::optional<std::string>& password = std::nullopt,
                                                         const SSZipFolderProgressHandler& progressHandler = nullptr);
  // compressionLevel: -1 the library's default, 0 stored, 1-9 deflate levels.
  static bool createZipFileAtPathWithContentsOfDirectory(const std::string& path, const std::string& directoryPath,
                                                         bool keepParentDirectory, int compressionLevel,
                                                         const std::optional<std::string>& password, bool aes,
                                                         const SSZipFolderProgressHandler& progressHandler);

  // ---- unpacking archives (true on success) ------------------------------------------------

  // Attributes preserved, overwrite on, no password.
  static bool unzipFileAtPath(const std::string& path, const std::string& destination,
                              SSZipArchiveDelegate* delegate = nullptr);
  static bool unzipFileAtPath(const std::string& path, const std::string& destination, bool overwrite,
                              const std::optional<std::string>& password, hv::Error* error);
  static bool unzipFileAtPath(const std::string& path, const std::string& destination,
                              const SSZipUnzipProgressHandler& progressHandler,
                              const SSZipCompletionHandler& completionHandler);
  static bool unzipFileAtPath(const std::string& path, const std::string& destination, bool preserveAttributes,
                              bool overwrite, const std::optional<std::string>& password, hv::Error* error,
                              SSZipArchiveDelegate* delegate, const SSZipUnzipProgressHandler& progressHandler,
                              const SSZipCompletionHandler& completionHandler);
  // nestedZipLevel > 0: entries named *.zip are unpacked where they lie (one level less
  // each time) and then deleted; a nested archive that fails fails the run.
  // maxUnzippedBytes bounds everything the run writes.
  static bool unzipFileAtPath(const std::string& path, const std::string& destination, bool preserveAttributes,
                              bool overwrite, int nestedZipLevel, const std::optional<std::string>& password,
                              hv::Error* error, SSZipArchiveDelegate* delegate,
                              const SSZipUnzipProgressHandler& progressHandler,
                              const SSZipCompletionHandler& completionHandler,
                              uint64_t maxUnzippedBytes = kSSZipDefaultMaxUnzippedBytes);

  // Into a folder held open: every entry is reached from it by descriptor, so no link on the
  // way, there before or swapped in while the run goes, leads anywhere else (attributes
  // preserved, no nested archives). Each file is written beside its place as
  // ".hvunzip-<process id>-<number>" first; `temporaryMade` hears each such temporary, so that
  // a caller can tell later which files of that name a run killed half way left.
  static bool unzipFileAtPath(const std::string& path, const hv::DirectoryBeneath& destination, bool overwrite,
                              const std::optional<std::string>& password, hv::Error* error,
                              uint64_t maxUnzippedBytes = kSSZipDefaultMaxUnzippedBytes,
                              const SSZipTemporaryNotice& temporaryMade = nullptr,
                              SSZipEntryNames names = SSZipEntryNames::Translated);

  // The names of the archive's entries, folders with their trailing "/"; nothing when it does
  // not open as an archive.
  static std::optional<std::vector<std::string>> entryNamesAtPath(const std::string& path);

  // Whether any entry is encrypted.
  static bool isFilePasswordProtectedAtPath(const std::string& path);
  // Whether the password opens and reads the archive's first entry.
  static bool isPasswordValidForArchiveAtPath(const std::string& path, const std::optional<std::string>& password,
                                              hv::Error* error);

  // ---- the writer ----------------------------------------------------------------------

  explicit SSZipArchive(std::string path);
  ~SSZipArchive();  // an archive still open is discarded
  SSZipArchive(const SSZipArchive&) = delete;
  SSZipArchive& operator=(const SSZipArchive&) = delete;

  // Starts a new archive at the path (an existing file is replaced at close).
  bool open();
  // Each write answers whether its entry was added; the data itself is read and
  // compressed by close(), whose result covers it.
  bool writeFile(const std::string& path, const std::optional<std::string>& password);
  bool writeFileAtPath(const std::string& path, const std::optional<std::string>& fileName,
                       const std::optional<std::string>& password);
  bool writeFileAtPath(const std::string& path, const std::optional<std::string>& fileName, int compressionLevel,
                       const std::optional<std::string>& password, bool aes);
  bool writeFolderAtPath(const std::string& path, const std::string& folderName,
                         const std::optional<std::string>& password);
  bool writeData(const hv::Data& data, const std::string& filename, const std::optional<std::string>& password);
  bool writeData(const hv::Data& data, const std::string& filename, int compressionLevel,
                 const std::optional<std::string>& password, bool aes);
  // Writes the archive; false when any entry's data could not be read or the archive
  // could not be written.
  bool close();

  const std::string& path() const { return path_; }

 private:
  // Adds the regular file at `path` as `name`, with the size, date and mode it was found
  // with (read again when the archive is closed).
  bool addFile(const std::string& path, const std::string& name, uint64_t size, std::time_t modified, uint32_t mode,
               int compressionLevel, const std::optional<std::string>& password, bool aes);
  bool addEntry(long long index, std::time_t modified, uint32_t mode, int compressionLevel,
                const std::optional<std::string>& password, bool aes);

  ssz::detail::EntryDeflater& deflater();

  std::string path_;
  ::zip* zip_ = nullptr;
  std::list<hv::Data> pendingData_;  // buffers that entries read from at close
  std::unique_ptr<ssz::detail::EntryDeflater> deflater_;
};
