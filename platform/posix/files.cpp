/*
 * Implements the POSIX file layer: existence tests, attributes, whole-file reads and writes,
 * folder creation, recursive remove, copy and move, item replacement, bounded folder walks,
 * confinement of outside paths, and user extended attributes. Every public entry point refuses a
 * path holding a NUL, and failures come back as POSIX-domain errors built by posixError. Extended
 * attributes use the kernel's "user." namespace; when the file system refuses them, or sidecars
 * are forced, they live in a hex-encoded "._name.xattr" file beside the item. remove, copy, move
 * and replaceItem carry these sidecars with their items, while listDirectory and walkFolder hide
 * them.
 */
#include "hv/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "../core/main_loop_wake.h"
#include "hv/paths.h"
#include "hv/strings.h"
#include "stat_attributes.h"

namespace hv::files {
namespace {

// Process-wide switch set by setXattrSidecarForced; while true, sidecarFor answers yes for every
// path, so all attribute calls go to sidecar files. It is atomic so one thread can flip it while
// others read it.
std::atomic<bool> gSidecarForced{false};

// The system reads a path only up to its first NUL: a path holding one would name another
// item than the caller's (a folder above it, walked again and again). Every entry point
// refuses it.
bool holdsNul(std::string_view path) { return path.find('\0') != std::string_view::npos; }
// An empty path is refused too, so the yes/no tests below return false instead of asking the
// system about "".
bool usablePath(const std::string& path) { return !path.empty() && !holdsNul(path); }
// The message carries a fixed placeholder instead of the path, whose text past the NUL would not
// be what the system saw.
Error nulError(std::string_view operation) { return posixError(EINVAL, operation, "(path with NUL)"); }

// The default argument reads errno at the call, so callers that run cleanup first (unlink, rename)
// save errno and pass it explicitly.
Status errnoStatus(std::string_view operation, std::string_view path, int err = errno) {
  return Status(posixError(err, operation, path));
}

// Owns one descriptor and closes it when the scope ends on every return path; release hands it
// back so a caller can close it itself and check the result.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Loops because write may take fewer bytes than asked, and retries on EINTR. On any other failure
// it returns false and leaves errno for the caller. A size of 0 writes nothing and succeeds.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// --- Sidecar attributes ---------------------------------------------------------

std::string sidecarPath(const std::string& path) { return Paths::join(parentOf(path), "._" + nameOf(path) + ".xattr"); }

// Needs "._", at least one character and ".xattr": the shortest match, "._a.xattr", has 9
// characters, hence size > 8. Any item whose name has this form is treated as a sidecar.
bool isSidecarName(std::string_view name) {
  return name.size() > 8 && name.substr(0, 2) == "._" && name.substr(name.size() - 6) == ".xattr";
}

using SidecarMap = std::map<std::string, Data>;

// Parses "name<TAB>hex" lines, capped at 16 MiB; a missing or unreadable sidecar gives an empty
// map. For example, "color\t0aff" yields key "color" with bytes {0x0a, 0xff}. A line without a
// tab, or whose value is odd-length or holds a non-hex character, is skipped. A repeated name
// keeps its last value, and a final line without a newline is still read.
SidecarMap readSidecar(const std::string& path) {
  SidecarMap map;
  auto text = readText(sidecarPath(path), 16 * 1024 * 1024);
  if (!text) return map;
  size_t start = 0;
  const std::string& t = *text;
  while (start < t.size()) {
    size_t end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    std::string_view line(t.data() + start, end - start);
    size_t tab = line.find('\t');
    if (tab != std::string_view::npos) {
      std::string_view hex = line.substr(tab + 1);
      Data value;
      bool ok = hex.size() % 2 == 0;
      for (size_t i = 0; ok && i < hex.size(); i += 2) {
        auto digit = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
          ok = false;
        else
          value.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
      if (ok) map[std::string(line.substr(0, tab))] = std::move(value);
    }
    // When no newline remains, end equals the size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return map;
}

// An empty map deletes the sidecar instead of writing an empty file, so later reads and lists find
// nothing.
Status writeSidecar(const std::string& path, const SidecarMap& map) {
  std::string side = sidecarPath(path);
  if (map.empty()) return removeIfExists(side);
  std::string text;
  for (const auto& [name, value] : map) {
    text += name;
    text += '\t';
    // Two lowercase hex digits per byte, the form readSidecar decodes.
    for (uint8_t b : value) text += fmt::format("{:02x}", b);
    text += '\n';
  }
  return writeFile(side, text, WriteOptions{0600, true, false});
}

// These are the only errors that send an attribute call to the sidecar. Any other error, such as a
// missing attribute, is reported as it is.
bool refusesXattrs(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Probes with a zero-size getxattr, which follows links. Only a "not supported" error selects the
// sidecar; success or ENODATA for the probe name means the kernel keeps user attributes for this
// path.
bool sidecarFor(const std::string& path) {
  if (gSidecarForced) return true;
  char c;
  ssize_t n = ::getxattr(path.c_str(), "user.hv-probe", &c, 0);
  return n < 0 && refusesXattrs(errno);
}

// Moves or copies the sidecar of `from` to belong to `to` (best effort).
void carrySidecar(const std::string& from, const std::string& to, bool keepSource) {
  // Nothing to carry when `from` has no sidecar.
  std::string src = sidecarPath(from);
  if (!existsNoFollow(src)) return;
  std::string dst = sidecarPath(to);
  if (keepSource) {
    (void)removeIfExists(dst);
    (void)copy(src, dst);
  } else {
    // If the rename fails, for example across file systems, the sidecar is copied instead, and the
    // source is removed only when that copy succeeded.
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      (void)removeIfExists(dst);
      if (copy(src, dst)) (void)remove(src);
    }
  }
}

// Copies the user attributes of one item to another (both not links).
void copyXattrs(const std::string& from, const std::string& to) {
  // Uses the usual two-call pattern: ask for the size, then fill a buffer. The list holds
  // NUL-separated names. Only "user." names are copied. A value that cannot be read is skipped,
  // and lsetxattr failures are ignored.
  ssize_t size = ::llistxattr(from.c_str(), nullptr, 0);
  if (size <= 0) return;
  std::string names(static_cast<size_t>(size), '\0');
  size = ::llistxattr(from.c_str(), names.data(), names.size());
  if (size <= 0) return;
  names.resize(static_cast<size_t>(size));
  size_t start = 0;
  while (start < names.size()) {
    // c_str() + start reads up to the next NUL, and start then moves past it to the next name.
    std::string name = names.c_str() + start;
    start += name.size() + 1;
    if (name.rfind("user.", 0) != 0) continue;
    ssize_t vsize = ::lgetxattr(from.c_str(), name.c_str(), nullptr, 0);
    if (vsize < 0) continue;
    std::string value(static_cast<size_t>(vsize), '\0');
    vsize = ::lgetxattr(from.c_str(), name.c_str(), value.data(), value.size());
    if (vsize < 0) continue;
    ::lsetxattr(to.c_str(), name.c_str(), value.data(), static_cast<size_t>(vsize), 0);
  }
}

// Copies links as links, folders recursively and regular files byte for byte; any other type gets
// ENOTSUP. The destination must not exist: mkdir and O_EXCL fail otherwise. On failure, copy()
// removes whatever was created.
Status copyTree(const std::string& source, const std::string& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return errnoStatus("copy", source);
  if (S_ISLNK(st.st_mode)) {
    auto target = readSymlink(source);
    if (!target) return Status(target.error());
    if (::symlink(target->c_str(), destination.c_str()) != 0) return errnoStatus("copy", destination);
    return Status();
  }
  if (S_ISDIR(st.st_mode)) {
    // Created 0700 so the children can be written even when the source folder's own mode lacks
    // write permission; the real mode is applied at the end.
    if (::mkdir(destination.c_str(), 0700) != 0) return errnoStatus("copy", destination);
    auto names = listDirectory(source);
    if (!names) return Status(names.error());
    for (const auto& name : *names) {
      Status s = copyTree(Paths::join(source, name), Paths::join(destination, name));
      if (!s) return s;
      // Children's sidecars are copied one by one because listDirectory hides them. The top item's
      // sidecar is left to copy().
      carrySidecar(Paths::join(source, name), Paths::join(destination, name), true);
    }
    copyXattrs(source, destination);
    // Mode and times come after the children, because adding entries changes the folder's
    // modification time.
    if (::chmod(destination.c_str(), st.st_mode & 07777) != 0) return errnoStatus("copy", destination);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return Status();
  }
  // FIFOs, sockets and devices are refused rather than opened.
  if (!S_ISREG(st.st_mode)) return errnoStatus("copy", source, ENOTSUP);

  // O_NOFOLLOW makes the open fail if the source was replaced by a link after the lstat above.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return errnoStatus("copy", source);
  // O_EXCL never overwrites an existing item. The file stays 0600 until the source's mode is
  // applied after the contents.
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) return errnoStatus("copy", destination);
  std::vector<uint8_t> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::unlink(destination.c_str());
      return errnoStatus("copy", source, err);
    }
    if (n == 0) break;
    if (!writeAll(out.fd, buffer.data(), static_cast<size_t>(n))) {
      int err = errno;
      ::unlink(destination.c_str());
      return errnoStatus("copy", destination, err);
    }
  }
  copyXattrs(source, destination);
  // Mode and times are set after writing, so the writes do not move the modification time copied
  // from the source; the futimens result is not checked.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) return errnoStatus("copy", destination);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.fd, times);
  return Status();
}

}  // namespace

