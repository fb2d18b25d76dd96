// An incremental parser of "multipart/form-data" bodies: fed the body as it arrives,
// it reports the preamble, each part's head, the part's content in pieces, the end of
// each part and the epilogue to its delegate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hv/value.h"
#include "servers/MultipartMessageHeader.h"

class MultipartFormDataParserDelegate {
 public:
  virtual ~MultipartFormDataParserDelegate() = default;
  virtual void processPreambleData(const hv::Data& data) {}
  virtual void processStartOfPartWithHeader(const MultipartMessageHeader& header) {}
  virtual void processContent(const hv::Data& data, const MultipartMessageHeader& header) {}
  virtual void processEndOfPartWithHeader(const MultipartMessageHeader& header) {}
  virtual void processEpilogueData(const hv::Data& data) {}
};

enum MultipartContentTransferEncoding : int32_t {
  contentTransferEncoding_unknown = 0,
  contentTransferEncoding_7bit = 1,
  contentTransferEncoding_8bit = 2,
  contentTransferEncoding_binary = 3,
  contentTransferEncoding_base64 = 4,
  contentTransferEncoding_quotedPrintable = 5,
};

class MultipartFormDataParser {
 public:
  // Null (and a warning) without a boundary.
  static std::unique_ptr<MultipartFormDataParser> initWithBoundary(const std::optional<std::string>& boundary,
                                                                   uint64_t formEncoding);
  MultipartFormDataParser(const std::string& boundary, uint64_t formEncoding);

  // True while the input is acceptable; false on a part head that cannot be parsed.
  bool appendData(const hv::Data& data);

  std::weak_ptr<MultipartFormDataParserDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<MultipartFormDataParserDelegate> delegate) { delegate_ = std::move(delegate); }
  uint64_t formEncoding() const { return formEncoding_; }
  void setFormEncoding(uint64_t encoding) { formEncoding_ = encoding; }

  static hv::Data decodedDataFromData(const hv::Data& data, int32_t encoding);
  static hv::Data decodedDataFromQuotedPrintableData(const hv::Data& data);

  // A part head longer than this without its blank line is refused.
  static constexpr size_t kMaxPartHeadLength = 65536;

 private:
  // Offset just after the next CR LF from `offset`, or -1.
  static int64_t offsetTillNewlineSinceOffset(size_t offset, const hv::Data& data);
  // Start of the CR LF CR LF that ends a part head, or -1.
  static int64_t findHeaderEnd(const hv::Data& workingData, size_t offset);
  // Start of the next boundary (with its leading CR LF), or -1.
  int64_t findContentEnd(const hv::Data& data, size_t offset) const;
  // Looks for the first boundary; answers the offset after it, or -1 (bytes kept pending).
  int64_t processPreamble(const hv::Data& workingData, size_t offset);
  static size_t numberOfBytesToLeavePendingWithData(const uint8_t* data, size_t length, int32_t encoding);

  void keepPending(const hv::Data& data, size_t from);

  hv::Data pendingData_;
  hv::Data boundaryData_;
  std::optional<MultipartMessageHeader> currentHeader_;
  bool waitingForCRLF_ = false;
  bool reachedEpilogue_ = false;
  bool processedPreamble_ = false;
  bool checkForContentEnd_ = false;
  std::weak_ptr<MultipartFormDataParserDelegate> delegate_;
  int32_t currentEncoding_ = contentTransferEncoding_binary;
  uint64_t formEncoding_;
};
