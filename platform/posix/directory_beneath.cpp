/*
 * Opens and changes files and folders only beneath an open folder descriptor, so that a relative
 * path from outside cannot climb above it through ".." or symbolic links. namesOf splits a path
 * into names. openBeneath then resolves them with openat2 confined to the folder, or with one
 * openat per name without following links when openat2 is refused or stepwise mode is forced. Most
 * DirectoryBeneath methods open the parent through parentOf and then act on the last name with an
 * *at call. Copies of an OpenFile share one descriptor, which is closed when the last copy goes.
 * Errors name the base path joined with the relative one.
 */
#include "hv/directory_beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <utility>

#include "hv/files.h"
#include "hv/paths.h"
#include "stat_attributes.h"

namespace hv {
namespace {

// Set through setStepwiseForced. While it is true, openBeneath skips openat2 and walks the path
// name by name.
std::atomic<bool> gStepwiseForced{false};
// Latched the first time openat2 answers ENOSYS or EPERM, and kept for every later open in the
// process; nothing resets it.
std::atomic<bool> gNoOpenat2{false};

// The path named in the error is base joined with relative, or base alone when relative is empty:
// base "/d" with "a/b" gives "/d/a/b".
Error walkError(int err, std::string_view operation, const std::string& base, std::string_view relative) {
  return files::posixError(err, operation, relative.empty() ? base : Paths::join(base, std::string(relative)));
}

// The names of a relative path from outside; nullopt when it is absolute or holds ".." or a NUL.
std::optional<std::vector<std::string>> namesOf(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos || (!relative.empty() && relative.front() == '/'))
    return std::nullopt;
  std::vector<std::string> names;
  size_t start = 0;
  // Using <= lets the text after the last slash count as a name. For "a/", the name "a" is
  // followed by an empty one, which is skipped. Empty input gives no names, which means the folder
  // itself.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view name = relative.substr(start, end - start);
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

// Rebuilds a path for openat2: {"a","b"} gives "a/b", and no names gives "." so that the folder
// itself opens.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : "/") + name;
  return text.empty() ? "." : text;
}

// After a failed open: O_NOFOLLOW with O_DIRECTORY answers ENOTDIR for a link, which is
// named ELOOP here as for any other link met. Answers -1.
int nameLink(int dirfd, const std::string& name) {
  struct stat st {};
  // Reads the errno of the failed open, so it must run right after that open.
  if (errno == ENOTDIR && ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    errno = ELOOP;
  return -1;
}

// Opens `names` beneath the folder `dirfd` (none: the folder again); -1 with errno set.
int openBeneath(int dirfd, const std::vector<std::string>& names, int flags, mode_t mode) {
  // O_NOFOLLOW also applies to the last name, so a link there is never followed, whichever route
  // is taken below.
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (!gStepwiseForced && !gNoOpenat2) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) ? mode : 0;
    // RESOLVE_BENEATH refuses any step above dirfd, including absolute paths. NO_SYMLINKS refuses
    // any link on the way, which matches the stepwise walk.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path = joined(names);
    for (int attempt = 0;; ++attempt) {
      const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if ((errno == EINTR || errno == EAGAIN) && attempt < 100) continue;  // a rename raced the lookup
      if (errno == ENOTDIR) break;  // a link or a file on the way: the steps below tell which
      if (errno != ENOSYS && errno != EPERM) return -1;
      gNoOpenat2 = true;  // an old kernel or a filter refusing the call: step by step from now on
      break;
    }
  }
  // With no names, the folder opens itself through ".", which gives a fresh descriptor for dirfd.
  if (names.empty()) return ::openat(dirfd, ".", flags, mode);
  int current = dirfd;
  // Every name but the last is opened as a folder without following links. Each descriptor on the
  // way is closed as soon as the next is open, and dirfd itself is never closed.
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    int next = ::openat(current, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) next = nameLink(current, names[i]);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    if (current != dirfd) ::close(current);
    if (next < 0) {
      errno = err;
      return -1;
    }
    current = next;
  }
  int fd = ::openat(current, names.back().c_str(), flags, mode);
  if (fd < 0) fd = nameLink(current, names.back());
  const int err = errno;
  if (current != dirfd) ::close(current);
  errno = err;
  return fd;
}

