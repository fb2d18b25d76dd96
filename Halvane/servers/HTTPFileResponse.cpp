/*
 * Serves a file's bytes to an HTTP connection in pieces, reading them synchronously with stdio.
 * create() resolves the path and measures the size once. The file itself is opened lazily, on the
 * first setOffset or readDataOfLength. A failure to open, seek, allocate or read calls abort(),
 * which tells the connection if it still exists and sets aborted_, so later calls return nothing.
 * fileOffset_ advances only by bytes actually read, and isDone compares it with the size measured
 * at creation.
 */
#include "servers/HTTPFileResponse.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "servers/HTTPConnection.h"
#include "servers/HTTPLogging.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* kLogTagFileResponse = "HTTPFileResponse";
}

std::shared_ptr<HTTPFileResponse> HTTPFileResponse::create(const std::optional<std::string>& filePath,
                                                           std::weak_ptr<HTTPConnection> connection) {
  if (!filePath) {
    HTTPLogWarn("{}: Init failed - Nil filePath", kLogTagFileResponse);
    return nullptr;
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(*filePath, ec);
  // file_size is skipped when canonical already failed, so ec reports whichever step failed first;
  // a size of 0 is accepted as an empty file.
  uintmax_t size = ec ? 0 : fs::file_size(resolved, ec);
  if (ec) {
    HTTPLogWarn("{}: Init failed - Unable to get file attributes. filePath: {}", kLogTagFileResponse, *filePath);
    return nullptr;
  }
  return std::make_shared<HTTPFileResponse>(resolved.string(), static_cast<uint64_t>(size), std::move(connection));
}

HTTPFileResponse::HTTPFileResponse(std::string resolvedPath, uint64_t fileLength,
                                   std::weak_ptr<HTTPConnection> connection)
    : connection_(std::move(connection)), filePath_(std::move(resolvedPath)), fileLength_(fileLength) {}

HTTPFileResponse::~HTTPFileResponse() {
  if (file_) std::fclose(file_);
}

void HTTPFileResponse::abort() {
  // The connection is held weakly: if it is gone, only the flag is set.
  if (auto c = connection_.lock()) c->responseDidAbort(this);
  aborted_ = true;
}

bool HTTPFileResponse::openFile() {
  file_ = std::fopen(filePath_.c_str(), "rb");
  if (!file_) {
    HTTPLogError("{}[{}]: Unable to open file. filePath: {}", kLogTagFileResponse, fmt::ptr(this), filePath_);
    abort();
    return false;
  }
  return true;
}

bool HTTPFileResponse::openFileIfNeeded() {
  // Once aborted, the file is never reopened, so one failure ends the response.
  if (aborted_) return false;
  if (file_) return true;
  return openFile();
}

void HTTPFileResponse::setOffset(uint64_t offset) {
  if (!openFileIfNeeded()) return;
  fileOffset_ = offset;
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
    HTTPLogError("{}[{}]: lseek failed - errno({}) filePath({})", kLogTagFileResponse, fmt::ptr(this), errno,
                 filePath_);
    abort();
  }
}

hv::Data HTTPFileResponse::readDataOfLength(uint64_t length) {
  if (!openFileIfNeeded()) return {};
  // Clamped so that an offset past the end gives 0 bytes instead of wrapping round: a length of
  // 100 with offset 120 leaves 0.
  uint64_t bytesLeft = fileLength_ > fileOffset_ ? fileLength_ - fileOffset_ : 0;
  uint64_t bytesToRead = std::min(length, bytesLeft);
  if (bytesToRead == 0) return {};
  // The buffer only grows, so a later read of the same size or smaller reuses it.
  if (buffer_.size() < bytesToRead) {
    try {
      buffer_.resize(bytesToRead);
    } catch (const std::bad_alloc&) {
      HTTPLogError("{}[{}]: Unable to allocate buffer", kLogTagFileResponse, fmt::ptr(this));
      abort();
      return {};
    }
  }
  size_t got = std::fread(buffer_.data(), 1, bytesToRead, file_);
  // A short read ends the response, because the length was fixed at create(): ending early means
  // fewer bytes are there than were measured.
  if (got < bytesToRead) {
    if (std::ferror(file_))
      HTTPLogError("{}: Error({}) reading file({})", kLogTagFileResponse, errno, filePath_);
    else
      HTTPLogError("{}: Read EOF on file({})", kLogTagFileResponse, filePath_);
    abort();
    return {};
  }
  fileOffset_ += got;
  return hv::Data(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(got));
}
