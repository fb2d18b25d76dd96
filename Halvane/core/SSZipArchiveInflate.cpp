#include "core/SSZipArchiveInflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>

namespace ssz::detail {

namespace {

// Entries larger than this are read through the library, in pieces, as they are written.
constexpr uint64_t kMaxEntryBytes = 8u << 20;
// What the queued entries may hold in all (deflated and inflated bytes), besides the one
// each worker may still be inflating after the run has dropped it.
constexpr uint64_t kMaxQueuedBytes = 32u << 20;

// One inflate state, reset for every entry a thread inflates.
class Decompressor {
 public:
  Decompressor() = default;
  ~Decompressor() {
    if (ready_) inflateEnd(&z_);
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // The inflated bytes when the deflated ones end exactly where the deflate stream does and
  // make exactly `size` bytes with checksum `crc`; nullptr otherwise.
  std::shared_ptr<std::vector<uint8_t>> run(const std::vector<uint8_t>& input, uint64_t size, uint32_t crc) {
    if (!ready_) {
      z_ = z_stream{};
      if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return nullptr;
      ready_ = true;
    } else if (inflateReset(&z_) != Z_OK) {
      return nullptr;
    }
    std::shared_ptr<std::vector<uint8_t>> output;
    try {
      output = std::make_shared<std::vector<uint8_t>>(size);
    } catch (const std::bad_alloc&) {
      return nullptr;  // read through the library instead, piece by piece
    }
    z_.next_in = const_cast<uint8_t*>(input.data());
    z_.avail_in = static_cast<uInt>(input.size());
    z_.next_out = output->data();
    z_.avail_out = static_cast<uInt>(size);
    if (inflate(&z_, Z_FINISH) != Z_STREAM_END || z_.avail_in != 0 || z_.avail_out != 0) return nullptr;
    if (static_cast<uint32_t>(crc32_z(crc32(0, nullptr, 0), output->data(), output->size())) != crc) return nullptr;
    return output;
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

}  // namespace

struct EntryInflater::Job {
  enum class State { Pending, Running, Done };
  zip_uint64_t index = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
  std::vector<uint8_t> input;
  std::shared_ptr<std::vector<uint8_t>> output;  // set when inflated and checked
  uint64_t bytes = 0;                            // what it counts against the window while queued
  State state = State::Pending;
};

struct EntryInflater::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<Job>> pending;  // for the workers, in entry order
  bool stopping = false;
  unsigned idle = 0;                // workers waiting for entries
  bool callerWaiting = false;       // the run's thread waits for an entry a worker has
  Decompressor callerDecompressor;  // the run's thread, for what no worker took yet

  void runLocked(std::unique_lock<std::mutex>& lock, Job& job, Decompressor& decompressor) {
    job.state = Job::State::Running;
    lock.unlock();
    auto output = decompressor.run(job.input, job.size, job.crc);
    std::vector<uint8_t>().swap(job.input);
    lock.lock();
    job.output = std::move(output);
    job.state = Job::State::Done;
    // Waking a thread costs more than a small entry: only the waiting run's thread is woken.
    if (callerWaiting) changed.notify_all();
  }

  void work() {
    Decompressor decompressor;
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (pending.empty()) {
        ++idle;
        changed.wait(lock);
        --idle;
        continue;
      }
      std::shared_ptr<Job> job = std::move(pending.front());
      pending.pop_front();
      // The run may have taken it or dropped it meanwhile.
      if (job->state == Job::State::Pending) runLocked(lock, *job, decompressor);
    }
  }
};

EntryInflater::EntryInflater(unsigned workers) : shared_(std::make_shared<Shared>()), maxWorkers_(workers) {}

EntryInflater::~EntryInflater() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->pending.clear();
  }
  shared_->changed.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void EntryInflater::readAhead(zip_t* za, zip_uint64_t index, zip_uint64_t count) {
  {
    // Entries the run passed over without taking them (skipped, not written).
    std::lock_guard lock(shared_->mutex);
    dropBefore(index);
  }
  next_ = std::max(next_, index);
  // Topped up in batches, so that one wake-up brings each worker several entries.
  const size_t window = 16 * static_cast<size_t>(maxWorkers_) + 16;
  if (queued_.size() > window / 2) return;
  std::vector<std::shared_ptr<Job>> batch;
  while (next_ < count && queued_.size() < window && queuedBytes_ < kMaxQueuedBytes) {
    const zip_uint64_t i = next_++;
    zip_stat_t st;
    constexpr zip_uint64_t kNeeded =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if (zip_stat_index(za, i, 0, &st) != 0 || (st.valid & kNeeded) != kNeeded) continue;
    if (st.comp_method != ZIP_CM_DEFLATE || st.encryption_method != ZIP_EM_NONE) continue;
    if (st.size == 0 || st.size > kMaxEntryBytes || st.comp_size == 0 || st.comp_size > kMaxEntryBytes) continue;
    // Folders and links are not written from memory.
    const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
    if (name == nullptr) continue;
    const std::string_view rawName(name);
    if (rawName.empty() || rawName.ends_with('/') || rawName.ends_with('\\')) continue;
    zip_uint8_t host = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, i, 0, &host, &attributes) != 0) continue;
    if (host == ZIP_OPSYS_UNIX && (attributes >> 16 & 0170000) == 0120000) continue;

