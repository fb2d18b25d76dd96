/*
 * Streams a file's bytes to a connection without blocking it: reads run on a private serial queue,
 * and each finished piece waits in data_ until the connection collects it. The connection calls
 * readDataOfLength on its own queue. The first call returns nothing and queues a read, which fills
 * readBuffer_ and passes it through processReadBuffer and setReadyPiece into data_. setReadyPiece
 * then calls responseHasAvailableData, and the connection's next readDataOfLength returns the
 * piece and advances fileOffset_. setOffset queues its seek on the same serial queue, so it runs
 * before any read asked for later. mutex_ guards the offsets, data_ and connection_, which both
 * queues touch; a failed open, allocation, read or seek ends in abort.
 */
#include "servers/HTTPAsyncFileResponse.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "servers/HTTPConnection.h"
#include "servers/HTTPLogging.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* kLogTagAsyncFileResponse = "HTTPAsyncFileResponse";
}

// Returns null when no path is given or file_size fails, for example on a missing file; the length
// taken here is what contentLength reports and where reading stops.
std::shared_ptr<HTTPAsyncFileResponse> HTTPAsyncFileResponse::create(const std::optional<std::string>& filePath,
                                                                     std::weak_ptr<HTTPConnection> connection) {
  if (!filePath) {
    HTTPLogWarn("{}: Init failed - Nil filePath", kLogTagAsyncFileResponse);
    return nullptr;
  }
  std::error_code ec;
  uintmax_t size = fs::file_size(*filePath, ec);
  if (ec) {
    HTTPLogWarn("{}: Init failed - Unable to get file attributes. filePath: {}", kLogTagAsyncFileResponse, *filePath);
    return nullptr;
  }
  return std::make_shared<HTTPAsyncFileResponse>(*filePath, static_cast<uint64_t>(size), std::move(connection));
}

HTTPAsyncFileResponse::HTTPAsyncFileResponse(std::string filePath, uint64_t fileLength,
                                             std::weak_ptr<HTTPConnection> connection)
    : connection_(std::move(connection)), filePath_(std::move(filePath)), fileLength_(fileLength) {}

// The file is opened only by the first read or seek, so file_ may still be null here.
HTTPAsyncFileResponse::~HTTPAsyncFileResponse() {
  if (file_) std::fclose(file_);
}

// Locked because connectionDidClose resets connection_, possibly while the read queue is asking
// for it.
std::shared_ptr<HTTPConnection> HTTPAsyncFileResponse::connection() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connection_.lock();
}

// Tells the connection before aborted_ is set; after that readDataOfLength returns empty and
// setOffset does nothing.
void HTTPAsyncFileResponse::abort() {
  if (auto c = connection()) c->responseDidAbort(this);
  aborted_ = true;
}

// The connection's calls run where its socket is ready and never wait for the read queue:
// what the read queue must do is queued there.
void HTTPAsyncFileResponse::onReadQueue(std::function<void(HTTPAsyncFileResponse&)> work) {
  // The task holds only a weak reference, so a response released before its task runs is skipped
  // rather than kept alive; shared_from_this needs the object to be owned by a shared_ptr, as
  // create does.
  std::weak_ptr<HTTPAsyncFileResponse> weakSelf = std::static_pointer_cast<HTTPAsyncFileResponse>(shared_from_this());
  readQueue_->async([weakSelf, work = std::move(work)] {
    if (auto self = weakSelf.lock()) work(*self);
  });
}

// Runs on the connection's queue on the first read or seek, but all later use of file_ is on
// readQueue_. The source starts suspended so that only an explicit resumeReadSource queues a read;
// on failure abort tells the connection and the caller returns empty.
bool HTTPAsyncFileResponse::openFileAndSetupReadSource() {
  file_ = std::fopen(filePath_.c_str(), "rb");
  if (!file_) {
    HTTPLogError("{}: Unable to open file. filePath: {}", kLogTagAsyncFileResponse, filePath_);
    abort();
    return false;
  }
  readQueue_ = hv::DispatchQueue::createSerial("HTTPAsyncFileResponse");
  readSourceSuspended_ = true;
  return true;
}

// A file is always readable: a resumed "source" runs one read event on the read queue.
void HTTPAsyncFileResponse::resumeReadSource() {
  // Without this guard a second resume while a read is pending would queue two reads into the same
  // buffer; a cancelled source never resumes.
  if (!readSourceSuspended_ || readSourceCancelled_) return;
  readSourceSuspended_ = false;
  std::weak_ptr<HTTPAsyncFileResponse> weakSelf = std::static_pointer_cast<HTTPAsyncFileResponse>(shared_from_this());
  readQueue_->async([weakSelf] {
    if (auto s = weakSelf.lock()) s->onReadSourceEvent();
  });
}

void HTTPAsyncFileResponse::pauseReadSource() { readSourceSuspended_ = true; }

void HTTPAsyncFileResponse::cancelReadSource() {
  readSourceCancelled_ = true;
  readSourceSuspended_ = true;
}

