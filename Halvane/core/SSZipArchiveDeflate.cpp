#include "core/SSZipArchiveDeflate.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/SSZipArchiveSupport.h"

namespace ssz::detail {

namespace {

// Grows without zeroing: every byte is written by the compressor before it is read.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Bytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

}  // namespace

struct EntryDeflater::Job {
  enum class State { Pending, Running, Done };
  std::string path;                // read when deflated, or
  const hv::Data* data = nullptr;  // the caller's bytes
  uint64_t expected = 0;           // the size when the entry was added
  int level = 6;
  std::time_t modified = 0;
  State state = State::Pending;
  bool ok = false;
  bool stored = false;       // kept as they are: deflating did not pay
  bool released = false;     // the library has copied the bytes out
  zip_t* archive = nullptr;  // the entry it is the data of, once added
  zip_uint64_t entry = 0;
  int error = 0;
  Bytes deflated;
  uint64_t deflatedSize = 0;  // kept when the bytes are released
  uint64_t size = 0;
  uint32_t crc = 0;
};

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// How far the workers may run ahead of the library, in entries and in bytes read.
constexpr size_t kAheadEntries = 512;
constexpr uint64_t kAheadBytes = 16u << 20;
// The largest entry the library's thread deflates while it waits for another.
constexpr uint64_t kHelpBytes = 128 * 1024;
// Below this much input the library's thread deflates alone: handing many small entries
// between threads costs more than deflating them, and every thread woken costs CPU.
constexpr uint64_t kSerialBytes = 2u << 20;
// Above it, one worker for so much input, as many as the cores allow.
constexpr uint64_t kBytesPerWorker = 1u << 20;

unsigned workerCount(uint64_t totalBytes) {
  if (totalBytes < kSerialBytes) return 0;
  return static_cast<unsigned>(std::min<uint64_t>(helperThreadCount(), totalBytes / kBytesPerWorker));
}

// Output buffers the library has copied out, for the next entries: a fresh large buffer
// costs page faults and zeroing on every entry.
class BufferPool {
 public:
  Bytes take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    Bytes buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  void give(Bytes& buffer) {
    std::lock_guard lock(mutex_);
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buffer));
    Bytes().swap(buffer);
  }

 private:
  static constexpr size_t kSpareBuffers = 8;
  std::mutex mutex_;
  std::vector<Bytes> spare_;
};