// Trailing slashes are dropped first. Examples: "a/b/" gives "a", "name" gives ".", "/a" gives
// "/", and "/" or "//" gives "/".
std::string parentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string nameOf(const std::string& path) { return lastPathComponent(path); }

// --- Errors -----------------------------------------------------------------------

Error posixError(int errnoValue, std::string_view operation, std::string_view path) {
  // The message is the operation, the path, then the system's text for the code.
  return Error{kPosixErrorDomain, errnoValue, fmt::format("{} {}: {}", operation, path, std::strerror(errnoValue))};
}

// The domain is compared too, so a code from another domain with the same number is not mistaken
// for an errno.
bool hasErrno(const Error& error, int errnoValue) {
  return error.domain == kPosixErrorDomain && error.code == errnoValue;
}

bool isNotFound(const Error& error) { return hasErrno(error, ENOENT); }

// --- Tests ----------------------------------------------------------------------------

bool exists(const std::string& path) {
  // Follows links, so a dangling link counts as missing; existsNoFollow sees the link itself.
  struct stat st {};
  return usablePath(path) && ::stat(path.c_str(), &st) == 0;
}

bool existsNoFollow(const std::string& path) {
  struct stat st {};
  return usablePath(path) && ::lstat(path.c_str(), &st) == 0;
}

