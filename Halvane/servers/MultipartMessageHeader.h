// The head of one part of a multipart body: its fields by name, as written.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "servers/MultipartMessageHeaderField.h"

class MultipartMessageHeader {
 public:
  // Nullopt when the head holds text but not one field could be parsed.
  static std::optional<MultipartMessageHeader> initWithData(std::string_view data, uint64_t formEncoding);

  const std::map<std::string, MultipartMessageHeaderField>& fields() const { return fields_; }
  int32_t encoding() const { return encoding_; }
  const std::optional<std::string>& contentDispositionName() const { return contentDispositionName_; }
  std::string description() const;

 private:
  MultipartMessageHeader() = default;
  std::map<std::string, MultipartMessageHeaderField> fields_;
  int32_t encoding_ = 0;
  std::optional<std::string> contentDispositionName_;
};
