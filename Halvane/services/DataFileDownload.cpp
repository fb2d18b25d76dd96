// The data-file sync from the page call to its result: progress window, manifest
// request, the chunked pass on worker threads, partial passes, failure clean-up.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/HVDisplayableTextMessages.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/files.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "services/HVDataFileService.h"
#include "services/ServiceText.h"

namespace {

// Passes one sync may run (a service that always asks for more would never end).
constexpr int kMaxPasses = 64;
// More workers than this only add threads: the service serves one payload.
constexpr int kMaxWorkers = 32;
// Seconds the page call waits for the sync's end after the request came back.
constexpr int kFinishWaitSeconds = 1200;

// One sync at a time in the process: the page can call again while a sync spins the
// run loop, and the sync record is shared.
std::atomic<bool> syncRunning{false};

// Holds the process-wide sync flag for the life of one page call. Both page calls create one first
// and stop when it is not taken.
class SyncSlot {
 public:
  // The exchange returns the flag's previous value, so only the caller that finds it false takes
  // the slot. A second call made while a sync spins the run loop finds it true and is refused.
  SyncSlot() : taken_(!syncRunning.exchange(true)) {
    if (!taken_) HVLOG_ERROR("A data-file sync is already running: this one is refused");
  }
  // Only the slot that took the flag clears it, so a refused call never frees a sync that is still
  // running.
  ~SyncSlot() {
    if (taken_) syncRunning = false;
  }
  explicit operator bool() const { return taken_; }

 private:
  bool taken_;
};

// Reads a non-negative decimal count with surrounding blanks trimmed. For example, " 42 " gives
// 42, while "42x", "-1", an empty text and a value that overflows int64_t all give nullopt. The
// last case happens because from_chars reports an error for it, and the end pointer must reach the
// last character.
std::optional<int64_t> parseCount(std::string_view text) {
  std::string t = hv::trimmed(text);
  int64_t value = 0;
  auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || error != std::errc() || end != t.data() + t.size() || value < 0) return std::nullopt;
  return value;
}

// "bytes FIRST-LAST/TOTAL": the first and last offsets and the total (-1 for "*").
struct ContentRange {
  // Inclusive offsets, as in the header: "bytes 0-1023/4096" gives first 0, last 1023 and total
  // 4096.
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = -1;
};

std::optional<ContentRange> parseContentRange(std::string_view value) {
  std::string text = hv::trimmed(value);
  if (hv::lowered(text.substr(0, 6)) != "bytes ") return std::nullopt;
  text = text.substr(6);
  size_t dash = text.find('-');
  size_t slash = text.find('/');
  if (dash == std::string::npos || slash == std::string::npos || slash < dash) return std::nullopt;
  std::optional<int64_t> first = parseCount(text.substr(0, dash));
  std::optional<int64_t> last = parseCount(text.substr(dash + 1, slash - dash - 1));
  std::string totalText = text.substr(slash + 1);
  std::optional<int64_t> total = totalText == "*" ? std::optional<int64_t>(-1) : parseCount(totalText);
  if (!first || !last || !total || *last < *first) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

// A key missing from the catalogue gives an empty text, so the progress line then shows only the
// size.
std::string catalogueText(const char* key) {
  return HVDisplayableTextMessages::sharedTextMessages().messageForKey(key).value_or("");
}

// Shows the received amount; runs on the main thread.
void showProgress(DataFileSyncState& state, const std::shared_ptr<HVDataFileProgress>& progress, int64_t chunkLength) {
  // The total is reset only when a download page call starts, so it keeps growing across partial
  // passes.
  state.displayedTotalBytes += static_cast<double>(chunkLength);
  // For example, 3,000,000 bytes falls below 2^30, so MB is chosen with divisor 1048576, and the
  // text reads "2.86 MB".
  auto [unit, divisor] = HVDataFileService::getSizeQualifier(state.displayedTotalBytes);
  state.displayedAmount = state.displayedTotalBytes / divisor;
  state.sizeText = fmt::format("{:0.2f} {}", state.displayedAmount, unit);
  if (progress) progress->UpdateProgress(fmt::format("{} {}", catalogueText("DataFileDownloading"), state.sizeText));
}

}  // namespace

// ---- the worker queue ------------------------------------------------------------------------