    auto job = std::make_shared<Job>();
    job->index = i;
    job->size = st.size;
    job->crc = st.crc;
    job->input.resize(st.comp_size);
    job->bytes = st.comp_size + st.size;
    zip_file_t* raw = zip_fopen_index(za, i, ZIP_FL_COMPRESSED);
    if (raw == nullptr) continue;
    size_t got = 0;
    while (got < job->input.size()) {
      const zip_int64_t n = zip_fread(raw, job->input.data() + got, job->input.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    zip_fclose(raw);
    if (got != job->input.size()) continue;
    queuedBytes_ += job->bytes;
    queued_.push_back(job);
    batch.push_back(std::move(job));
  }
  if (!batch.empty()) queue(batch);
}

void EntryInflater::queue(std::vector<std::shared_ptr<Job>>& batch) {
  unsigned wake = 0;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto& job : batch) shared_->pending.push_back(std::move(job));
    wake = std::min<unsigned>(shared_->idle, static_cast<unsigned>(batch.size()));
  }
  for (unsigned i = 0; i < wake; ++i) shared_->changed.notify_one();
  // Workers for the entries beyond the one the run takes itself.
  try {
    while (workers_.size() < maxWorkers_ && workers_.size() + 1 < batch.size())
      workers_.emplace_back([shared = shared_] { shared->work(); });
  } catch (const std::system_error&) {
    maxWorkers_ = static_cast<unsigned>(workers_.size());  // the run's thread inflates what is left
  }
}

std::shared_ptr<const std::vector<uint8_t>> EntryInflater::take(zip_uint64_t index) {
  std::unique_lock lock(shared_->mutex);
  dropBefore(index);
  if (queued_.empty() || queued_.front()->index != index) return nullptr;
  std::shared_ptr<Job> job = std::move(queued_.front());
  queued_.pop_front();
  queuedBytes_ -= job->bytes;
  if (job->state == Job::State::Pending) shared_->runLocked(lock, *job, shared_->callerDecompressor);
  shared_->callerWaiting = true;
  shared_->changed.wait(lock, [&] { return job->state == Job::State::Done; });
  shared_->callerWaiting = false;
  return job->output;
}

bool EntryInflater::holds(zip_uint64_t index) const {
  // Queued in entry order, behind those the run passed over.
  for (const auto& job : queued_) {
    if (job->index >= index) return job->index == index;
  }
  return false;
}

void EntryInflater::dropBefore(zip_uint64_t index) {
  while (!queued_.empty() && queued_.front()->index < index) {
    Job& job = *queued_.front();
    queuedBytes_ -= job.bytes;
    if (job.state == Job::State::Pending) job.state = Job::State::Done;  // no worker starts it now
    queued_.pop_front();
  }
}

}  // namespace ssz::detail
