// A file's attributes as stat(2) reports them (the creation date: its last status change).
#pragma once

#include <sys/stat.h>

#include "hv/files.h"

namespace hv::files {

inline FileAttributes attributesOfStat(const struct stat& st) {
  FileAttributes attributes;
  // The type is Symlink only when st came from lstat, since stat follows links.
  attributes.type = S_ISREG(st.st_mode)   ? FileType::Regular
                    : S_ISDIR(st.st_mode) ? FileType::Directory
                    : S_ISLNK(st.st_mode) ? FileType::Symlink
                                          : FileType::Other;
  attributes.size = static_cast<uint64_t>(st.st_size);
  // Seconds plus a fraction: tv_sec 10 and tv_nsec 500000000 give 10.5.
  attributes.modificationDate = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  attributes.creationDate = static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  attributes.mode = st.st_mode & 07777;
  attributes.ownerId = st.st_uid;
  attributes.groupId = st.st_gid;
  attributes.device = static_cast<uint64_t>(st.st_dev);
  attributes.inode = static_cast<uint64_t>(st.st_ino);
  return attributes;
}

}  // namespace hv::files
