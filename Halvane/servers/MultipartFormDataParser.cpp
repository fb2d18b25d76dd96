/*
 * Splits a multipart body into preamble, parts and epilogue as chunks arrive. appendData joins the
 * bytes kept pending from the last call with the new chunk and walks a state machine held in the
 * flags: find the first boundary, skip to the end of its line, read a part head, pass content up
 * to the next boundary, then check for the closing "--". Bytes that could still belong to a
 * boundary, a head or an encoded group wait in pendingData_ for the next call. Delegate callbacks
 * come in body order.
 */
#include "servers/MultipartFormDataParser.h"

#include <algorithm>
#include <cstring>

#include "servers/HTTPLogging.h"
#include "servers/HTTPUtilities.h"

namespace {

// Index of the first match at or after offset, or -1 for an empty needle, an offset past the end
// or too few bytes left.
int64_t find(const hv::Data& data, size_t offset, const uint8_t* needle, size_t needleLength) {
  if (needleLength == 0 || offset > data.size() || data.size() - offset < needleLength) return -1;
  auto it = std::search(data.begin() + static_cast<std::ptrdiff_t>(offset), data.end(), needle, needle + needleLength);
  return it == data.end() ? -1 : static_cast<int64_t>(it - data.begin());
}

hv::Data slice(const hv::Data& data, size_t from, size_t to) {
  return hv::Data(data.begin() + static_cast<std::ptrdiff_t>(from), data.begin() + static_cast<std::ptrdiff_t>(to));
}

bool isBase64Char(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

}  // namespace

std::unique_ptr<MultipartFormDataParser> MultipartFormDataParser::initWithBoundary(
    const std::optional<std::string>& boundary, uint64_t formEncoding) {
  if (!boundary) {
    HTTPLogWarn("{}", "MultipartFormDataParser: init with zero boundary");
    return nullptr;
  }
  return std::make_unique<MultipartFormDataParser>(*boundary, formEncoding);
}

MultipartFormDataParser::MultipartFormDataParser(const std::string& boundary, uint64_t formEncoding)
    : formEncoding_(formEncoding) {
  // Every boundary after the first follows a CR LF that belongs to the boundary, not to the
  // content; for boundary "XYZ" this is the 7 bytes CR LF "--XYZ".
  std::string b = "\r\n--" + boundary;
  boundaryData_.assign(b.begin(), b.end());
}

void MultipartFormDataParser::keepPending(const hv::Data& data, size_t from) {
  pendingData_.assign(data.begin() + static_cast<std::ptrdiff_t>(std::min(from, data.size())), data.end());
}

bool MultipartFormDataParser::appendData(const hv::Data& data) {
  hv::Data workingData;
  if (!pendingData_.empty()) {
    workingData.swap(pendingData_);
    workingData.insert(workingData.end(), data.begin(), data.end());
  } else {
    workingData = data;
  }
  pendingData_.clear();
  const size_t B = boundaryData_.size();
  // Locked once per call; without a live delegate, parsing still advances but nothing is reported.
  auto theDelegate = delegate_.lock();

  // Too little to decide anything yet.
  if (!reachedEpilogue_ && workingData.size() <= B && !(checkForContentEnd_ && workingData.size() >= 2)) {
    pendingData_ = std::move(workingData);
    return true;
  }

  size_t offset = 0;
  for (;;) {
    if (checkForContentEnd_) {
      if (workingData.size() - offset < 2) {
        keepPending(workingData, offset);
        return true;
      }
      if (workingData[offset] == '-' && workingData[offset + 1] == '-') {
        // The closing boundary: what follows its line is the epilogue.
        reachedEpilogue_ = true;
        offset += 2;
      }
      waitingForCRLF_ = true;
      checkForContentEnd_ = false;
    }

    if (waitingForCRLF_) {
      int64_t next = offsetTillNewlineSinceOffset(offset, workingData);
      if (next < 0) {
        // Without the line's end, the scanned bytes are dropped and waitingForCRLF_ stays set; a
        // trailing CR is kept so a CR LF split between chunks is still found.
        if (!workingData.empty() && workingData.back() == '\r' && workingData.size() > offset)
          pendingData_.assign(1, '\r');
        return true;
      }
      offset = static_cast<size_t>(next);
      waitingForCRLF_ = false;
    }

    if (!processedPreamble_) {
      int64_t next = processPreamble(workingData, offset);
      if (next < 0) return true;
      offset = static_cast<size_t>(next);
      continue;
    }

    if (reachedEpilogue_) {
      if (offset < workingData.size() && theDelegate)
        theDelegate->processEpilogueData(slice(workingData, offset, workingData.size()));
      return true;
    }

    if (!currentHeader_) {
      int64_t headerEnd;
      size_t headStart = offset;
      size_t contentStart;
      if (workingData.size() - offset >= 2 && workingData[offset] == '\r' && workingData[offset + 1] == '\n') {
        // A part without head fields.
        headerEnd = static_cast<int64_t>(offset);
        contentStart = offset + 2;
      } else {
        headerEnd = findHeaderEnd(workingData, offset);
        contentStart = headerEnd < 0 ? 0 : static_cast<size_t>(headerEnd) + 4;
      }
      if (headerEnd < 0) {
        // With no blank line yet, the head stays pending until it grows past kMaxPartHeadLength,
        // which fails the whole body.
        if (workingData.size() - offset > kMaxPartHeadLength) {
          HTTPLogError(
              "{}",
              "MultipartFormDataParser: MultipartFormDataParser: wrong input format, coulnd't get a valid header");
          return false;
        }
        keepPending(workingData, offset);
        return true;
      }
      // The head passed on runs to the last field's CR LF, without the blank line; for a part with
      // no fields it is empty.
      size_t headLength =
          contentStart == static_cast<size_t>(headerEnd) + 2 ? 0 : static_cast<size_t>(headerEnd) + 2 - headStart;
      std::string_view head(reinterpret_cast<const char*>(workingData.data()) + headStart, headLength);
      currentHeader_ = MultipartMessageHeader::initWithData(head, formEncoding_);
      if (!currentHeader_) {
        HTTPLogError(
            "{}", "MultipartFormDataParser: MultipartFormDataParser: wrong input format, coulnd't get a valid header");
        return false;
      }
      if (theDelegate) theDelegate->processStartOfPartWithHeader(*currentHeader_);
      offset = contentStart;
    }

    int64_t contentEnd = findContentEnd(workingData, offset);
    if (contentEnd < 0) {
      size_t remaining = workingData.size() - offset;
      // The last B bytes stay pending because a boundary may start in them: with 20 bytes left and
      // B of 7, 13 are passed and 7 kept.
      size_t sizeToPass = remaining > B ? remaining - B : 0;
      if (sizeToPass > 0) {
        size_t leave = numberOfBytesToLeavePendingWithData(workingData.data() + offset, sizeToPass, currentEncoding_);
        sizeToPass -= std::min(leave, sizeToPass);
      }
      if (sizeToPass > 0) {
        hv::Data decoded = decodedDataFromData(slice(workingData, offset, offset + sizeToPass), currentEncoding_);
        if (theDelegate) theDelegate->processContent(decoded, *currentHeader_);
      }
      keepPending(workingData, offset + sizeToPass);
      return true;
    }
    size_t end = static_cast<size_t>(contentEnd);
    // Empty content is not reported; the part still gets its end.
    if (end > offset && theDelegate) {
      hv::Data decoded = decodedDataFromData(slice(workingData, offset, end), currentEncoding_);
      theDelegate->processContent(decoded, *currentHeader_);
    }
    if (theDelegate) theDelegate->processEndOfPartWithHeader(*currentHeader_);
    currentHeader_.reset();
    checkForContentEnd_ = true;
    // Skips the boundary with its leading CR LF; the next pass checks for "--" and then skips the
    // rest of the boundary line.
    offset = end + B;
  }
}

int64_t MultipartFormDataParser::processPreamble(const hv::Data& workingData, size_t offset) {
  const size_t B = boundaryData_.size();
  auto theDelegate = delegate_.lock();
  // The first boundary has no CR LF in front of it.
  int64_t found = find(workingData, offset, boundaryData_.data() + 2, B - 2);
  if (found >= 0) {
    size_t at = static_cast<size_t>(found);
    if (at > offset && theDelegate) theDelegate->processPreambleData(slice(workingData, offset, at));
    processedPreamble_ = true;
    waitingForCRLF_ = true;
    // The offset just past "--" and the boundary; waitingForCRLF_ then skips the rest of that
    // line.
    return static_cast<int64_t>(at + B - 2);
  }
  size_t remaining = workingData.size() - offset;
  // Without the first boundary, all but the last B - 2 bytes go out as preamble, since the
  // boundary may be cut across chunks: with B - 2 of 5 and 12 bytes left, 7 are passed and 5 kept.
  size_t keep = std::min(remaining, B - 2);
  if (remaining > keep && theDelegate)
    theDelegate->processPreambleData(slice(workingData, offset, workingData.size() - keep));
  keepPending(workingData, workingData.size() - keep);
  return -1;
}

int64_t MultipartFormDataParser::offsetTillNewlineSinceOffset(size_t offset, const hv::Data& data) {
  static const uint8_t crlf[2] = {'\r', '\n'};
  int64_t at = find(data, offset, crlf, 2);
  return at < 0 ? -1 : at + 2;
}

int64_t MultipartFormDataParser::findHeaderEnd(const hv::Data& workingData, size_t offset) {
  static const uint8_t blankLine[4] = {'\r', '\n', '\r', '\n'};
  return find(workingData, offset, blankLine, 4);
}

int64_t MultipartFormDataParser::findContentEnd(const hv::Data& data, size_t offset) const {
  return find(data, offset, boundaryData_.data(), boundaryData_.size());
}

size_t MultipartFormDataParser::numberOfBytesToLeavePendingWithData(const uint8_t* data, size_t length,
                                                                    int32_t encoding) {
  if (encoding == contentTransferEncoding_base64) {
    // Hand on whole groups of four Base64 characters only.
    size_t significant = 0;
    for (size_t i = 0; i < length; ++i)
      if (isBase64Char(data[i])) ++significant;
    // Leaves bytes from the end until the surplus of Base64 characters beyond a multiple of four
    // is covered: 10 characters without line breaks give a surplus of 2, so 2 are left and 8
    // passed; line breaks among the surplus are left with them.
    size_t surplus = significant % 4;
    size_t leave = 0;
    for (size_t i = length; i > 0 && surplus > 0; --i) {
      ++leave;
      if (isBase64Char(data[i - 1])) --surplus;
    }
    return leave;
  }
  if (encoding == contentTransferEncoding_quotedPrintable) {
    // An escape cut at the end waits for its two digits.
    for (size_t back = std::min<size_t>(2, length); back > 0; --back)
      if (data[length - back] == '=') return back;
  }
  return 0;
}

hv::Data MultipartFormDataParser::decodedDataFromData(const hv::Data& data, int32_t encoding) {
  switch (encoding) {
    case contentTransferEncoding_base64: {
      std::string text;
      for (uint8_t c : data)
        if (isBase64Char(c)) text.push_back(static_cast<char>(c));
      auto decoded = hvhttp::base64Decode(text);
      // Non-Base64 bytes such as line breaks are dropped first; text that still fails to decode
      // gives empty data.
      return decoded ? *decoded : hv::Data();
    }
    case contentTransferEncoding_quotedPrintable: return decodedDataFromQuotedPrintableData(data);
    default: return data;
  }
}

hv::Data MultipartFormDataParser::decodedDataFromQuotedPrintableData(const hv::Data& data) {
  static const char hex[] = "0123456789ABCDEF";
  auto value = [](uint8_t c) -> int {
    const char* p = c ? std::strchr(hex, c) : nullptr;
    return p ? static_cast<int>(p - hex) : 0;  // lower-case digits and other bytes count 0
  };
  hv::Data out;
  out.reserve(data.size());
  size_t i = 0;
  while (i < data.size()) {
    if (data[i] != '=') {
      out.push_back(data[i++]);
      continue;
    }
    if (i + 1 < data.size() && data[i + 1] == '\r') {
      // A soft line break: "=" with CR LF, or with CR alone.
      i += (i + 2 < data.size() && data[i + 2] == '\n') ? 3 : 2;
      continue;
    }
    // An "=" with fewer than two bytes after it ends decoding; it and the byte that may follow it
    // are dropped.
    if (i + 2 >= data.size()) {
      HTTPLogWarn("{}", "MultipartFormDataParser: warning, trailing '=' in quoted printable data");
      break;
    }
    // Two hex digits make one byte: "=41" gives 4 * 16 + 1 = 65.
    out.push_back(static_cast<uint8_t>(value(data[i + 1]) * 16 + value(data[i + 2])));
    i += 3;
  }
  return out;
}