// O_DIRECTORY makes the open fail with ENOTDIR for anything but a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY;

// Calls `visit` with each name in the open folder `fd` (without "." and "..") until it answers
// false; the descriptor stays open. -1 with errno set when it cannot be read.
int visitNamesIn(int fd, const std::function<bool(std::string_view)>& visit) {
  // Reads through a duplicate because closedir closes the descriptor it was given; this keeps the
  // caller's fd open.
  const int copy = ::dup(fd);
  DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
  if (!dir) {
    if (copy >= 0) ::close(copy);
    return -1;
  }
  int err = 0;  // readdir's own: what `visit` did may set errno too
  for (;;) {
    // Reset before each call, because readdir answers null both at the end, leaving errno
    // untouched, and on an error.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && !visit(name)) break;
  }
  ::closedir(dir);
  errno = err;
  return err == 0 ? 0 : -1;
}

// The first `limit` names in the open folder `fd` (without "." and ".."), in `names`; the
// descriptor stays open. -1 with errno set when it cannot be read.
int namesIn(int fd, std::vector<std::string>& names, size_t limit = SIZE_MAX) {
  // A limit of 0 answers at once without reading the folder.
  if (limit == 0) return 0;
  return visitNamesIn(fd, [&](std::string_view name) {
    names.emplace_back(name);
    // Reading stops once limit names are held: with limit 2, it stops after the second name.
    return names.size() < limit;
  });
}

// Removes the item `name` in the folder `dirfd`, a folder with all it holds, without
// recursion: a stack of levels, each one descriptor and the names left to remove, no deeper
// than the bound. A folder beyond it stays with its parents (`tooDeep`), and so does what
// cannot be removed; links are removed, never followed. Answers -1 with errno set when
// anything stays.
int removeAt(int dirfd, const std::string& name, bool& tooDeep) {
  tooDeep = false;
  // Tried as a file first, so a file or link goes with one call. EISDIR, or EPERM, which POSIX
  // allows for unlinking a folder, leads into the folder walk.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  struct Level {
    OpenFile folder;
    std::string name;  // in the level above
    std::vector<std::string> names;
    // Index of the next name in names to try.
    size_t next = 0;
    int error = 0;  // of the first item that stayed
  };
  std::vector<Level> levels;
  // Opens the folder without following a link and reads all its names before pushing the level. It
  // answers false with errno set when either step fails, and the level's OpenFile then closes the
  // descriptor.
  auto enter = [&](int parent, const std::string& folderName) {
    const int fd = ::openat(parent, folderName.c_str(), kFolderFlags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    Level level{OpenFile(fd), folderName, {}, 0, 0};
    if (namesIn(fd, level.names) != 0) return false;
    levels.push_back(std::move(level));
    return true;
  };
  // When the top folder cannot be opened or read, nothing is removed.
  if (!enter(dirfd, name)) return -1;
  int result = 0;
  while (!levels.empty()) {
    Level& level = levels.back();
    // Every name has been tried, so the level is popped. Its folder is removed only when nothing
    // inside stayed. Otherwise its error goes to the parent level, or becomes the result at the
    // top.
    if (level.next == level.names.size()) {
      const int error = level.error;
      // The name is moved out before pop_back, which destroys the level and closes its descriptor.
      const std::string folderName = std::move(level.name);
      levels.pop_back();
      const int parent = levels.empty() ? dirfd : levels.back().folder.fd();
      int stayed = error;
      // ENOENT means the folder is already gone, which counts as removed.
      if (stayed == 0 && ::unlinkat(parent, folderName.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) stayed = errno;
      if (stayed != 0 && levels.empty()) result = stayed;
      if (stayed != 0 && !levels.empty() && levels.back().error == 0) levels.back().error = stayed;
      continue;
    }
    const std::string& inner = level.names[level.next++];
    // An item that vanished meanwhile (ENOENT) counts as removed.
    if (::unlinkat(level.folder.fd(), inner.c_str(), 0) == 0 || errno == ENOENT) continue;
    int err = errno;
    if (err == EISDIR || err == EPERM) {
      // Once the stack holds kRemoveDepthLimit levels, no deeper folder is entered. It stays with
      // ELOOP, and tooDeep is reported.
      if (levels.size() >= DirectoryBeneath::kRemoveDepthLimit) {
        tooDeep = true;
        err = ELOOP;
      } else if (enter(level.folder.fd(), inner) || errno == ENOENT) {
        continue;
      } else if (errno != ENOTDIR) {  // not a folder: what unlinkat said stands
        err = errno;
      }
    }
    // Only the first error of a level is kept. The loop goes on with the remaining names, so as
    // much as possible is removed.
    if (level.error == 0) level.error = err;
  }
  if (result == 0) return 0;
  errno = result;
  return -1;
}

}  // namespace