// At most `width` chunk requests at once, each on its own worker thread. Cancelling stops
// the requests not yet started and cuts the running ones; the queue waits for its
// workers before it goes, so nothing writes into the payload after the pass.
struct HVDataFileService::ChunkQueue {
  // Workers start inside the constructor and begin taking indices at once. All other members are
  // already constructed by then. With a count of zero no thread starts. With width 8 and 3 chunks,
  // only 3 threads start.
  ChunkQueue(size_t width, std::function<void(size_t index, const std::shared_ptr<hv::CancelToken>&)> work,
             size_t count)
      : work_(std::move(work)), count_(count) {
    for (size_t i = 0; i < std::min(width, count); ++i) threads_.emplace_back([this] { run(); });
  }
  // Joining here keeps the work function, which refers to the caller's locals, from running after
  // they are gone. It also keeps a joinable std::thread from being destroyed, which would
  // terminate the program.
  ~ChunkQueue() { join(); }

  // The flag is set before the lock is taken. Because of this, a worker either has its token in
  // the list when it is cancelled here, or sees the flag under the lock and returns without
  // starting a request.
  void cancel() {
    cancelled_ = true;
    std::lock_guard lock(mutex_);
    for (const auto& token : tokens_) token->cancel();
  }
  // The joinable check lets join run twice: once from the pass and again from the destructor.
  void join() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void run() {
    for (;;) {
      // The atomic increment hands each index to exactly one worker. It keeps counting past
      // count_, which only makes each worker return.
      size_t index = next_++;
      if (index >= count_ || cancelled_) return;
      auto token = std::make_shared<hv::CancelToken>();
      {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        tokens_.push_back(token);
      }
      // The work runs outside the lock, so cancel can reach the tokens of requests that are in
      // flight.
      work_(index, token);
    }
  }

  std::function<void(size_t, const std::shared_ptr<hv::CancelToken>&)> work_;
  size_t count_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  // Guards tokens_ and makes the cancelled_ check in run exclusive with cancel's walk.
  std::vector<std::shared_ptr<hv::CancelToken>> tokens_;
  // Every token handed out stays here until the queue goes, so cancel can reach all requests
  // started so far.
  std::vector<std::thread> threads_;
};

// ---- set-up -------------------------------------------------------------------------------------

HVDataFileService::HVDataFileService(Host host, DataFileSyncState& state) : host_(std::move(host)), state_(state) {
  // The windows belong to the layer above, which hands them in when it wires the page
  // services: a piece left out fails the start, never a download in front of a person.
  if (!host_.hideBrowserWindow || !host_.showBrowserWindow || !host_.makeProgress)
    throw std::invalid_argument(
        "the data-file service needs its progress window and the browser window's hide and show");
}

// Defaulted: the members' own destructors do the work.
HVDataFileService::~HVDataFileService() = default;

// Read fresh at each call. The page calls keep a copy from their start, so the window shown at the
// end matches the one hidden at the start.
bool HVDataFileService::switchingAllowed() const {
  return HVSettings::settings().allowUsersToSwitchBetweenWhitelistApps();
}
// Gives an empty text when the setting has none, so the URL is still built.
std::string HVDataFileService::environmentText() const {
  return servicetext::textOf(HVSettings::settings().environment()).value_or("");
}
std::string HVDataFileService::programText() const {
  return servicetext::textOf(HVSettings::settings().programID()).value_or("");
}

// An override wins over the setting, and the setting wins over the default. The result is clamped
// to 1..32, so a setting of "0" gives 1 worker and "100" gives 32.
int HVDataFileService::workerCount() const {
  int64_t count = kDefaultWorkerCount;
  if (workerCountOverride_) {
    count = *workerCountOverride_;
  } else if (std::optional<std::string> text = servicetext::textOf(HVSettings::settings().getThreadCount())) {
    count = hv::Value(*text).intValue();
  }
  return static_cast<int>(std::clamp<int64_t>(count, 1, kMaxWorkers));
}

// A missing setting silently gives the default. A present setting that is not a count of at least
// 1, such as "0" or "abc", is logged and also gives the default.
int64_t HVDataFileService::chunkSize() const {
  std::optional<std::string> text = servicetext::textOf(HVSettings::settings().getChunkSize());
  if (!text) return kDefaultChunkSize;
  std::optional<int64_t> size = parseCount(*text);
  if (!size || *size < 1) {
    HVLOG_ERROR("IFSChunkSize is no positive number: the default chunk size is used");
    return kDefaultChunkSize;
  }
  return *size;
}

