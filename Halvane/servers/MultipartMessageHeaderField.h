// One field of a multipart part head ("Name: value; key=value; ..."), with its parameters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "hv/value.h"

// String encodings a form may use for head values (the platform's numbering).
enum MultipartStringEncoding : uint64_t {
  MultipartASCIIStringEncoding = 1,
  MultipartUTF8StringEncoding = 4,
  MultipartISOLatin1StringEncoding = 5,
  MultipartWindowsCP1252StringEncoding = 12,
};

// Text of the bytes in the given encoding, as UTF-8; nullopt when they are not valid in it.
std::optional<std::string> multipartDecodeString(std::string_view bytes, uint64_t encoding);

class MultipartMessageHeaderField {
 public:
  // Nullopt when the field cannot be parsed (logged).
  static std::optional<MultipartMessageHeaderField> initWithData(std::string_view data, uint64_t encoding);

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  const std::map<std::string, std::string>& params() const { return params_; }
  std::string description() const;

  // Parses "key=value; key2="quoted value"" into params().
  bool parseHeaderValueBytes(std::string_view bytes, uint64_t encoding);

 private:
  MultipartMessageHeaderField() = default;
  std::string name_;
  std::string value_;
  std::map<std::string, std::string> params_;
};