// isDirectory follows links, so a link to a folder counts, while isRegularFile and isSymlink use
// lstat and judge the link itself.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return usablePath(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return usablePath(path) && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isSymlink(const std::string& path) {
  struct stat st {};
  return usablePath(path) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  // access checks with the process's real IDs, and only regular files qualify, so a searchable
  // folder is not "executable".
  return usablePath(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool isReadable(const std::string& path) { return usablePath(path) && ::access(path.c_str(), R_OK) == 0; }

Result<FileAttributes> attributes(const std::string& path, bool followLinks) {
  if (holdsNul(path)) return nulError("attributes");
  struct stat st {};
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return posixError(errno, "attributes", path);
  FileAttributes a = attributesOfStat(st);
  // Birth time where the file system records it, else the last status change.
  struct statx sx {};
  // A successful statx may still leave the birth time unfilled, so stx_mask is checked. Otherwise
  // creationDate stays as attributesOfStat set it.
  if (::statx(AT_FDCWD, path.c_str(), followLinks ? 0 : AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME))
    a.creationDate = static_cast<double>(sx.stx_btime.tv_sec) + sx.stx_btime.tv_nsec / 1e9;
  return a;
}

Status setMode(const std::string& path, mode_t mode) {
  if (holdsNul(path)) return nulError("chmod");
  if (::chmod(path.c_str(), mode) != 0) return errnoStatus("chmod", path);
  return Status();
}

// Sets access and modification time to the same value, following links. 1.25 splits into tv_sec 1
// and tv_nsec 250000000. For -1.5, truncation gives tv_sec -1 and a negative fraction, which is
// clamped to 0, so the result is -1.0.
Status setModificationDate(const std::string& path, double secondsSince1970) {
  if (holdsNul(path)) return nulError("utimensat");
  struct timespec t;
  t.tv_sec = static_cast<time_t>(secondsSince1970);
  t.tv_nsec = static_cast<long>((secondsSince1970 - static_cast<double>(t.tv_sec)) * 1e9);
  if (t.tv_nsec < 0) t.tv_nsec = 0;
  struct timespec times[2] = {t, t};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return errnoStatus("utimensat", path);
  return Status();
}

// --- Whole files ----------------------------------------------------------------------

Result<Data> readFile(const std::string& path, uint64_t maxBytes) {
  HV_ASSERT_MAY_BLOCK("a file read");
  if (holdsNul(path)) return nulError("read");
  // Non-blocking open: a pipe without a writer must not hold the reader before fstat.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return posixError(errno, "read", path);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return posixError(errno, "read", path);
  // A folder gets EISDIR; pipes, devices and other non-regular items get EINVAL before any read.
  if (S_ISDIR(st.st_mode)) return posixError(EISDIR, "read", path);
  if (!S_ISREG(st.st_mode)) return posixError(EINVAL, "read (not a regular file)", path);
  // The size is checked up front so an oversized file is refused without reading it.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return posixError(EFBIG, "read", path);
  Data data;
  data.reserve(static_cast<size_t>(st.st_size));
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError(errno, "read", path);
    }
    if (n == 0) break;
    // Checked again while reading, because the file can grow after fstat. With maxBytes 10 and a
    // file grown to 12 bytes, the read ends with EFBIG, so the returned data never exceeds the
    // limit.
    if (data.size() + static_cast<size_t>(n) > maxBytes) return posixError(EFBIG, "read", path);
    data.insert(data.end(), buffer, buffer + n);
  }
  return data;
}

Result<std::string> readText(const std::string& path, uint64_t maxBytes) {
  auto data = readFile(path, maxBytes);
  if (!data) return data.error();
  // The bytes are copied unchanged; no encoding is checked.
  return std::string(data->begin(), data->end());
}