// A path that is already gone is not an error. Other failures are only logged, so a clean-up never
// fails the sync by itself.
void HVDataFileService::discard(const std::string& path) {
  if (hv::Status removed = hv::files::removeIfExists(path); !removed)
    HVLOG_ERROR("Cannot remove {}: {}", path, removed.error().description);
}

// The thresholds are 2^20, 2^30 and 2^40, and there is no plain-bytes unit. For example, 500 bytes
// shows as 0.49 KB, and exactly 1048576 bytes shows as 1.00 MB.
std::pair<std::string, double> HVDataFileService::getSizeQualifier(double bytes) {
  if (bytes < 1048576.0) return {"KB", 1024.0};
  if (bytes < 1073741824.0) return {"MB", 1048576.0};
  if (bytes < 1099511627776.0) return {"GB", 1073741824.0};
  return {"TB", 1099511627776.0};
}

bool HVDataFileService::prepareDestination(const std::string& folder) {
  DataFileSyncState& state = state_;
  // The folder is kept in the shared state because partial passes send it again.
  state.folder = folder;
  if (!generatePristinePath(programText())) return false;
  HVLOG_INFO("Data-file destination: {}", state.destinationPath);
  // Mode 0755 matches what processFilesInDirectory later sets on folders.
  if (hv::Status made = hv::files::createDirectory(state.destinationPath, 0755, true); !made) {
    HVLOG_ERROR("Cannot create the data folder: {}", made.error().description);
    return false;
  }
  return true;
}

// ---- page calls --------------------------------------------------------------------------------

bool HVDataFileService::downloadDataFilesAsync(const std::string& folder) {
  // The slot is held until this call returns, including while the loop below spins.
  SyncSlot slot;
  if (!slot) return false;
  DataFileSyncState& state = state_;
  // Resets the per-sync state that the wait below and the clean-up read. Without this, an earlier
  // sync's finished flag would end the wait at once.
  state.finished = false;
  HVLOG_INFO("downloadDataFilesAsync Started");
  state.displayedTotalBytes = 0;
  // Resetting these makes the pass bound and the one-time window restore apply to each sync
  // separately.
  passDepth_ = 0;
  cleanedUp_ = false;

  progress_ = host_.makeProgress();
  switchingAllowedAtStart_ = switchingAllowed();
  if (!switchingAllowedAtStart_) host_.hideBrowserWindow();
  progress_->displayWindow();
  // A test name of fewer than two characters is replaced by the folder name.
  progress_->UpdateTestName(state.testName.size() >= 2 ? state.testName : folder);
  progress_->UpdateProgress(catalogueText("DataFileWaitingForDownload"));

  if (!prepareDestination(folder)) {
    state.markFailed();
    // Restores the browser window hidden just above and closes the progress window.
    cleanupAfterError();
    return false;
  }
  std::string manifest = generateManifestWhileTheLoopRuns(state.destinationPath);
  std::optional<std::string> url = generatePostURL(programText(), environmentText(), "New", "manifestWS.aspx");
  HVLOG_INFO("Post URL: {}", url.value_or(""));
  state.folderGuid.reset();
  // The outcome is not returned here. It arrives through state.finished, state.failed and
  // state.succeeded, which the loop below waits on.
  makeRequest(url, manifest);

  hv::RunLoop& loop = hv::RunLoop::current();
  // Spins the run loop in slices of up to one second and stops as soon as finished is set. At most
  // 1200 slices run, so the page call ends within roughly twenty minutes even if no result comes.
  for (int waited = 0; !state.finished && waited < kFinishWaitSeconds; ++waited)
    loop.runUntil([&state] { return state.finished.load(); }, 1.0);
  // A sync that never finished counts as failed, so the clean-up below restores the windows.
  if (!state.finished) state.markFailed();
  if (state.failed) {
    cleanupAfterError();
    return false;
  }
  // A finished sync that neither failed nor succeeded returns false here without touching the
  // windows.
  if (!state.succeeded) return false;
  HVLOG_INFO("downloadDataFilesAsync Completed");
  // The browser window is shown again only if this call hid it at the start.
  if (!switchingAllowedAtStart_) host_.showBrowserWindow();
  progress_->closeProgress();
  return true;
}

