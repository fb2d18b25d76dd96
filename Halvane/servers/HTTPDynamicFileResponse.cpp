#include "servers/HTTPDynamicFileResponse.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "servers/HTTPLogging.h"
#include "servers/HTTPUtilities.h"

namespace fs = std::filesystem;

std::shared_ptr<HTTPDynamicFileResponse> HTTPDynamicFileResponse::create(const std::optional<std::string>& filePath,
                                                                         std::weak_ptr<HTTPConnection> connection,
                                                                         const std::string& separator,
                                                                         hv::Dictionary replacementDictionary) {
  if (!filePath) {
    HTTPLogWarn("{}: Init failed - Nil filePath", "HTTPAsyncFileResponse");
    return nullptr;
  }
  std::error_code ec;
  uintmax_t size = fs::file_size(*filePath, ec);
  if (ec) {
    HTTPLogWarn("{}: Init failed - Unable to get file attributes. filePath: {}", "HTTPAsyncFileResponse", *filePath);
    return nullptr;
  }
  return std::make_shared<HTTPDynamicFileResponse>(*filePath, static_cast<uint64_t>(size), std::move(connection),
                                                   separator, std::move(replacementDictionary));
}

HTTPDynamicFileResponse::HTTPDynamicFileResponse(std::string filePath, uint64_t fileLength,
                                                 std::weak_ptr<HTTPConnection> connection, const std::string& separator,
                                                 hv::Dictionary replacementDictionary)
    : HTTPAsyncFileResponse(std::move(filePath), fileLength, std::move(connection)),
      separator_(separator.begin(), separator.end()),
      replacementDict_(std::move(replacementDictionary)) {}

// Done once the last piece has been taken: read to the end, nothing left in the buffer and
// no piece waiting for the connection.
bool HTTPDynamicFileResponse::isDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return readOffset_ == fileLength_ && readBufferOffset_ == 0 && !data_;
}

void HTTPDynamicFileResponse::processReadBuffer() {
  const uint64_t L = separator_.size();
  const uint64_t bufLen = readBufferOffset_;
  uint64_t bufferLength = bufLen;  // becomes readBufferOffset_ with the piece
  uint64_t available = 0;

  if (L > 0 && bufLen > L) {
    // One pass that copies into a fresh buffer, so that many placeholders cost no more
    // than one read of the text.
    const uint8_t* in = readBuffer_.data();
    std::vector<uint8_t> out;
    out.reserve(bufLen + 256);
    const uint64_t stopIndex = bufLen - L + 1;
    uint64_t copyFrom = 0;
    bool found1 = false;
    uint64_t s1 = 0;
    uint64_t i = 0;
    while (i < stopIndex) {
      if (std::memcmp(in + i, separator_.data(), L) != 0) {
        ++i;
        continue;
      }
      if (!found1) {
        found1 = true;
        s1 = i;
        i += L;
        continue;
      }
      uint64_t keyStart = s1 + L;
      std::string key(reinterpret_cast<const char*>(in + keyStart), i - keyStart);
      const hv::Value* value = hvhttp::isValidUTF8(key) ? replacementDict_.find(key) : nullptr;
      if (value) {
        std::string replacement = value->description();
        out.insert(out.end(), in + copyFrom, in + s1);
        out.insert(out.end(), replacement.begin(), replacement.end());
        copyFrom = i + L;
      }
      found1 = false;
      i += L;
    }
    // An unclosed placeholder holds its bytes back, but not without end.
    if (found1 && bufLen - s1 > kMaxPlaceholderLength) found1 = false;
    // Positions at or after copyFrom move by what the replacements added or removed.
    int64_t shift = static_cast<int64_t>(out.size()) - static_cast<int64_t>(copyFrom);
    out.insert(out.end(), in + copyFrom, in + bufLen);
    int64_t boundary = static_cast<int64_t>(found1 ? s1 : stopIndex) + shift;
    available = static_cast<uint64_t>(std::clamp<int64_t>(boundary, 0, static_cast<int64_t>(out.size())));
    bufferLength = out.size();
    readBuffer_ = std::move(out);
  }

  bool readToEnd = readOffset_ == fileLength_;
  if (!readToEnd && available == 0) {
    // Nothing can be handed on yet: read on instead of handing over an empty piece.
    setReadBufferOffset(bufferLength);
    resumeReadSource();
    return;
  }
  hv::Data piece;
  if (readToEnd) {
    piece.assign(readBuffer_.begin(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(bufferLength));
    bufferLength = 0;
  } else {
    piece.assign(readBuffer_.begin(), readBuffer_.begin() + static_cast<std::ptrdiff_t>(available));
    std::memmove(readBuffer_.data(), readBuffer_.data() + available, bufferLength - available);
    bufferLength -= available;
  }
  setReadyPiece(std::move(piece), bufferLength);
}