Status writeFile(const std::string& path, const Data& data, const WriteOptions& options) {
  return writeFile(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), options);
}

// Two modes. The direct mode truncates and rewrites in place, so a failure can leave partial
// contents. The atomic mode writes a temporary file in the same folder, then fsyncs, closes and
// renames it over the path. Readers then see the old or the new contents, never a mix. Putting the
// rename itself on disk needs a later syncDirectory call.
Status writeFile(const std::string& path, std::string_view text, const WriteOptions& options) {
  if (path.empty()) return errnoStatus("write", path, ENOENT);
  if (holdsNul(path)) return nulError("write");
  if (options.createParents) {
    // Missing parents are created with mode 0755.
    Status s = createDirectory(parentOf(path), 0755, true);
    if (!s) return s;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (!options.atomic) {
    // Never writes through a link.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, options.mode));
    if (fd.fd < 0) return errnoStatus("write", path);
    // fchmod is needed because the mode given to open is masked by the umask, and an existing file
    // keeps its old mode.
    if (::fchmod(fd.fd, options.mode) != 0) return errnoStatus("write", path);
    if (!writeAll(fd.fd, bytes, text.size())) return errnoStatus("write", path);
    return Status();
  }
  std::string temp = temporaryTemplateFor(path);
  // mkostemp replaces the trailing XXXXXX in `temp` in place, so temp then names the file that
  // fail() unlinks and rename() moves.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.fd < 0) return errnoStatus("write", path);
  auto fail = [&](int err) {
    ::unlink(temp.c_str());
    return errnoStatus("write", path, err);
  };
  if (::fchmod(fd.fd, options.mode) != 0) return fail(errno);
  // An owner or group of -1 means "leave unchanged"; fchown runs only when at least one is set.
  if ((options.owner != static_cast<uid_t>(-1) || options.group != static_cast<gid_t>(-1)) &&
      ::fchown(fd.fd, options.owner, options.group) != 0)
    return fail(errno);
  if (!writeAll(fd.fd, bytes, text.size())) return fail(errno);
  if (::fsync(fd.fd) != 0) return fail(errno);
  // Closed by hand through release so a close error is seen before the rename; after release the
  // Fd no longer closes it.
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return Status();
}

namespace {
// Shared by the name builders and tests below, so a name made by one is recognized by the others.
constexpr std::string_view kTemporarySuffix = ".tmp-";
constexpr size_t kTemporaryRandomLength = 6;  // mkstemp's XXXXXX
}  // namespace

// The same folder keeps the later rename on one file system. For example, "/d/a.txt" gives
// "/d/.a.txt.tmp-XXXXXX" for mkostemp to fill.
std::string temporaryTemplateFor(const std::string& path) {
  return Paths::join(parentOf(path),
                     "." + nameOf(path) + std::string(kTemporarySuffix) + std::string(kTemporaryRandomLength, 'X'));
}

// Builds the same form as temporaryTemplateFor with six random letters or digits; it only forms
// the name and does not check that it is unused.
std::string temporaryNameFor(std::string_view name) {
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, seeded once, so threads never share its state.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string temporary = "." + std::string(name) + std::string(kTemporarySuffix);
  for (size_t i = 0; i < kTemporaryRandomLength; ++i) temporary += kLetters[random() % kLetters.size()];
  return temporary;
}

// The tail is 5 + 6 = 11 characters, so the shortest match has 13, as in ".a.tmp-Ab12Cd".
// isPlainFileName then rejects slashes and NULs.
bool isTemporaryFileName(std::string_view name) {
  const size_t tail = kTemporarySuffix.size() + kTemporaryRandomLength;
  // "." + at least one character of the name + ".tmp-" + six letters or digits.
  if (name.size() < 2 + tail || name.front() != '.') return false;
  if (name.substr(name.size() - tail, kTemporarySuffix.size()) != kTemporarySuffix) return false;
  for (char c : name.substr(name.size() - kTemporaryRandomLength))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return isPlainFileName(name);
}

bool isTemporaryFileNameOf(std::string_view name, std::string_view file) {
  const size_t tail = kTemporarySuffix.size() + kTemporaryRandomLength;
  // Compares the part between the leading dot and the tail. ".a.txt.tmp-Ab12Cd" has 17 characters,
  // 17 - 1 - 11 = 5, and substr(1, 5) is "a.txt".
  return isTemporaryFileName(name) && name.substr(1, name.size() - 1 - tail) == file;
}

// Every name is checked and removed relative to the folder descriptor, with links never followed.
// Only regular files owned by the effective user are removed. A name that fails is skipped
// silently, and the result lists only the names actually unlinked.
Result<std::vector<std::string>> removeTemporaryLeftovers(const std::string& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return posixError(errno, "clean", folder);
  auto names = listDirectory(folder);
  if (!names) return names.error();
  std::vector<std::string> removed;
  for (const std::string& name : *names) {
    if (!isTemporaryFileName(name)) continue;
    struct stat st {};
    // Looked at and removed relative to the folder opened, the name never followed.
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // Another user's file of the same form is not ours to judge.
    if (st.st_uid != ::geteuid()) continue;
    if (::unlinkat(dir.fd, name.c_str(), 0) == 0) removed.push_back(name);
  }
  return removed;
}

// fsync on the folder descriptor puts its entry changes, such as a rename by writeFile, on disk.
Status syncDirectory(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return errnoStatus("sync", path);
  if (::fsync(fd.fd) != 0) return errnoStatus("sync", path);
  return Status();
}

Status appendToFile(const std::string& path, std::string_view text, mode_t mode) {
  if (holdsNul(path)) return nulError("append");
  // O_APPEND puts every write at the current end. The mode applies only when the file is created,
  // and is subject to the umask. O_NOFOLLOW refuses a link as the last component.
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.fd < 0) return errnoStatus("append", path);
  if (!writeAll(fd.fd, reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
    return errnoStatus("append", path);
  }
  return Status();
}

// --- Folders and items ------------------------------------------------------------------

Status createDirectory(const std::string& path, mode_t mode, bool intermediates) {
  // Missing parents are created first, deepest last, each with the same mode.
  if (path.empty()) return errnoStatus("mkdir", path, ENOENT);
  if (holdsNul(path)) return nulError("mkdir");
  // stat follows links, so an existing folder, or a link to one, is success with no change to its
  // mode.
  if (isDirectory(path)) return Status();
  if (intermediates) {
    std::string parent = parentOf(path);
    // parentOf returns "/" for "/" and "." for a bare name, so the recursion stops there.
    if (parent != path && !isDirectory(parent)) {
      Status s = createDirectory(parent, mode, true);
      if (!s) return s;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // A folder made by someone else between the check and mkdir counts as success, but an existing
    // file still fails with EEXIST.
    if (errno == EEXIST && isDirectory(path)) return Status();
    return errnoStatus("mkdir", path);
  }
  // The umask must not change the mode asked for.
  if (::chmod(path.c_str(), mode) != 0) return errnoStatus("chmod", path);
  return Status();
}

// Uses lstat, so a link is unlinked, never its target. Folders are emptied depth first, and a
// child already gone is tolerated. The item's own sidecar is removed afterwards.
Status remove(const std::string& path) {
  if (holdsNul(path)) return nulError("remove");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errnoStatus("remove", path);
  if (S_ISDIR(st.st_mode)) {
    auto names = listDirectory(path);
    if (!names) return Status(names.error());
    // listDirectory hides sidecars; they go with the folder's contents.
    DIR* dir = ::opendir(path.c_str());
    if (dir) {
      while (dirent* e = ::readdir(dir)) {
        // Sidecars are appended after the sorted names. By then each child's remove has already
        // deleted its own sidecar, so those paths give ENOENT, which the loop ignores; sidecars
        // with no item are deleted here.
        if (isSidecarName(e->d_name)) names->push_back(e->d_name);
      }
      ::closedir(dir);
    }
    for (const auto& name : *names) {
      Status s = remove(Paths::join(path, name));
      if (!s && !isNotFound(s.error())) return s;
    }
    if (::rmdir(path.c_str()) != 0) return errnoStatus("remove", path);
  } else if (::unlink(path.c_str()) != 0) {
    return errnoStatus("remove", path);
  }
  std::string side = sidecarPath(path);
  // The sidecar's unlink result is not checked; the item itself is already gone.
  if (existsNoFollow(side)) ::unlink(side.c_str());
  return Status();
}

Status removeIfExists(const std::string& path) {
  Status s = remove(path);
  // Only "not found" is turned into success; every other failure passes through.
  if (!s && isNotFound(s.error())) return Status();
  return s;
}

Status copy(const std::string& source, const std::string& destination) {
  if (holdsNul(source) || holdsNul(destination)) return nulError("copy");
  if (!existsNoFollow(source)) return errnoStatus("copy", source, ENOENT);
  // Refuses an existing destination rather than merging into it or overwriting it.
  if (existsNoFollow(destination)) return errnoStatus("copy", destination, EEXIST);
  Status s = copyTree(source, destination);
  if (!s) {
    (void)removeIfExists(destination);
    return s;
  }
  carrySidecar(source, destination, true);
  return Status();
}

Status move(const std::string& source, const std::string& destination) {
  if (holdsNul(source) || holdsNul(destination)) return nulError("move");
  if (!existsNoFollow(source)) return errnoStatus("move", source, ENOENT);
  if (existsNoFollow(destination)) return errnoStatus("move", destination, EEXIST);
  if (::rename(source.c_str(), destination.c_str()) == 0) {
    // After a rename the sidecar is moved, not copied, so the source leaves none behind.
    carrySidecar(source, destination, false);
    return Status();
  }
  // Only a cross-device failure falls back to copy then remove; a failed copy leaves the source
  // untouched.
  if (errno != EXDEV) return errnoStatus("move", source);
  Status s = copy(source, destination);
  if (!s) return s;
  return remove(source);
}

// Puts `replacement` at `path` and deletes the old item. With no item at path, this is a move.
// When replacement lies on another device than path's folder, it is first copied to
// ".name.replacing" beside path. The exchange is tried first, then a two-rename fallback.
Status replaceItem(const std::string& path, const std::string& replacement) {
  if (holdsNul(path) || holdsNul(replacement)) return nulError("replace");
  if (!existsNoFollow(replacement)) return errnoStatus("replace", replacement, ENOENT);
  if (!existsNoFollow(path)) return move(replacement, path);
  // A replacement on another file system is first copied next to the path.
  std::string source = replacement;
  std::string staged;
  struct stat a {
  }, b{};
  if (::lstat(parentOf(path).c_str(), &a) == 0 && ::lstat(replacement.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
    staged = Paths::join(parentOf(path), "." + nameOf(path) + ".replacing");
    (void)removeIfExists(staged);
    Status s = copy(replacement, staged);
    if (!s) return s;
    source = staged;
  }
  // Keep the sidecars with their items through the exchange.
  SidecarMap oldSide = readSidecar(path);
  SidecarMap newSide = readSidecar(source);
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    if (!oldSide.empty() || !newSide.empty()) {
      (void)writeSidecar(path, newSide);
      (void)writeSidecar(source, oldSide);
    }
    // remove(source) also deletes the sidecar just written there.
    Status s = remove(source);  // the old item now sits at `source`
    // After staging, the original replacement still exists at its own path and is deleted too.
    if (!staged.empty()) (void)remove(replacement);
    return s;
  }
  // No exchange on this file system: move the old item aside, then put the new one in.
  std::string aside = Paths::join(parentOf(path), "." + nameOf(path) + ".old");
  (void)removeIfExists(aside);
  if (::rename(path.c_str(), aside.c_str()) != 0) return errnoStatus("replace", path);
  // If the new item cannot be put in, the old one is renamed back from the aside name, and the
  // first error is returned.
  if (::rename(source.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::rename(aside.c_str(), path.c_str());
    return errnoStatus("replace", path, err);
  }
  (void)writeSidecar(path, newSide);
  (void)writeSidecar(source, {});
  (void)remove(aside);
  if (!staged.empty()) (void)remove(replacement);
  return Status();
}

// Returns names without "." and "..", with sidecars hidden, sorted bytewise.
Result<std::vector<std::string>> listDirectory(const std::string& path) {
  HV_ASSERT_MAY_BLOCK("a folder read");
  if (holdsNul(path)) return nulError("list");
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return posixError(errno, "list", path);
  std::vector<std::string> names;
  // readdir signals both the end and a failure with null; errno is cleared first so only a real
  // failure leaves it set.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || isSidecarName(name)) continue;
    names.emplace_back(name);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return posixError(err, "list", path);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Up to `budget` entries of a folder (none when it cannot be read), sorted by name; `cut`
// tells whether names were left unread.
std::vector<WalkEntry> readWalkFolder(const std::string& path, size_t depth, size_t budget, bool& cut) {
  std::vector<WalkEntry> entries;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return entries;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || isSidecarName(name)) continue;
    if (entries.size() == budget) {
      cut = true;
      break;
    }
    // DT_LNK is not DT_DIR, so a link to a folder is never entered. DT_UNKNOWN falls back to
    // fstatat without following links.
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({path + "/" + std::string(name), folder, depth});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; });
  return entries;
}

}  // namespace

