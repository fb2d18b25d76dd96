// Exam data files of the page: the page names a data folder, the browser describes what
// that folder holds in an XML manifest, posts it to the provider's data-file service,
// downloads the announced payload in byte-range chunks on worker threads, unpacks it
// (or stamps a direct transfer) and repeats partial passes while the service asks.
//
// One object per data family (it holds the progress window); the sync record and the
// page's base URL belong to the test's page session (DataFileSyncState), handed in. Page calls run on the main thread
// and spin its run loop while they wait.
//
// Names from outside (the page's folder, the program identifier, the service's file
// names, archive entries, delete markers) never lead out of the exam files folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/http_client.h"
#include "services/DataFileSyncState.h"
#include "services/HVDataFileProgress.h"

class HVDataFileService {
 public:
  // What the sync asks of the browser around it; every piece is required.
  struct Host {
    // Orders the main browser window (and its cover) out and back in (the browser
    // window controller's hideBrowserWindow and showBrowserWindow).
    std::function<void()> hideBrowserWindow;
    std::function<void()> showBrowserWindow;
    // A new progress window.
    std::function<std::shared_ptr<HVDataFileProgress>()> makeProgress;
  };

  struct Chunk {
    int64_t start = 0;
    int64_t end = 0;  // start + chunk size (clamped to the length): neighbours share a byte
    bool operator==(const Chunk&) const = default;
  };

  static constexpr int64_t kDefaultChunkSize = 5242800;
  static constexpr int kDefaultWorkerCount = 4;
  static constexpr double kRequestTimeout = 1200;

  // A host without all of its pieces is a wiring fault (std::invalid_argument).
  HVDataFileService(Host host, DataFileSyncState& state);
  ~HVDataFileService();
  HVDataFileService(const HVDataFileService&) = delete;
  HVDataFileService& operator=(const HVDataFileService&) = delete;

  // ---- page calls ---------------------------------------------------------------------
  // SetDataFileBasePath
  void setBaseUrl(std::string url);
  // DownloadDataFilesAsync: runs the whole sync; true when it succeeded.
  bool downloadDataFilesAsync(const std::string& folder);
  // VerifyDataFileStatusAsync: sends the manifest to the verification page.
  void verifyDataFileStatusAsync(const std::string& folder);
  // The title of the progress window (AppCheckIfFilesInstalled sets it).
  void setTestName(std::string name) { state_.testName = std::move(name); }

  // ---- manifest and signed requests -----------------------------------------------------
  // The page's base URL when set, else the service client's configuration URL.
  std::string getBaseUrl() const;
  bool isBaseUrlSet() const { return state_.pageBaseUrl.has_value(); }
  // 100-nanosecond units since 0001-01-01 UTC.
  static int64_t generateTicks(double secondsSince1970);
  static double ticksToDate(std::string_view ticks);
  // The manifest of what the folder holds (regular files at every depth, dot files left out),
  // walked on the calling thread within bounds far above any data folder (logged when met).
  static std::string generateManifest(const std::string& folder);
  // The same walked off the main thread while the calling thread spins its loop.
  static std::string generateManifestWhileTheLoopRuns(const std::string& folder);
  // One exchange on the HTTP client's thread while the calling thread spins its loop.
  static hv::Result<hv::HttpResponse> exchangeWhileTheLoopRuns(hv::HttpRequest request);
  // The body of the next partial pass: "" when nothing more is wanted, nullopt when the
  // file cannot be read or is no manifest.
  std::optional<std::string> generatePartialManifest();
  // Sets the state's network cache root to the pristine drive when that is a folder, else
  // to ""; true when the drive is there.
  static bool refreshNetworkCacheRoot(DataFileSyncState& state);
  bool refreshNetworkCacheRoot() { return refreshNetworkCacheRoot(state_); }
  DataFileSyncState& syncState() { return state_; }
  // Sets the destination folder for the state's folder; false when the program
  // identifier or the folder name would leave the exam files folder.
  bool generatePristinePath(const std::string& programId);
  // The signed request URL; sets the state's request time. nullopt without a signing salt.
  std::optional<std::string> generatePostURL(const std::string& programId, const std::string& environment,
                                             const std::string& refresh, const std::string& pageToHit);
  std::optional<hv::HttpRequest> createRequestWithURL(const std::optional<std::string>& url,
                                                      const std::string& body) const;
  // Sends the manifest request and handles its answer (download included).
  void makeRequest(const std::optional<std::string>& url, const std::string& body);
  // The chunk request for [start, end].
  std::optional<hv::HttpRequest> generateURL(int64_t start, int64_t end);
  void generateAndSendDeleteRequest();

  // ---- extraction and fix-ups -----------------------------------------------------------
  std::string prepareFilePath() const;
  void extractFiles();
  void processFilesInDirectory();
  // Permissions and date of a direct transfer's file.
  void stampDirectTransfer();
  // The wall-clock text of `date` in `from`, read back in `to`.
  static std::optional<double> convertDate(double date, bool fromLocal, bool toLocal);

  // ---- download -------------------------------------------------------------------------
  static std::vector<Chunk> splitFileIntoChunks(int64_t length, int64_t chunkSize);
  void startDownloadWithContentLength(const std::optional<std::string>& length);
  void extractAndGenerateNextRequest();
  void downloadDataFilesAsyncPartial(const std::string& folder);
  void cleanupAfterError();

  // "KB", "MB", "GB" or "TB" for a byte count, with the divisor.
  static std::pair<std::string, double> getSizeQualifier(double bytes);

  // Seconds each service request may take (tests shorten it).
  void setRequestTimeout(double seconds) { requestTimeout_ = seconds; }
  // The worker count of the chunk queue, overriding the settings (benchmarks).
  void setWorkerCountOverride(std::optional<int> count) { workerCountOverride_ = count; }

 private:
  struct ChunkQueue;
  void processResponse(const hv::HttpResponse& response);
  void processFileIdentifiers(const hv::HttpHeaders& headers);
  bool processDirectFileTransferIfNeeded(const hv::HttpHeaders& headers);
  void startProcessingChunks(int64_t fileLength, int64_t chunkSize);
  void handleChunkResponse(const Chunk& chunk, int64_t fileLength, const hv::Result<hv::HttpResponse>& reply,
                           const std::string& payloadPath);
  void waitForDownloadsToComplete(int32_t chunkCount);
  void updateProgressUI(int64_t chunkLength);
  bool unpackIntoDestination(const std::string& archive);
  void processItem(const std::string& path);
  void processDeleteFile(const std::string& markerPath);
  void processRegularFile(const std::string& path);
  // Removes a file of the sync (payload, archive, manifest); a failure is only logged.
  static void discard(const std::string& path);
  int workerCount() const;
  int64_t chunkSize() const;
  std::string payloadWritePath() const;
  bool switchingAllowed() const;
  std::string environmentText() const;
  std::string programText() const;
  bool prepareDestination(const std::string& folder);

  Host host_;
  DataFileSyncState& state_;
  // Progress posted from the chunk workers reaches the state only while this service lives.
  std::shared_ptr<void> alive_ = std::make_shared<char>();
  std::shared_ptr<HVDataFileProgress> progress_;
  double requestTimeout_ = kRequestTimeout;
  std::optional<int> workerCountOverride_;
  // Nesting of partial passes within one sync (bounded).
  int passDepth_ = 0;
  // The temporary name a direct transfer is written to before it replaces the old file.
  std::string directTransferTemp_;
  bool switchingAllowedAtStart_ = true;
  bool cleanedUp_ = false;
};