// ---- OpenFile ----------------------------------------------------------------------------

OpenFile::OpenFile(int fd)
    : fd_(new int(fd), [](int* owned) {
        // A negative value, as left by close(), is not closed again.
        if (*owned >= 0) ::close(*owned);
        delete owned;
      }) {}

bool OpenFile::close() const {
  if (*fd_ < 0) return true;
  // exchange stores -1 before closing, so the deleter skips the descriptor later. Calling close
  // again answers true.
  return ::close(std::exchange(*fd_, -1)) == 0;
}

// Names the descriptor through procfs. It is used in error messages.
std::string OpenFile::path() const { return "/proc/self/fd/" + std::to_string(fd()); }

Result<files::FileAttributes> OpenFile::attributes() const {
  struct stat st {};
  if (::fstat(fd(), &st) != 0) return files::posixError(errno, "attributes", path());
  return files::attributesOfStat(st);
}

Status OpenFile::write(std::string_view bytes) const {
  // Loops over partial writes and retries on EINTR. A write that answers 0 is reported as EIO.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return files::posixError(n < 0 ? errno : EIO, "write", path());
    done += static_cast<size_t>(n);
  }
  return Status();
}

// ---- DirectoryBeneath ------------------------------------------------------------------------

void DirectoryBeneath::setStepwiseForced(bool forced) { gStepwiseForced = forced; }

Result<DirectoryBeneath> DirectoryBeneath::open(const std::string& path, bool create, mode_t mode) {
  if (create) {
    // The folder is made first, if asked, through files::createDirectory.
    if (Status made = files::createDirectory(path, mode, true); !made) return made.error();
  }
  // An empty path, or one holding a NUL, is refused with EINVAL, even after a create.
  if (path.empty() || path.find('\0') != std::string::npos) return files::posixError(EINVAL, "open", path);
  // The base is opened with a plain open, which follows links. Only what lies beneath it is
  // confined.
  const int fd = ::open(path.c_str(), kFolderFlags | O_CLOEXEC);
  if (fd < 0) return files::posixError(errno, "open", path);
  return DirectoryBeneath(OpenFile(fd), path);
}

Result<DirectoryBeneath> DirectoryBeneath::openDirectory(std::string_view relative, bool create, mode_t mode,
                                                         const std::function<void(const std::string&)>& made) const {
  const auto names = namesOf(relative);
  if (!names) return walkError(EINVAL, "open", path_, relative);
  // The path for messages: base "/d" with "./a//b" gives "/d/a/b".
  const std::string reached = names->empty() ? path_ : Paths::join(path_, joined(*names));
  const int opened = openBeneath(fd(), *names, kFolderFlags, 0);
  // Only ENOENT with create takes the name-by-name route; any other failure is reported below.
  if (opened < 0 && errno == ENOENT && create) {
    // One name at a time from here, making what is missing.
    OpenFile current(::dup(this->fd()));
    std::string madePath;
    for (const std::string& name : *names) {
      madePath += (madePath.empty() ? "" : "/") + name;
      int next = ::openat(current.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) next = nameLink(current.fd(), name);
      if (next < 0 && errno == ENOENT) {
        // EEXIST is tolerated when the folder appeared between the openat and the mkdirat. The
        // 0700 is replaced by fchmod below.
        if (::mkdirat(current.fd(), name.c_str(), 0700) != 0 && errno != EEXIST)
          return walkError(errno, "mkdir", path_, madePath);
        next = ::openat(current.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW | O_CLOEXEC);
        // The umask must not change the mode asked for.
        if (next >= 0 && ::fchmod(next, mode) != 0) {
          ::close(next);
          return walkError(errno, "chmod", path_, madePath);
        }
        // Called with the path relative to this folder, such as "a/b", for each name that was
        // missing when first opened.
        if (next >= 0 && made) made(madePath);
      }
      if (next < 0) return walkError(errno, "open", path_, madePath);
      current = OpenFile(next);
    }
    return DirectoryBeneath(current, reached);
  }
  if (opened < 0) return walkError(errno, "open", path_, relative);
  return DirectoryBeneath(OpenFile(opened), reached);
}