// Entries are counted when read, not when visited, and each folder gets the budget that remains.
// For example, with maxEntries 3, root folders a and b, and a holding x and y: root reads 2, and a
// gets budget 1, so it keeps one child and sets entriesReached. When b is reached, read equals 3,
// so b is left unread.
WalkEnd walkFolder(const std::string& path, const WalkBounds& bounds,
                   const std::function<bool(const WalkEntry&)>& visit) {
  HV_ASSERT_MAY_WAIT("a folder walk");
  WalkEnd end;
  if (holdsNul(path) || bounds.maxDepth == 0 || bounds.maxEntries == 0) return end;
  std::string root = path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // One level a folder, its entries and the next one to visit: depth first without
  // recursion, so a deep chain costs no more than the levels the bound lets in.
  struct Level {
    std::vector<WalkEntry> entries;
    size_t next = 0;
  };
  size_t read = 0;
  std::vector<Level> levels;
  auto enter = [&](const std::string& folder, size_t depth) {
    // end.entriesReached is passed as `cut`, so a folder stopped mid-read marks the walk.
    levels.push_back({readWalkFolder(folder, depth, bounds.maxEntries - read, end.entriesReached), 0});
    read += levels.back().entries.size();
  };
  enter(root, 1);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    // Copied out before `enter`, whose push_back can reallocate `levels` and leave `level` and its
    // entries dangling.
    const WalkEntry entry = std::move(level.entries[level.next++]);
    // A false return from visit ends the whole walk at once.
    if (!visit(entry)) break;
    if (!entry.isDirectory) continue;
    if (entry.depth >= bounds.maxDepth) {
      end.depthReached = true;
    } else if (read == bounds.maxEntries) {
      end.entriesReached = true;  // a folder left unread
    } else {
      enter(entry.path, entry.depth + 1);
    }
  }
  return end;
}