// One compressor and buffers, reused for every entry a thread deflates: a fresh
// compressor per entry costs more than deflating a small file.
class Compressor {
 public:
  explicit Compressor(BufferPool& pool) : input_(kReadChunk), pool_(pool) {}
  ~Compressor() {
    if (level_ != 0) deflateEnd(&z_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void run(EntryDeflater::Job& job) {
    job.ok = false;
    job.stored = false;
    job.size = 0;
    job.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    job.deflated.clear();
    if (!reset(job.level)) {
      job.error = ENOMEM;
      return;
    }
    used_ = 0;
    Fd file;
    if (!job.data) {
      file.fd = ::open(job.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (file.fd < 0) {
        job.error = errno;
        return;
      }
    }
    // Pieces of a chunk each; all but the last are full. A file is read up to the size it
    // was added with: one that grows meanwhile (a log, a recording) gives what it held then.
    size_t offset = 0;
    const auto nextChunk = [&](const uint8_t*& bytes) -> ssize_t {
      const uint64_t left = job.data ? job.data->size() - offset : job.expected - offset;
      const auto n = static_cast<size_t>(std::min<uint64_t>(left, kReadChunk));
      if (job.data) {
        bytes = job.data->data() + offset;
        offset += n;
        return static_cast<ssize_t>(n);
      }
      bytes = input_.data();
      const ssize_t got = readFull(file.fd, input_.data(), n);
      if (got > 0) offset += static_cast<size_t>(got);
      return got;
    };
    for (bool first = true;; first = false) {
      const uint8_t* bytes = nullptr;
      const ssize_t n = nextChunk(bytes);
      if (n < 0) {
        job.error = errno;
        return;
      }
      const auto size = static_cast<size_t>(n);
      const bool last = size < kReadChunk;
      if (job.stored) {
        keep(job, bytes, size);
      } else {
        if (!feed(job, bytes, size, last)) return;
        // Data that does not shrink is stored, as it is: in one piece, when deflating it
        // gave nothing back; in several, when the first piece came out hardly smaller,
        // which spares deflating the rest (recordings, images, archives). Deflate holds
        // back at most one block of 16 Ki literals, so incompressible data shows at least
        // 15/16 of its size by then, and data that would save a tenth stays below.
        if (first && (last ? used_ >= size : used_ * 100 >= size * 92)) {
          job.stored = true;
          used_ = 0;
          job.size = 0;
          job.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
          keep(job, bytes, size);
        }
      }
      if (last) break;
    }
    // The bytes go with the job in this buffer; the next entry gets a spare one.
    output_.resize(used_);
    job.deflated = std::exchange(output_, pool_.take());
    job.deflatedSize = used_;
    job.ok = true;
  }

 private:
  // An open file, closed at the end of the run.
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };

  // Reads until `size` bytes or the end of the file.
  static ssize_t readFull(int fd, uint8_t* buffer, size_t size) {
    size_t got = 0;
    while (got < size) {
      const ssize_t n = ::read(fd, buffer + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
  }

  // Appends bytes of a stored entry as they are.
  void keep(EntryDeflater::Job& job, const uint8_t* bytes, size_t n) {
    job.crc = static_cast<uint32_t>(crc32_z(job.crc, bytes, n));
    job.size += n;
    if (output_.size() - used_ < n) output_.resize(std::max(output_.size() * 2, used_ + n));
    std::memcpy(output_.data() + used_, bytes, n);
    used_ += n;
  }

  bool reset(int level) {
    if (level_ == level) return deflateReset(&z_) == Z_OK;
    if (level_ != 0) deflateEnd(&z_);
    level_ = 0;
    z_ = z_stream{};
    if (deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    level_ = level;
    return true;
  }

  bool feed(EntryDeflater::Job& job, const uint8_t* bytes, size_t n, bool last) {
    job.crc = static_cast<uint32_t>(crc32_z(job.crc, bytes, n));
    job.size += n;
    z_.next_in = const_cast<uint8_t*>(bytes);
    z_.avail_in = static_cast<uInt>(n);
    for (;;) {
      if (output_.size() - used_ < 64 * 1024) output_.resize(std::max<size_t>(output_.size() * 2, 256 * 1024));
      z_.next_out = output_.data() + used_;
      z_.avail_out = static_cast<uInt>(output_.size() - used_);
      const int result = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      used_ = output_.size() - z_.avail_out;
      if (result == Z_STREAM_END) return true;
      if (result != Z_OK && result != Z_BUF_ERROR) {
        job.error = EIO;
        return false;
      }
      if (!last && z_.avail_in == 0) return true;
    }
  }

  z_stream z_{};
  int level_ = 0;  // 0: not set up
  std::vector<uint8_t> input_;
  Bytes output_;
  size_t used_ = 0;
  BufferPool& pool_;
};

}  // namespace

struct EntryDeflater::Shared {
  std::mutex mutex;
  // Separate wake-ups: a finished entry concerns only the library's thread, and a move of
  // the window only idle workers; waking every thread on each costs more than the work.
  std::condition_variable entryDone;
  std::condition_variable workAhead;
  unsigned idleWorkers = 0;
  std::vector<std::unique_ptr<Job>> jobs;
  std::vector<uint64_t> before;  // the expected bytes of the entries before each, and of all
  size_t firstPending = 0;
  size_t wanted = 0;  // one past the last entry the library asked for
  size_t window = 8;  // how many entries workers may run ahead of the library
  bool stopping = false;
  BufferPool buffers;
  Compressor callerCompressor{buffers};  // the library's thread, for what no worker took yet

  // The finished job `index`, deflated here when no worker has taken it; with
  // `needBytes`, deflated again if the library has released them already.
  Job& ensure(size_t index, bool needBytes) {
    std::unique_lock lock(mutex);
    if (index + 1 > wanted) {
      wanted = index + 1;
      if (idleWorkers > 0) workAhead.notify_all();
    }
    Job& job = *jobs[index];
    for (;;) {
      if (job.state == Job::State::Done && (!job.released || !needBytes)) return job;
      if (job.state == Job::State::Running) {
        // A worker has it: deflate a later small entry meanwhile rather than wait idle (a
        // large one would keep the library waiting when the worker is done).
        if (Job* later = nextPending(); later && later->expected <= kHelpBytes) {
          runLocked(lock, *later, callerCompressor);
        } else {
          entryDone.wait(lock);
        }
        continue;
      }
      job.released = false;
      runLocked(lock, job, callerCompressor);
      return job;
    }
  }

  // The first entry still to deflate within the window ahead of the library, if any: so
  // many entries, or so many bytes, whichever comes first. Bytes rather than entries alone
  // let the workers run on past a large entry, whose bytes the library waits for.
  Job* nextPending() {
    while (firstPending < jobs.size() && jobs[firstPending]->state != Job::State::Pending) ++firstPending;
    if (firstPending >= jobs.size() || firstPending >= wanted + window) return nullptr;
    const size_t from = std::min(wanted, firstPending);
    if (firstPending > from && before[firstPending] - before[from] > kAheadBytes) return nullptr;
    return jobs[firstPending].get();
  }

  void runLocked(std::unique_lock<std::mutex>& lock, Job& job, Compressor& compressor) {
    job.state = Job::State::Running;
    lock.unlock();
    compressor.run(job);
    lock.lock();
    job.state = Job::State::Done;
    entryDone.notify_one();
  }

  void work() {
    Compressor compressor(buffers);
    std::unique_lock lock(mutex);
    while (!stopping) {
      if (Job* job = nextPending()) {
        runLocked(lock, *job, compressor);
      } else {
        ++idleWorkers;
        workAhead.wait(lock);
        --idleWorkers;
      }
    }
  }
};

namespace {

struct SourceState {
  std::shared_ptr<EntryDeflater::Shared> shared;
  size_t index = 0;
  size_t position = 0;
  EntryDeflater::Job* job = nullptr;
  zip_error_t error;
};

// Reports the bytes as deflated already, so the library copies them as they are.
zip_int64_t serve(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* state = static_cast<SourceState*>(userdata);
  switch (command) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_STAT: {
      // The library asks for the sizes again after copying: they are kept.
      EntryDeflater::Job& job = state->shared->ensure(state->index, command == ZIP_SOURCE_OPEN);
      if (!job.ok) {
        zip_error_set(&state->error, ZIP_ER_READ, job.error);
        return -1;
      }
      if (command == ZIP_SOURCE_OPEN) {
        state->job = &job;
        state->position = 0;
        return 0;
      }
      if (length < sizeof(zip_stat_t)) {
        zip_error_set(&state->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = job.size;
      st->comp_size = job.deflatedSize;
      st->comp_method = ZIP_CM_DEFLATE;
      if (job.stored) {
        // The entry was added for deflating: it is told now, before the library compares
        // its method with the data's (a library that compared earlier would deflate the
        // bytes itself: a larger archive, never a wrong one).
        if (job.archive) (void)zip_set_file_compression(job.archive, job.entry, ZIP_CM_STORE, 0);
        st->comp_method = ZIP_CM_STORE;
      }
      st->crc = job.crc;
      // The entry's own date: traditional encryption checks the password against it.
      st->mtime = job.modified;
      st->encryption_method = ZIP_EM_NONE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_READ: {
      const Bytes& bytes = state->job->deflated;
      const size_t n = std::min<size_t>(length, bytes.size() - state->position);
      std::memcpy(data, bytes.data() + state->position, n);
      state->position += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      // Copied into the archive: the memory goes (a second open deflates again).
      if (state->job) {
        std::lock_guard lock(state->shared->mutex);
        state->shared->buffers.give(state->job->deflated);
        state->job->released = true;
        state->job = nullptr;
      }
      return 0;
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&state->error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&state->error);
      delete state;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default: zip_error_set(&state->error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

}  // namespace

EntryDeflater::EntryDeflater() : shared_(std::make_shared<Shared>()) {}

EntryDeflater::~EntryDeflater() { finish(); }

zip_source_t* EntryDeflater::fileSource(zip_t* za, const std::string& path, uint64_t size, int level,
                                        std::time_t modified) {
  auto job = std::make_unique<Job>();
  job->path = path;
  job->expected = size;
  job->level = level;
  job->modified = modified;
  return source(za, std::move(job));
}

zip_source_t* EntryDeflater::dataSource(zip_t* za, const hv::Data& data, int level, std::time_t modified) {
  auto job = std::make_unique<Job>();
  job->data = &data;
  job->expected = data.size();
  job->level = level;
  job->modified = modified;
  return source(za, std::move(job));
}

zip_source_t* EntryDeflater::source(zip_t* za, std::unique_ptr<Job> job) {
  auto* state = new SourceState;
  state->shared = shared_;
  zip_error_init(&state->error);
  {
    std::lock_guard lock(shared_->mutex);
    state->index = shared_->jobs.size();
    if (shared_->before.empty()) shared_->before.push_back(0);
    shared_->before.push_back(shared_->before.back() + job->expected);
    shared_->jobs.push_back(std::move(job));
  }
  zip_source_t* source = zip_source_function(za, serve, state);
  if (source == nullptr) {
    zip_error_fini(&state->error);
    delete state;
  }
  return source;
}

void EntryDeflater::noteEntry(zip_t* za, zip_uint64_t index) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->jobs.empty()) return;
  shared_->jobs.back()->archive = za;
  shared_->jobs.back()->entry = index;
}

void EntryDeflater::start() {
  if (!workers_.empty()) return;
  // The library's thread deflates too, whatever no worker has taken when it gets there.
  unsigned count = 0;
  {
    std::lock_guard lock(shared_->mutex);
    count = workerCount(shared_->before.empty() ? 0 : shared_->before.back());
    shared_->stopping = false;
    shared_->window = kAheadEntries;
  }
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([shared = shared_] { shared->work(); });
}

void EntryDeflater::finish() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->workAhead.notify_all();
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

}  // namespace ssz::detail
