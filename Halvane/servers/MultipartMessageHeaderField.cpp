/*
 * Parses one part head field of the form "Name: value; key=value; ..." into its name, its value
 * and its parameters. Value and parameter text are turned into UTF-8 by the form encoding through
 * multipartDecodeString. A bad name, value or parameter syntax makes the whole field fail.
 */
#include "servers/MultipartMessageHeaderField.h"

#include <algorithm>

#include "servers/HTTPLogging.h"
#include "servers/HTTPUtilities.h"

namespace {

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
  return out;
}

}  // namespace

// ASCII refuses any byte from 0x80 up. Latin-1 and CP1252 both map such a byte to its two-byte
// UTF-8 form, so 0xE9 becomes C3 A9. Every other encoding needs the bytes to be valid UTF-8
// already.
std::optional<std::string> multipartDecodeString(std::string_view bytes, uint64_t encoding) {
  switch (encoding) {
    case MultipartASCIIStringEncoding:
      if (!isASCII(bytes)) return std::nullopt;
      return std::string(bytes);
    case MultipartISOLatin1StringEncoding:
    case MultipartWindowsCP1252StringEncoding: {
      std::string out;
      for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else {
          out.push_back(static_cast<char>(0xC0 | (c >> 6)));
          out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
      }
      return out;
    }
    default:
      if (!hvhttp::isValidUTF8(bytes)) return std::nullopt;
      return std::string(bytes);
  }
}

std::optional<MultipartMessageHeaderField> MultipartMessageHeaderField::initWithData(std::string_view data,
                                                                                     uint64_t encoding) {
  MultipartMessageHeaderField field;
  size_t colon = data.find(':');
  // At least two bytes must follow the colon, so "A: b" parses but "A:b" does not.
  if (colon == std::string_view::npos || colon + 2 >= data.size()) {
    HTTPLogError("{}", "MultipartFormDataParser: Bad format.No colon in field header.");
    return std::nullopt;
  }
  std::string_view name = data.substr(0, colon);
  if (!isASCII(name)) {
    HTTPLogError("{}", "MultipartFormDataParser: Bad MIME header name.");
    return std::nullopt;
  }
  // The name is kept as written, with its case and any blanks before the colon.
  field.name_ = std::string(name);

  // The value follows the colon and its blanks.
  std::string_view rest = data.substr(skipBlanks(data, colon + 1));
  // The value ends at the first ";", even inside quotes.
  size_t semicolon = rest.find(';');
  if (semicolon == std::string_view::npos) {
    auto value = multipartDecodeString(rest, encoding);
    if (!value) {
      HTTPLogError("MultipartFormDataParser: Bad MIME header value for header name: '{}'", field.name_);
      return std::nullopt;
    }
    field.value_ = *value;
    return field;
  }
  auto value = multipartDecodeString(rest.substr(0, semicolon), encoding);
  if (!value) {
    HTTPLogError("MultipartFormDataParser: Bad MIME header value for header name: '{}'", field.name_);
    return std::nullopt;
  }
  field.value_ = *value;
  std::string_view paramsText = rest.substr(skipBlanks(rest, semicolon + 1));
  if (!field.parseHeaderValueBytes(paramsText, encoding)) {
    HTTPLogError("MultipartFormDataParser: Bad params for header with name '{}' and value '{}'", field.name_,
                 field.value_);
    HTTPLogError("MultipartFormDataParser: Params str: {}", printable(paramsText));
    return std::nullopt;
  }
  return field;
}

bool MultipartMessageHeaderField::parseHeaderValueBytes(std::string_view bytes, uint64_t encoding) {
  size_t start = 0;
  std::optional<std::string> currentParamName;
  bool insideQuote = false;

  // Trims trailing blanks, strips one pair of surrounding quotes, and drops each backslash but
  // keeps the byte after it: the bytes "a\"b" in quotes become a"b. A value that fails to decode
  // is logged and left out while parsing goes on.
  auto storeParam = [&](size_t end) {
    std::string_view raw = bytes.substr(start, end - start);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
    std::string unescaped;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\') {
        if (i + 1 < raw.size()) unescaped.push_back(raw[++i]);
        continue;
      }
      unescaped.push_back(raw[i]);
    }
    auto value = multipartDecodeString(unescaped, encoding);
    if (!value) {
      HTTPLogWarn("MultipartFormDataParser: Failed to exctract paramValue for key {} in header {}", *currentParamName,
                  name_);
      return;
    }
    // A repeated parameter name keeps the last value.
    params_[*currentParamName] = *value;
  };

  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    // A quote toggles quoting unless a backslash precedes it; "=" and ";" inside quotes are plain
    // text.
    if (c == '"' && (i == 0 || bytes[i - 1] != '\\')) {
      insideQuote = !insideQuote;
      continue;
    }
    if (insideQuote) continue;
    if (c == '=') {
      if (currentParamName) return false;  // a second "=" in one parameter
      std::string_view key = bytes.substr(start, i - start);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
      if (!isASCII(key)) return false;
      currentParamName = std::string(key);
      start = i + 1;
    } else if (c == ';') {
      if (!currentParamName) {
        HTTPLogError("{}", "MultipartFormDataParser: Unexpected ';' when parsing header");
        return false;
      }
      storeParam(i);
      currentParamName.reset();
      start = skipBlanks(bytes, i + 1);
      i = start - 1;  // the loop steps onto `start`
    }
  }
  // A parameter still inside an open quote is not stored, yet the field counts as parsed.
  if (insideQuote) {
    HTTPLogWarn("MultipartFormDataParser: unterminated quote in header {}", printable(bytes));
    return true;
  }
  if (currentParamName) storeParam(bytes.size());
  return true;
}

// Parameters are listed in key order.
std::string MultipartMessageHeaderField::description() const {
  std::string params = "{";
  for (const auto& [k, v] : params_) params += " " + k + " = " + v + ";";
  params += " }";
  return name_ + ":" + value_ + "\n params: " + params;
}