// The target is stored as given and need not exist; a relative target resolves against the link's
// folder.
Status createSymlink(const std::string& target, const std::string& linkPath) {
  if (holdsNul(target) || holdsNul(linkPath)) return nulError("symlink");
  if (::symlink(target.c_str(), linkPath.c_str()) != 0) return errnoStatus("symlink", linkPath);
  return Status();
}

Result<std::string> readSymlink(const std::string& path) {
  HV_ASSERT_MAY_BLOCK("a link read");
  if (holdsNul(path)) return nulError("readlink");
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return posixError(errno, "readlink", path);
  // readlink does not NUL-terminate, so the buffer is cut to the byte count returned.
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

Result<std::string> createTemporaryDirectory(std::string_view prefix, const std::string& parent) {
  if (holdsNul(prefix) || holdsNul(parent)) return nulError("mkdtemp");
  // An empty parent means the system temporary folder.
  std::string base = parent.empty() ? Paths::temporary() : parent;
  std::string pattern = Paths::join(base, std::string(prefix) + "XXXXXX");
  // mkdtemp fills the X's in place and creates the folder with mode 0700, so the pattern becomes
  // the returned path.
  if (!::mkdtemp(pattern.data())) return posixError(errno, "mkdtemp", pattern);
  return pattern;
}

// --- Paths from outside -------------------------------------------------------------

bool isPlainFileName(std::string_view name) {
  // True only for a single path component that is neither "." nor "..".
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos && !holdsNul(name);
}

// Joins a relative name under base, refusing anything absolute, any ".." component, or a name made
// only of dots and slashes. Each existing component is checked with lstat: a link gives ELOOP, and
// a non-folder that is not last gives ENOTDIR. Example: base "/srv" and "a/./b//c" give parts a,
// b, c. If /srv/a is a folder and /srv/a/b is missing, the result is /srv/a/b/c. Base itself is
// not checked.
Result<std::string> confinedPath(const std::string& base, std::string_view relative) {
  if (holdsNul(base) || holdsNul(relative)) return nulError("confine");
  if (relative.empty()) return posixError(EINVAL, "confine", "(empty name)");
  if (relative.front() == '/') return posixError(EINVAL, "confine", relative);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Uses <= so the text after the last slash is taken too; the empty part left by a trailing slash
  // is dropped.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (part == "..") return posixError(EINVAL, "confine", relative);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return posixError(EINVAL, "confine", relative);
  std::string current = base;
  bool checking = true;
  for (size_t i = 0; i < parts.size(); ++i) {
    current = Paths::join(current, parts[i]);
    if (!checking) continue;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        checking = false;  // nothing below a missing name can be a link yet
        continue;
      }
      return posixError(errno, "confine", current);
    }
    if (S_ISLNK(st.st_mode)) return posixError(ELOOP, "confine", current);
    if (i + 1 < parts.size() && !S_ISDIR(st.st_mode)) return posixError(ENOTDIR, "confine", current);
  }
  return current;
}

