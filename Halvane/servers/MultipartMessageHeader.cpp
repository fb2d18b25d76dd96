/*
 * Splits a part head into fields at each CR LF that starts a new line and parses each one with
 * MultipartMessageHeaderField. The parsed fields are kept in a map by name.
 */
#include "servers/MultipartMessageHeader.h"

#include "servers/HTTPLogging.h"

std::optional<MultipartMessageHeader> MultipartMessageHeader::initWithData(std::string_view data,
                                                                           uint64_t formEncoding) {
  MultipartMessageHeader header;
  bool sawText = false;
  size_t start = 0;
  auto addField = [&](std::string_view piece) {
    // Empty pieces are skipped; a field that fails to parse is logged with non-ASCII bytes shown
    // as "?" and left out.
    if (piece.empty()) return;
    sawText = true;
    auto field = MultipartMessageHeaderField::initWithData(piece, formEncoding);
    if (!field) {
      std::string ascii;
      for (char c : piece) ascii.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
      HTTPLogWarn("MultipartFormDataParser: Failed to parse MIME header field. Input ASCII string:{}", ascii);
      return;
    }
    // A later field with the same name replaces the earlier one.
    header.fields_.insert_or_assign(field->name(), *field);
  };
  // Fields end at a CR LF that is not followed by a blank or a tab (those continue it).
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] != '\r' || data[i + 1] != '\n') continue;
    if (i + 2 < data.size() && (data[i + 2] == ' ' || data[i + 2] == '\t')) continue;
    addField(data.substr(start, i - start));
    start = i + 2;
    ++i;
  }
  if (start < data.size()) addField(data.substr(start));

  // A head with no text gets a default "Content-Type: text/plain"; a head with text but no field
  // that parses fails.
  if (header.fields_.empty()) {
    if (sawText) return std::nullopt;
    auto plain = MultipartMessageHeaderField::initWithData("Content-Type: text/plain", MultipartUTF8StringEncoding);
    header.fields_.insert_or_assign("Content-Type", *plain);
  }
  return header;
}

std::string MultipartMessageHeader::description() const {
  std::string s = "{";
  for (const auto& [name, field] : fields_) s += "\n    " + name + " = " + field.description() + ";";
  s += "\n}";
  return s;
}
