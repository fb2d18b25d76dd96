// The one record of the exam data-file sync of a test's page session (HVPageSession),
// shared by every page object: one sync runs at a time, started by a page call on the
// main thread. The fields the chunk workers touch are atomic; the rest belong to the main
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

struct DataFileSyncState {
  // The page's data base URL (SetDataFileBasePath); the command channel reads it too.
  std::optional<std::string> pageBaseUrl;
  std::string folder;
  std::string networkCacheRoot;
  std::string destinationPath;  // ends in "/"
  std::string partialManifestPath;
  double requestTime = 0;  // seconds since 1970 of the last request URL built
  std::optional<std::string> folderGuid;
  std::string fileGuid;
  bool directTransfer = false;
  std::optional<std::string> downloadRef;
  std::string partialDownload;
  std::optional<double> lastWriteTime;
  bool partialPass = false;

  std::atomic<bool> finished{false};
  std::atomic<bool> succeeded{false};
  std::atomic<bool> failed{false};
  std::atomic<int32_t> completedChunks{0};
  std::atomic<int64_t> lastChunkLength{0};

  double displayedTotalBytes = 0;
  double displayedAmount = 0;
  std::string sizeText;
  std::string zipFileName;
  std::string testName;

  // A step failed: the pass stops and the sync ends badly.
  void markFailed() {
    failed = true;
    finished = true;
    succeeded = false;
  }
};