Result<OpenFile> DirectoryBeneath::openFile(std::string_view relative, int flags, mode_t mode) const {
  const auto names = namesOf(relative);
  // A file needs at least one name, so "" and "." are refused.
  if (!names || names->empty()) return walkError(EINVAL, "open", path_, relative);
  const int opened = openBeneath(fd(), *names, flags, mode);
  if (opened < 0) return walkError(errno, "open", path_, relative);
  // Wrapped before fchmod, so the descriptor is closed when fchmod fails.
  OpenFile file(opened);
  // The mode is applied whenever O_CREAT is given, whatever the umask, and also to a file that
  // already existed.
  if ((flags & O_CREAT) && ::fchmod(opened, mode) != 0) return walkError(errno, "chmod", path_, relative);
  return file;
}

// "a/b/c" gives the folder "a/b", opened beneath this one, and the name "c". "c" alone gives this
// folder and "c".
Result<std::pair<DirectoryBeneath, std::string>> DirectoryBeneath::parentOf(std::string_view relative) const {
  const auto names = namesOf(relative);
  if (!names || names->empty()) return walkError(EINVAL, "open", path_, relative);
  std::vector<std::string> parent(names->begin(), names->end() - 1);
  if (parent.empty()) return std::pair<DirectoryBeneath, std::string>(*this, names->back());
  Result<DirectoryBeneath> folder = openDirectory(joined(parent));
  if (!folder) return folder.error();
  return std::pair<DirectoryBeneath, std::string>(*folder, names->back());
}

