// A folder held open, and what lies beneath it reached by descriptor: no link is followed
// and nothing leads out of it, whatever is renamed or swapped with a link on the way while
// the walk runs (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the kernel has
// it, else one O_NOFOLLOW step per name). A walk meeting a link fails with ELOOP.
//
// Relative paths may not be absolute nor hold ".." or a NUL (EINVAL); "." and empty names
// are skipped, so "" is the folder itself. Errors are kPosixErrorDomain errors naming the
// path reached by (`path()` joined with the relative path).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hv/error.h"
#include "hv/files.h"

namespace hv {

// An open file or folder, closed when the last copy goes.
class OpenFile {
 public:
  explicit OpenFile(int fd);
  int fd() const { return *fd_; }
  // Closes it now, for every copy; false when the system reports a failed write.
  bool close() const;
  // Its own attributes, whatever its name is by now.
  Result<files::FileAttributes> attributes() const;
  // Writes all of `bytes` (at the end for a file opened with O_APPEND).
  Status write(std::string_view bytes) const;
  // A path that reaches this open item itself, wherever its name has gone meanwhile
  // (for calls that take a path).
  std::string path() const;

 private:
  std::shared_ptr<int> fd_;
};

class DirectoryBeneath {
 public:
  // The folder at `path` (the caller's own: links followed), made with its missing parents
  // (`mode`) first when `create`.
  static Result<DirectoryBeneath> open(const std::string& path, bool create = false, mode_t mode = 0755);

  // The folder at `relative` beneath this one. With `create`, missing folders are made one by
  // one with `mode` exactly, and `made` hears each one's path relative to this folder.
  Result<DirectoryBeneath> openDirectory(std::string_view relative, bool create = false, mode_t mode = 0755,
                                         const std::function<void(const std::string&)>& made = nullptr) const;
  // The file at `relative` opened with open(2) `flags`; O_CREAT makes it with `mode` exactly.
  Result<OpenFile> openFile(std::string_view relative, int flags, mode_t mode = 0644) const;
  // The item at `relative`, a link not followed.
  Result<files::FileAttributes> attributes(std::string_view relative) const;
  // The held folder's own, whatever its path leads to by now.
  Result<files::FileAttributes> attributes() const { return folder_.attributes(); }
  Status makeDirectory(std::string_view relative, mode_t mode = 0755) const;
  Status createSymlink(const std::string& target, std::string_view relative) const;
  // Removes a file, a link or a whole folder tree; links are removed, never followed. A folder
  // more than kRemoveDepthLimit levels down stays with the folders above it (ELOOP): each
  // level holds a descriptor while the walk is beneath it.
  Status remove(std::string_view relative) const;
  static constexpr size_t kRemoveDepthLimit = 256;
  // Removes a file or a link; a folder there stays (EISDIR), whatever was checked before.
  Status removeFile(std::string_view relative) const;
  // Renames within this folder's tree (both beneath it).
  Status rename(std::string_view from, std::string_view to) const;
  // The names in the folder (without "." and ".."), in the order the folder gives them; the
  // first `limit` of them.
  Result<std::vector<std::string>> list(std::string_view relative = {}, size_t limit = SIZE_MAX) const;
  // Calls `visit` with each name in the folder (without "." and ".."), in the order the folder
  // gives them, until it answers false: read as they come, never all held at once.
  Status forEachName(std::string_view relative, const std::function<bool(std::string_view name)>& visit) const;
  // Written to a temporary file beside it, synced, then renamed over it (a link there is
  // replaced, not followed).
  Status writeFile(std::string_view relative, std::string_view text, mode_t mode = 0644) const;
  // Sets the folder's modification (and access) time, seconds since 1970.
  Status setModificationDate(double secondsSince1970) const;

  int fd() const { return folder_.fd(); }
  // The path this folder was reached by: for messages, never walked again.
  const std::string& path() const { return path_; }
  // Tests: walk one name at a time, as on a kernel without openat2.
  static void setStepwiseForced(bool forced);

 private:
  DirectoryBeneath(OpenFile folder, std::string path) : folder_(std::move(folder)), path_(std::move(path)) {}
  // The folder holding the last name of `relative`, and that name; EINVAL for "" (no name).
  Result<std::pair<DirectoryBeneath, std::string>> parentOf(std::string_view relative) const;

  OpenFile folder_;
  std::string path_;
};

}  // namespace hv
