// Password-protected zip backups of an external application's working files, one backup
// folder per data file under Application Support, restored into the working folder with a
// manifest that tells the application what came back. Backups older than about a week
// are deleted instead of restored.
#pragma once

#include <cstdint>
#include <string>

#include "core/SSZipArchive.h"
#include "hv/directory_beneath.h"

namespace HVApplicationBackups {

inline constexpr const char* kManifestName = "_.bak-manifest";
inline constexpr const char* kExpiredManifest = ";$EE";
inline constexpr const char* kNoBackupManifest = ";$NE";

// "$HOME/Library/Application Support/ORN/.backup/<data file>/"; empty when the data file
// is not a plain name (a separator, a NUL, "." or "..").
std::string getBackupRootPath(const std::string& dataFile);
// The archives' password for a data file: SHA-1 of the name and the shipped constant.
std::string passwordFor(const std::string& dataFile);

// A backup on the main thread (it reads the password from the settings), of the working file
// at `workingPath` with a leading "~" expanded.
void backupDataFile(const std::string& dataFile, const std::string& pristinePath, const std::string& workingPath,
                    const std::string& basePath);
// A restore into the folder at `workingFolder`, made when missing, links on its way followed:
// for a folder the caller trusts. The page's and the channel's restores go into the working
// folder only (HVCommandChannel::restoreInWorkingFolder).
void restoreDataFiles(const std::string& dataFile, const std::string& workingFolder);
// The same from any thread, with the password (passwordFor, on the main thread). The backup
// reads `source` (a path that reaches the working file, which may be one already opened);
// the restore writes into a folder held open, by descriptor beneath it, each archive
// unpacking at most `maxUnzippedBytes`.
// A backup writes its archive whole before it replaces the old one, in a folder of its own
// that a later backup or restore removes once the process that made it has ended.
void backupFrom(const std::string& dataFile, const std::string& password, const std::string& workingPath,
                const std::string& basePath, const std::string& source);
void restoreInto(const std::string& dataFile, const std::string& password, const hv::DirectoryBeneath& workingFolder,
                 uint64_t maxUnzippedBytes = kSSZipDefaultMaxUnzippedBytes);
// Removes the temporaries that restores of processes that have ended (killed half way) made
// and left, each one only while it is still the file the restore made; every restore does
// this first. A file of the application's named like one is the application's.
void removeUnpackLeftovers();
bool isBackupExpired(const std::string& password, const std::string& rootPath);
bool isBackupExpired(const std::string& password, const hv::DirectoryBeneath& root);

}  // namespace HVApplicationBackups