Result<files::FileAttributes> DirectoryBeneath::attributes(std::string_view relative) const {
  auto at = parentOf(relative);
  if (!at) return at.error();
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW gives a link's own attributes, not those of its target.
  if (::fstatat(at->first.fd(), at->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return walkError(errno, "attributes", path_, relative);
  return files::attributesOfStat(st);
}

Status DirectoryBeneath::makeDirectory(std::string_view relative, mode_t mode) const {
  auto at = parentOf(relative);
  if (!at) return at.error();
  if (::mkdirat(at->first.fd(), at->second.c_str(), mode) != 0) return walkError(errno, "mkdir", path_, relative);
  // Opened after mkdirat so that fchmod can set the mode despite the umask. A name already there
  // fails with EEXIST.
  const int fd = ::openat(at->first.fd(), at->second.c_str(), kFolderFlags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return walkError(errno, "open", path_, relative);
  OpenFile made(fd);
  if (::fchmod(fd, mode) != 0) return walkError(errno, "chmod", path_, relative);
  return Status();
}

Status DirectoryBeneath::createSymlink(const std::string& target, std::string_view relative) const {
  // The target is stored as given and never resolved here; only a NUL is refused.
  if (target.find('\0') != std::string::npos) return walkError(EINVAL, "symlink", path_, relative);
  auto at = parentOf(relative);
  if (!at) return at.error();
  if (::symlinkat(target.c_str(), at->first.fd(), at->second.c_str()) != 0)
    return walkError(errno, "symlink", path_, relative);
  return Status();
}

Status DirectoryBeneath::remove(std::string_view relative) const {
  auto at = parentOf(relative);
  if (!at) return at.error();
  bool tooDeep = false;
  if (removeAt(at->first.fd(), at->second, tooDeep) == 0) return Status();
  Error error = walkError(errno, "remove", path_, relative);
  // The walk's error text is replaced by one that names the depth bound.
  if (tooDeep)
    error.description = "remove " + Paths::join(path_, std::string(relative)) + ": refused beneath " +
                        std::to_string(kRemoveDepthLimit) + " levels of folders, which stay";
  return error;
}

Status DirectoryBeneath::removeFile(std::string_view relative) const {
  auto at = parentOf(relative);
  if (!at) return at.error();
  if (::unlinkat(at->first.fd(), at->second.c_str(), 0) != 0) return walkError(errno, "remove", path_, relative);
  return Status();
}

Status DirectoryBeneath::rename(std::string_view from, std::string_view to) const {
  auto source = parentOf(from);
  if (!source) return source.error();
  auto destination = parentOf(to);
  if (!destination) return destination.error();
  // Both sides are resolved beneath this folder. Any error names the source path.
  if (::renameat(source->first.fd(), source->second.c_str(), destination->first.fd(), destination->second.c_str()) != 0)
    return walkError(errno, "rename", path_, from);
  return Status();
}

Result<std::vector<std::string>> DirectoryBeneath::list(std::string_view relative, size_t limit) const {
  Result<DirectoryBeneath> folder = openDirectory(relative);
  if (!folder) return folder.error();
  std::vector<std::string> names;
  // limit is passed through, so a listing can stop early.
  if (namesIn(folder->fd(), names, limit) != 0) return walkError(errno, "list", path_, relative);
  return names;
}

Status DirectoryBeneath::forEachName(std::string_view relative,
                                     const std::function<bool(std::string_view name)>& visit) const {
  Result<DirectoryBeneath> folder = openDirectory(relative);
  if (!folder) return folder.error();
  if (visitNamesIn(folder->fd(), visit) != 0) return walkError(errno, "list", path_, relative);
  return Status();
}

Status DirectoryBeneath::writeFile(std::string_view relative, std::string_view text, mode_t mode) const {
  // Writes a fresh temporary file in the same folder, syncs it, then renames it over the name. A
  // reader sees either the old content or all of the new.
  auto at = parentOf(relative);
  if (!at) return at.error();
  const int folder = at->first.fd();
  std::string temporary;
  int fd = -1;
  // Up to 100 names are tried while O_EXCL answers EEXIST; any other error stops at once.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = files::temporaryNameFor(at->second);
    // Mode 0600 holds until fchmod sets the one asked for.
    fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return walkError(errno, "write", path_, relative);
  OpenFile file(fd);
  // Removes the temporary file, so no partial file is left under its name.
  auto fail = [&](int err) {
    ::unlinkat(folder, temporary.c_str(), 0);
    return Status(walkError(err, "write", path_, relative));
  };
  if (::fchmod(fd, mode) != 0) return fail(errno);
  // The write error's code is carried on as the errno value.
  if (Status written = file.write(text); !written) return fail(static_cast<int>(written.error().code));
  if (::fsync(fd) != 0) return fail(errno);
  if (::renameat(folder, temporary.c_str(), folder, at->second.c_str()) != 0) return fail(errno);
  return Status();
}

Status DirectoryBeneath::setModificationDate(double secondsSince1970) const {
  struct timespec date;
  date.tv_sec = static_cast<time_t>(secondsSince1970);
  // 1.25 gives tv_sec 1 and tv_nsec 250000000. For -1.5, tv_sec is -1 and the fraction -0.5 is
  // clamped to 0. Both access and modification times get this date.
  date.tv_nsec = std::max(0L, static_cast<long>((secondsSince1970 - static_cast<double>(date.tv_sec)) * 1e9));
  const struct timespec times[2] = {date, date};
  if (::futimens(fd(), times) != 0) return files::posixError(errno, "utimensat", path_);
  return Status();
}

}  // namespace hv