// Builds the physical path of an absolute path. Existing components pass through realpath,
// following links, while missing ones are kept as written. ".." is applied to what has been
// resolved so far. For example, with /x/link pointing to /z/w, "/x/link/../y" becomes "/z/w", then
// "/z", then "/z/y".
Result<std::string> resolvedCreatingMissing(const std::string& path) {
  if (holdsNul(path)) return nulError("resolve");
  if (path.empty() || path.front() != '/') return posixError(EINVAL, "resolve", path);
  std::string current = "/";
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      current = parentOf(current);
      continue;
    }
    std::string next = Paths::join(current, part);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return posixError(errno, "resolve", next);
      current = std::move(next);  // to be created: a plain folder, no link
      continue;
    }
    // realpath returns malloc'd memory; the unique_ptr frees it with free on every path.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(next.c_str(), nullptr), &::free);
    if (!real) return posixError(errno, "resolve", next);
    current = real.get();
  }
  return current;
}

// Compares the physical resolution with the resolution of the lexically normalized text, in which
// ".." cancels the previous name. In the example above, the walk gives "/z/y" while the text
// normalizes to "/x/y", so the answer is false. A relative path fails with EINVAL.
Result<bool> walksAsItReads(const std::string& path) {
  Result<std::string> walked = resolvedCreatingMissing(path);
  if (!walked.ok()) return walked.error();
  Result<std::string> read = resolvedCreatingMissing(std::filesystem::path(path).lexically_normal().string());
  if (!read.ok()) return read.error();
  return *walked == *read;
}