// Sends the status request and returns without waiting. The slot is released as soon as this call
// returns.
void HVDataFileService::verifyDataFileStatusAsync(const std::string& folder) {
  SyncSlot slot;
  if (!slot) return;
  DataFileSyncState& state = state_;
  passDepth_ = 0;
  cleanedUp_ = false;
  // No progress window of its own (an earlier download's is closed already).
  progress_.reset();
  // Kept so that cleanupAfterError shows the browser window only when it was hidden.
  switchingAllowedAtStart_ = switchingAllowed();
  // Nothing was hidden or opened here, so a failure only marks the state.
  if (!prepareDestination(folder)) {
    state.markFailed();
    return;
  }
  std::string manifest = generateManifestWhileTheLoopRuns(state.destinationPath);
  HVLOG_INFO("Manifest XML: {}", manifest);
  std::optional<std::string> url = generatePostURL(programText(), environmentText(), "New", "VerifyDFStatus.aspx");
  HVLOG_INFO("Post URL: {}", url.value_or(""));
  makeRequest(url, manifest);
}

void HVDataFileService::cleanupAfterError() {
  DataFileSyncState& state = state_;
  // These are set on every call, even a repeated one, so the page call's wait ends and reports a
  // failure.
  state.finished = true;
  state.succeeded = false;
  // Nested passes and the page call all end here on a failure: the windows once.
  if (cleanedUp_) return;
  cleanedUp_ = true;
  if (!switchingAllowedAtStart_) host_.showBrowserWindow();
  if (progress_) progress_->closeProgress();
}

// ---- the chunked pass --------------------------------------------------------------------------

std::vector<HVDataFileService::Chunk> HVDataFileService::splitFileIntoChunks(int64_t length, int64_t chunkSize) {
  // Chunks are half-open ranges [start, end). For length 10 and size 4 they are {0,4}, {4,8} and
  // {8,10}. For length 8 they are {0,4} and {4,8}. Length 0 gives no chunks.
  std::vector<Chunk> chunks;
  // A size below 1 would never advance start, so it gives no chunks at all.
  if (chunkSize < 1) return chunks;
  for (int64_t start = 0; start < length; start += chunkSize) {
    // Comparing against length - start instead of computing start + chunkSize keeps a very large
    // chunk size from overflowing. For example, size 4 with 2 bytes left gives the short last
    // chunk {8,10}.
    if (chunkSize > length - start) {
      chunks.push_back({start, length});
      break;
    }
    chunks.push_back({start, start + chunkSize});
  }
  return chunks;
}

// The length comes as text. A missing value, a negative one or a non-number fails the sync before
// any file is made.
void HVDataFileService::startDownloadWithContentLength(const std::optional<std::string>& length) {
  DataFileSyncState& state = state_;
  int64_t size = chunkSize();
  // A length of "0" passes and leads to a pass with no chunks.
  std::optional<int64_t> fileLength = length ? parseCount(*length) : std::nullopt;
  if (!fileLength) {
    HVLOG_ERROR("The announced payload length is missing or no number");
    state.markFailed();
    return;
  }
  HVLOG_INFO("filelength: {}, chunksize: {}, IspartialfileDownload:{}, IsDirectDownload:{}", *fileLength, size,
             state.partialDownload, state.directTransfer ? 1 : 0);
  startProcessingChunks(*fileLength, size);
}

// A direct transfer is written into a hidden "." + UUID + ".part" file in the destination, which
// stampDirectTransfer later renames. An archive is written under its zip name there.
std::string HVDataFileService::payloadWritePath() const {
  const DataFileSyncState& state = state_;
  return state.destinationPath + (state.directTransfer ? directTransferTemp_ : state.zipFileName);
}