// Works in two phases. A waiting piece is handed over and counted in fileOffset_; otherwise a read
// of `length` bytes is queued and the call returns empty, and the connection waits for
// responseHasAvailableData. Example: readDataOfLength(1000) returns empty; once 1000 bytes are
// read, the next call returns them and fileOffset_ becomes 1000.
hv::Data HTTPAsyncFileResponse::readDataOfLength(uint64_t length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (data_) {
      hv::Data piece = std::move(*data_);
      data_.reset();
      fileOffset_ += piece.size();
      return piece;
    }
  }
  if (aborted_) return {};
  if (!file_ && !openFileAndSetupReadSource()) return {};
  onReadQueue([length](HTTPAsyncFileResponse& self) {
    {
      // A read that ended since the look above has a piece waiting, and the connection is
      // told of it: reading on now would put another piece in its place.
      std::lock_guard<std::mutex> lock(self.mutex_);
      if (self.data_) return;
    }
    // Reads are requested only while the source is paused; a running source means a read is
    // already queued.
    if (!self.readSourceSuspended_) {
      HTTPLogError("{}", "Invalid logic - perhaps HTTPConnection has changed.");
      return;
    }
    self.readRequestLength_ = length;
    self.resumeReadSource();
  });
  return {};
}

// Runs on the read queue. The read size is the request less what the buffer already holds, capped
// by what is left of the file. Example: fileLength_ 2500, readOffset_ 2000, request 1000, empty
// buffer: fileLeft 500, wanted 1000, 500 bytes are read.
void HTTPAsyncFileResponse::onReadSourceEvent() {
  if (readSourceSuspended_ || readSourceCancelled_) return;
  uint64_t fileLeft = fileLength_ > readOffset_ ? fileLength_ - readOffset_ : 0;
  uint64_t wanted =
      readRequestLength_ > readBufferOffset_ ? readRequestLength_ - readBufferOffset_ : readRequestLength_;
  uint64_t bytesToRead = std::min(wanted, fileLeft);
  // The buffer only grows and is reused across reads; a failed allocation aborts instead of
  // letting the exception leave the queued task.
  if (readBuffer_.size() < readBufferOffset_ + bytesToRead) {
    try {
      readBuffer_.resize(readBufferOffset_ + bytesToRead);
    } catch (const std::bad_alloc&) {
      HTTPLogError("{}[{}]: Unable to allocate buffer", kLogTagAsyncFileResponse, fmt::ptr(this));
      pauseReadSource();
      abort();
      return;
    }
  }
  size_t got = bytesToRead ? std::fread(readBuffer_.data() + readBufferOffset_, 1, bytesToRead, file_) : 0;
  // Zero covers a read error, end of file and a read of zero bytes, which happens when nothing is
  // left before fileLength_; each of these aborts.
  if (got == 0) {
    if (file_ && std::ferror(file_))
      HTTPLogError("{}: Error({}) reading file({})", kLogTagAsyncFileResponse, errno, filePath_);
    else
      HTTPLogError("{}: Read EOF on file({})", kLogTagAsyncFileResponse, filePath_);
    pauseReadSource();
    abort();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readOffset_ += got;
    readBufferOffset_ += got;
  }
  // Paused before the piece is handed over, so the task of the next readDataOfLength finds the
  // source suspended and can resume it.
  pauseReadSource();
  processReadBuffer();
}

void HTTPAsyncFileResponse::processReadBuffer() {
  // Copies all bytes read so far; a subclass can hand over part of them and keep the rest with
  // setReadyPiece's bufferLeft or setReadBufferOffset.
  hv::Data piece(readBuffer_.begin(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(readBufferOffset_));
  setReadyPiece(std::move(piece));
}

void HTTPAsyncFileResponse::setReadyPiece(hv::Data piece, uint64_t bufferLeft) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readBufferOffset_ = bufferLeft;
    data_ = std::move(piece);
  }
  // Called after the lock is released: connection() locks the same std::mutex, which is not
  // recursive.
  if (auto c = connection()) c->responseHasAvailableData(this);
}

void HTTPAsyncFileResponse::setReadBufferOffset(uint64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  readBufferOffset_ = offset;
}

// fileOffset_ changes at once, so offset() on the connection's queue sees the new position.
// readOffset_ and the seek follow on the read queue, ahead of any read queued later. Example:
// setOffset(500) then readDataOfLength(100): the seek to 500 runs first, then the 100-byte read.
void HTTPAsyncFileResponse::setOffset(uint64_t offset) {
  if (aborted_) return;
  if (!file_ && !openFileAndSetupReadSource()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fileOffset_ = offset;
  }
  // The file is the read queue's: the seek comes before the read asked for next.
  onReadQueue([offset](HTTPAsyncFileResponse& self) {
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.readOffset_ = offset;
    }
    if (fseeko(self.file_, static_cast<off_t>(offset), SEEK_SET) == 0) return;
    const int seekError = errno;
    HTTPLogError("{}[{}]: lseek failed - errno({}) filePath({})", kLogTagAsyncFileResponse, fmt::ptr(&self), seekError,
                 self.filePath_);
    self.abort();
  });
}

uint64_t HTTPAsyncFileResponse::offset() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileOffset_;
}

// Counts bytes handed to the connection, not bytes read: a piece still waiting in data_ does not
// make the response done.
bool HTTPAsyncFileResponse::isDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileOffset_ == fileLength_;
}

// Clearing connection_ stops further notices. The flags belong to the read queue, so the cancel is
// queued there; reads queued before it find it set only if they run after it, and it is queued
// only once the file has been opened.
void HTTPAsyncFileResponse::connectionDidClose() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection_.reset();
  }
  if (file_ && readQueue_) onReadQueue([](HTTPAsyncFileResponse& self) { self.cancelReadSource(); });
}