// --- Extended attributes ----------------------------------------------------------------

std::string linuxXattrName(std::string_view name) { return "user." + std::string(name); }

void setXattrSidecarForced(bool forced) { gSidecarForced = forced; }

bool usesXattrSidecar(const std::string& path) { return !holdsNul(path) && sidecarFor(path); }

// The kernel value is fetched with a size query, then a read, and is refused with E2BIG before
// allocating if it is larger than maxBytes. The sidecar is used only when sidecarFor says so or
// the kernel call reports "not supported"; a kernel ENODATA is returned as it is.
Result<Data> getXattr(const std::string& path, std::string_view name, size_t maxBytes) {
  if (holdsNul(path) || holdsNul(name)) return nulError("getxattr");
  if (!exists(path)) return posixError(ENOENT, "getxattr", path);
  if (!sidecarFor(path)) {
    std::string lname = linuxXattrName(name);
    ssize_t size = ::getxattr(path.c_str(), lname.c_str(), nullptr, 0);
    if (size >= 0) {
      if (static_cast<size_t>(size) > maxBytes) return posixError(E2BIG, "getxattr", path);
      Data value(static_cast<size_t>(size));
      size = ::getxattr(path.c_str(), lname.c_str(), value.data(), value.size());
      if (size >= 0) {
        value.resize(static_cast<size_t>(size));
        return value;
      }
    }
    // errno comes from whichever getxattr failed. If the value grew between the two calls, for
    // example, the second fails, and that error is returned.
    if (!refusesXattrs(errno)) return posixError(errno, "getxattr", path);
  }
  SidecarMap map = readSidecar(path);
  auto it = map.find(std::string(name));
  if (it == map.end()) return posixError(ENODATA, "getxattr", path);
  if (it->second.size() > maxBytes) return posixError(E2BIG, "getxattr", path);
  return it->second;
}

Status setXattr(const std::string& path, std::string_view name, const Data& value) {
  if (holdsNul(path) || holdsNul(name)) return nulError("setxattr");
  if (!exists(path)) return errnoStatus("setxattr", path, ENOENT);
  if (!sidecarFor(path)) {
    std::string lname = linuxXattrName(name);
    // Flags 0 mean create or replace.
    if (::setxattr(path.c_str(), lname.c_str(), value.data(), value.size(), 0) == 0) return Status();
    if (!refusesXattrs(errno)) return errnoStatus("setxattr", path);
  }
  // The sidecar is rewritten as a whole: read, change one name, write back.
  SidecarMap map = readSidecar(path);
  map[std::string(name)] = value;
  return writeSidecar(path, map);
}

Status removeXattr(const std::string& path, std::string_view name) {
  if (holdsNul(path) || holdsNul(name)) return nulError("removexattr");
  if (!exists(path)) return errnoStatus("removexattr", path, ENOENT);
  if (!sidecarFor(path)) {
    std::string lname = linuxXattrName(name);
    if (::removexattr(path.c_str(), lname.c_str()) == 0) return Status();
    if (!refusesXattrs(errno)) return errnoStatus("removexattr", path);
  }
  SidecarMap map = readSidecar(path);
  // Removing a name not present gives ENODATA, as in the kernel path.
  if (map.erase(std::string(name)) == 0) return errnoStatus("removexattr", path, ENODATA);
  return writeSidecar(path, map);
}

Result<std::vector<std::string>> listXattrs(const std::string& path) {
  if (holdsNul(path)) return nulError("listxattr");
  if (!exists(path)) return posixError(ENOENT, "listxattr", path);
  std::vector<std::string> out;
  if (!sidecarFor(path)) {
    ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    // A "not supported" error yields no kernel names, and only the sidecar is read.
    if (size < 0 && !refusesXattrs(errno)) return posixError(errno, "listxattr", path);
    if (size > 0) {
      std::string names(static_cast<size_t>(size), '\0');
      size = ::listxattr(path.c_str(), names.data(), names.size());
      if (size < 0) return posixError(errno, "listxattr", path);
      names.resize(static_cast<size_t>(size));
      size_t start = 0;
      while (start < names.size()) {
        std::string name = names.c_str() + start;
        start += name.size() + 1;
        // substr(5) drops the "user." prefix, matching the names the other calls take.
        if (name.rfind("user.", 0) == 0) out.push_back(name.substr(5));
      }
    }
  }
  // The sidecar is merged even when the kernel path was used, skipping duplicates, and the whole
  // list is then sorted.
  for (const auto& [name, value] : readSidecar(path)) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace hv::files
