// Files and folders. Every failure is an hv::Error in kPosixErrorDomain whose
// code is the errno value and whose description names the operation and path.
// A path (or attribute name) holding a NUL is refused everywhere: EINVAL, and false from
// the tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.h"
#include "hv/value.h"

namespace hv::files {

// The folder holding `path` ("." for a bare name, "/" at the root) and its last
// component; trailing slashes are ignored.
std::string parentOf(const std::string& path);
std::string nameOf(const std::string& path);

inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";

// Whether `error` carries that errno value (ENOENT, EEXIST, ...).
bool hasErrno(const Error& error, int errnoValue);
bool isNotFound(const Error& error);
// An error in kPosixErrorDomain: "<operation> <path>: <strerror>".
Error posixError(int errnoValue, std::string_view operation, std::string_view path);

// --- Tests ------------------------------------------------------------------

// Something exists at the path, links followed (a dangling link: false).
bool exists(const std::string& path);
// Something exists, the last component not followed (a dangling link: true).
bool existsNoFollow(const std::string& path);
bool isDirectory(const std::string& path);    // links followed
bool isRegularFile(const std::string& path);  // links not followed: a link is not a regular file
bool isSymlink(const std::string& path);
bool isExecutable(const std::string& path);  // a regular file (links followed) executable by us
bool isReadable(const std::string& path);    // we may read it (links followed); checks the right, opens nothing

enum class FileType { Regular, Directory, Symlink, Other };

struct FileAttributes {
  FileType type = FileType::Other;
  uint64_t size = 0;
  double modificationDate = 0;  // seconds since 1970
  double creationDate = 0;      // seconds since 1970 (birth time; the status change without one)
  mode_t mode = 0;              // permission bits only (07777)
  uid_t ownerId = 0;
  gid_t groupId = 0;
  uint64_t device = 0;  // with the inode: which file it is, whatever its name
  uint64_t inode = 0;
};

// The attributes of the path (of a link itself unless followLinks).
Result<FileAttributes> attributes(const std::string& path, bool followLinks = false);
Status setMode(const std::string& path, mode_t mode);
// Sets the modification (and access) time, seconds since 1970.
Status setModificationDate(const std::string& path, double secondsSince1970);

// --- Whole files --------------------------------------------------------------

// Size limits by kind of file, for files read from places a user can write.
inline constexpr uint64_t kMaxPropertyListBytes = 16u << 20;  // settings, preferences, tables
inline constexpr uint64_t kMaxScriptBytes = 1u << 20;         // script texts, small resources
inline constexpr uint64_t kMaxLogFileBytes = 64u << 20;       // a log file read back whole
inline constexpr uint64_t kMaxReadBytes = 64u << 20;          // anything else read whole

// Reads a regular file (links followed). Anything else (a device, a pipe, a socket) fails
// with EINVAL without blocking; beyond maxBytes it fails with EFBIG.
Result<Data> readFile(const std::string& path, uint64_t maxBytes = kMaxReadBytes);
Result<std::string> readText(const std::string& path, uint64_t maxBytes = kMaxReadBytes);

struct WriteOptions {
  mode_t mode = 0644;  // applied exactly, whatever the umask
  // Written to a temporary file in the same folder, synced, then renamed over the
  // path: readers see the old or the new content, never a part. A link at the path
  // is replaced, not followed; a non-atomic write refuses a link (ELOOP).
  bool atomic = true;
  // Creates missing parent folders (0755).
  bool createParents = false;
  // The owner and group the new file gets (-1: the writer's); atomic writes only.
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
};
Status writeFile(const std::string& path, const Data& data, const WriteOptions& options = {});
Status writeFile(const std::string& path, std::string_view text, const WriteOptions& options = {});
// The mkstemp template of an atomic write's temporary file beside `path`, the name
// writeFile uses: ".<name>.tmp-XXXXXX" in the same folder.
std::string temporaryTemplateFor(const std::string& path);
// A name of that form for the file `name`, the six characters drawn at random, for
// writers that create their temporary file themselves (relative to a folder).
std::string temporaryNameFor(std::string_view name);
// Whether `name` is such a temporary file's name (the six characters filled in).
bool isTemporaryFileName(std::string_view name);
// Whether `name` is such a temporary file's name for the file `file`.
bool isTemporaryFileNameOf(std::string_view name, std::string_view file);
// Removes what atomic writes killed half-way left in `folder`: regular files of this
// process's user named as their temporary files (links, other users' files and everything
// else stay). Returns the names removed.
// Only where no write of ours can be under way: the file of a running write goes too.
Result<std::vector<std::string>> removeTemporaryLeftovers(const std::string& folder);
// Flushes a folder's entries to disk, so that a rename done in it (an atomic write's)
// outlasts a power cut as well.
Status syncDirectory(const std::string& path);
// Appends (creating the file with `mode` when missing); refuses a link (ELOOP).
Status appendToFile(const std::string& path, std::string_view text, mode_t mode = 0644);

// --- Folders and items ----------------------------------------------------------

// Creates the folder (with its missing parents when `intermediates`) with `mode`,
// applied exactly to each folder it creates. An existing folder is success.
Status createDirectory(const std::string& path, mode_t mode = 0755, bool intermediates = true);
// Removes a file, link or whole folder tree; links are removed, never followed.
// A missing path is an ENOENT error.
Status remove(const std::string& path);
// As remove, but a missing path is success.
Status removeIfExists(const std::string& path);
// Copies a file or a folder tree to `destination`, which must not exist. Modes,
// modification dates and extended attributes are kept; links are copied as links;
// the copy is owned by us.
Status copy(const std::string& source, const std::string& destination);
// Moves an item; `destination` must not exist. Across file systems: copy, then remove.
Status move(const std::string& source, const std::string& destination);
// Puts `replacement` at `path` in one step where the file system allows (the old
// item is exchanged and then removed). `path` need not exist.
Status replaceItem(const std::string& path, const std::string& replacement);
// The names in a folder (without "." and ".."), sorted.
Result<std::vector<std::string>> listDirectory(const std::string& path);

// One entry a folder walk met: its path, whether it is a folder (a link never is), and how
// deep it lies (1 for the walked folder's own names).
struct WalkEntry {
  std::string path;
  bool isDirectory = false;
  size_t depth = 0;
};
// The most a walk reads: names in all, and the depth of the names it reads.
struct WalkBounds {
  size_t maxEntries = 0;
  size_t maxDepth = 0;
};
// Which bound a walk met: it stopped at the last name allowed, or left the folders at the
// greatest depth unread (and went on with the rest).
struct WalkEnd {
  bool entriesReached = false;
  bool depthReached = false;
};
// Walks the folder at `path` depth first, each folder's names in sorted order, following no
// link: `visit` gets each entry and answers whether to go on. A folder that cannot be read
// is passed over.
WalkEnd walkFolder(const std::string& path, const WalkBounds& bounds,
                   const std::function<bool(const WalkEntry&)>& visit);
Status createSymlink(const std::string& target, const std::string& linkPath);
Result<std::string> readSymlink(const std::string& path);
// A new empty folder under `parent` (Paths::temporary() when empty), mode 0700.
Result<std::string> createTemporaryDirectory(std::string_view prefix = "hv-", const std::string& parent = {});

// --- Paths from outside ----------------------------------------------------------

// Joins a relative path that came from outside (a page, a peer, a configuration,
// an archive) under `base`, refusing anything that could leave it: absolute paths,
// "..", an empty path or one with a NUL, and any existing link on the way
// (components below `base` are checked with lstat; the last may not exist yet).
// "." components are dropped. EINVAL / ELOOP errors with the offending name.
// Links are checked when called: create or open the result without delay.
Result<std::string> confinedPath(const std::string& base, std::string_view relative);
// Whether `name` is one plain file name: not empty, no "/", not "." or "..", no NUL.
bool isPlainFileName(std::string_view name);
// The real path an absolute `path` reaches once the missing folders on its way are
// created, as the file system walks it: an existing name's links are followed, ".." goes
// up from the folder reached so far, a missing name is a folder still to create. Lexical
// normalising would take "new/../link/.." for the folder it starts in, where the walk
// after creating "new" leaves through "link". EINVAL for a relative path; ELOOP, ENOENT
// or ENOTDIR for a link loop, a dangling link or a name under a file.
Result<std::string> resolvedCreatingMissing(const std::string& path);
// Whether the walk of an absolute `path` (as above) reaches where the path reads once ".."
// takes out the name before it: false for "W/link/../f.txt" with "link" leading elsewhere.
Result<bool> walksAsItReads(const std::string& path);

// --- Extended attributes -----------------------------------------------------------
//
// Names are the desktop's ("com.apple.quarantine"); on Linux they live in the
// user namespace ("user.com.apple.quarantine"). Reads follow links, as the desktop's
// calls without options do.
//
// Where the file system refuses user attributes (ENOTSUP: tmpfs on older kernels,
// some network file systems) the values go to a sidecar file instead: for
// "dir/name" it is "dir/._name.xattr" (one line per attribute: the name, a tab and
// the value in hex), written atomically with mode 0600. remove(), copy(), move() and
// replaceItem() take the sidecar along; listDirectory() does not list sidecars.
// The sidecar stays behind when the item is moved by other means.

// An ENODATA error when the attribute is absent; E2BIG when the value is larger
// than maxBytes.
Result<Data> getXattr(const std::string& path, std::string_view name, size_t maxBytes = 32768);
Status setXattr(const std::string& path, std::string_view name, const Data& value);
Status removeXattr(const std::string& path, std::string_view name);
// The desktop names of the attributes present (user namespace and sidecar).
Result<std::vector<std::string>> listXattrs(const std::string& path);
// The Linux name for a desktop attribute name.
std::string linuxXattrName(std::string_view name);
// Whether the value of `path` would go to a sidecar (the file system refuses).
bool usesXattrSidecar(const std::string& path);
// Tests: use sidecars everywhere, as on a file system without user attributes.
void setXattrSidecarForced(bool forced);

}  // namespace hv::files