void HVDataFileService::startProcessingChunks(int64_t fileLength, int64_t chunkSize) {
  DataFileSyncState& state = state_;
  std::string payload;
  try {
    // Resets the counters for this pass. The wait below compares completedChunks against this
    // pass's chunk count.
    state.completedChunks = 0;
    state.lastChunkLength = 0;
    state.failed = false;
    std::vector<Chunk> chunks = splitFileIntoChunks(fileLength, chunkSize);
    HVLOG_INFO("Values of index : {}, chunksize: {},filelength: {}", chunks.size(), chunkSize, fileLength);
    HVLOG_INFO("threads to run: {}", chunks.size());
    // Both names are fresh for each pass, so a nested partial pass never writes into an earlier
    // pass's payload.
    state.zipFileName = state.directTransfer ? *state.downloadRef : servicetext::newUUIDString() + ".zip";
    directTransferTemp_ = fmt::format(".{}.part", servicetext::newUUIDString());
    // Set before the file exists, so the catch below can remove whatever was made.
    payload = payloadWritePath();
    // Created once, before any chunk: the workers only write into it.
    int fd = ::open(payload.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error(hv::files::posixError(errno, "create", payload).description);
    ::close(fd);

    // All requests are built on this thread before any worker starts, so a chunk that cannot be
    // built fails the pass before anything is fetched.
    std::vector<hv::HttpRequest> requests;
    for (const Chunk& chunk : chunks) {
      std::optional<hv::HttpRequest> request = generateURL(chunk.start, chunk.end);
      if (!request) throw std::runtime_error("a chunk request could not be built");
      requests.push_back(std::move(*request));
    }
    hv::RunLoop& loop = hv::RunLoop::current();
    // The closures posted below each hold a copy, so the progress object stays alive until every
    // update has run.
    std::shared_ptr<HVDataFileProgress> progress = progress_;
    // The work function captures requests, chunks, payload and loop by reference. This is valid
    // because the queue is declared after them and joined before the block ends.
    ChunkQueue queue(
        static_cast<size_t>(workerCount()),
        [&](size_t index, const std::shared_ptr<hv::CancelToken>& token) {
          // Copied so that each worker sets its own cancel token without writing into the shared
          // vector.
          hv::HttpRequest request = requests[index];
          request.cancelToken = token;
          hv::Result<hv::HttpResponse> reply = hv::HttpClient::shared().send(request);
          // Chunks are written at their own offsets, so they may land in any order.
          handleChunkResponse(chunks[index], fileLength, reply, payload);
          int64_t received = reply ? static_cast<int64_t>(reply->body.size()) : 0;
          // Progress is drawn on the loop's thread. The weak pointer lets a post that runs after
          // the service is gone do nothing.
          loop.post([progress, received, state = &state_, alive = std::weak_ptr<void>(alive_)] {
            if (!alive.expired()) showProgress(*state, progress, received);
          });
        },
        chunks.size());
    // Returns when every chunk is counted or any chunk has failed. The loop keeps handling the
    // progress posts meanwhile.
    waitForDownloadsToComplete(static_cast<int32_t>(chunks.size()));
    // After a failure, pending chunks are not started and running requests are cut.
    if (state.failed) queue.cancel();
    // No worker can write into the payload after this point, so removing or unpacking it below is
    // not raced.
    queue.join();
    // Gives the loop a turn with no wait, for the progress posts the last workers queued.
    loop.runFor(0);

    if (!state.failed) {
      HVLOG_INFO("Extract & Generate next request");
      // The next step can run a whole nested pass before this call returns.
      extractAndGenerateNextRequest();
    } else {
      HVLOG_ERROR("error while Processing chunk download");
      discard(payload);
      cleanupAfterError();
    }
  } catch (const std::exception& e) {
    HVLOG_ERROR("Error in Start Processing Chunk: {}", e.what());
    if (!payload.empty()) discard(payload);
    state.markFailed();
  }
  HVLOG_INFO("Completed Processing chunk");
}

void HVDataFileService::waitForDownloadsToComplete(int32_t chunkCount) {
  DataFileSyncState& state = state_;
  // With a chunk count of 0 this is true at once.
  auto done = [&state, chunkCount] { return state.completedChunks >= chunkCount || state.failed; };
  // Each chunk request is bounded by its time-out, so the workers end and so does this.
  while (!done()) hv::RunLoop::current().runUntil(done, 1.0);
}

// On a worker thread. A chunk is written only when the answer says where it goes and
// that place is the chunk asked for: a 2xx status, a content range starting at the
// chunk's start, as many bytes as the range says, reaching the next chunk, inside the
// payload.
void HVDataFileService::handleChunkResponse(const Chunk& chunk, int64_t fileLength,
                                            const hv::Result<hv::HttpResponse>& reply, const std::string& payloadPath) {
  DataFileSyncState& state = state_;
  // A transport failure, such as a cancelled or timed-out request, fails the whole sync, not just
  // the chunk.
  if (!reply) {
    HVLOG_ERROR("Error in Processing Chunk: {}", reply.error().description);
    state.markFailed();
    return;
  }
  try {
    if (!reply->isSuccess()) throw std::runtime_error(fmt::format("status {}", reply->status));
    std::optional<std::string> rangeText = reply->headers.get("content-range");
    std::optional<ContentRange> range = rangeText ? parseContentRange(*rangeText) : std::nullopt;
    if (!range) throw std::runtime_error("no usable content range");
    int64_t length = static_cast<int64_t>(reply->body.size());
    // For chunk {8,10} of a 10-byte payload, reach is 9, so only "bytes 8-9/10" with 2 body bytes
    // passes. For chunk {0,4}, last may be 3 or 4, and any last of 10 or more is refused.
    int64_t reach = std::min(chunk.end, fileLength) - 1;
    if (range->first != chunk.start || range->last - range->first + 1 != length || range->last < reach ||
        range->last > chunk.end || range->last >= fileLength || (range->total >= 0 && range->total != fileLength)) {
      throw std::runtime_error(fmt::format("range {}-{} with {} bytes for the chunk {}-{}", range->first, range->last,
                                           length, chunk.start, chunk.end));
    }
    // Prefers the declared length and falls back to the body size. Each chunk sets it, so it ends
    // holding whichever chunk was counted last.
    std::optional<int64_t> declared = parseCount(reply->headers.get("content-length").value_or(""));
    state.lastChunkLength = declared.value_or(length);

    // No O_CREAT here: the file must already exist from startProcessingChunks, so a removed
    // payload fails the chunk.
    int fd = ::open(payloadPath.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(hv::files::posixError(errno, "open", payloadPath).description);
    const uint8_t* data = reply->body.data();
    int64_t written = 0;
    while (written < length) {
      // pwrite uses the range's offset and leaves the shared file position alone, so workers can
      // write into the same file at the same time.
      ssize_t n = ::pwrite(fd, data + written, static_cast<size_t>(length - written), range->first + written);
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte write is treated as an error too, so the loop cannot spin without progress.
      if (n <= 0) {
        int error = errno;
        ::close(fd);
        throw std::runtime_error(hv::files::posixError(error, "write", payloadPath).description);
      }
      written += n;
    }
    ::close(fd);
    // Counted only after every byte is written, so the wait never sees a partly written chunk as
    // done.
    ++state.completedChunks;
  } catch (const std::exception& e) {
    HVLOG_ERROR("Exception in Chunk Response: {}", e.what());
    state.markFailed();
  }
}

// ---- the end of a pass and partial passes ------------------------------------------------------

void HVDataFileService::extractAndGenerateNextRequest() {
  DataFileSyncState& state = state_;
  if (state.directTransfer) {
    stampDirectTransfer();
  } else {
    extractFiles();
  }
  // A failed stamp or unpack ends the sync here. The failure was already set where it happened.
  if (state.failed) return;
  state.completedChunks = 0;
  state.partialManifestPath = state.destinationPath + "partial.manifest";
  state.partialPass = false;
  // Repeats as long as a partial manifest remains or the service flags a partial download. Each
  // call can run a nested pass, which comes back through here.
  while (hv::files::existsNoFollow(state.partialManifestPath) || state.partialDownload == "1") {
    // passDepth_ is a member, so nested passes count toward the same limit of 64.
    if (++passDepth_ > kMaxPasses) {
      HVLOG_ERROR("The service asked for more than {} passes: the sync is stopped", kMaxPasses);
      state.markFailed();
      return;
    }
    state.partialPass = true;
    downloadDataFilesAsyncPartial(state.folder);
    if (state.failed) return;
  }
  state.finished = true;
  // Success means nothing is left to fetch after the last pass. The same test that ends the loop
  // decides it.
  state.succeeded = !hv::files::existsNoFollow(state.partialManifestPath) && state.partialDownload != "1";
}

void HVDataFileService::downloadDataFilesAsyncPartial(const std::string& folder) {
  DataFileSyncState& state = state_;
  std::string environment = environmentText();
  std::string program = programText();
  // A missing partial manifest fails the sync before any request is sent.
  std::optional<std::string> body = generatePartialManifest();
  if (!body) {
    state.markFailed();
    return;
  }
  std::optional<std::string> url;
  // A direct transfer asks again as "New" with a fresh manifest of the destination, so the partial
  // manifest is not sent. Other syncs send the partial manifest as a "Partial" request.
  if (state.directTransfer) {
    url = generatePostURL(program, environment, "New", "ManifestWS.aspx");
    body = generateManifestWhileTheLoopRuns(state.destinationPath);
  } else {
    url = generatePostURL(program, environment, "Partial", "ManifestWS.aspx");
  }
  HVLOG_INFO("Post URL from partial: {}", url.value_or(""));
  // A body of fewer than two characters, with no partial flag, sends a delete request instead of a
  // manifest.
  if (body->size() < 2 && state.partialDownload != "1") {
    generateAndSendDeleteRequest();
    return;
  }
  makeRequest(url, *body);
}
