/*
 * Writes Value trees as OpenStep-style property-list text and reads that text back. Dictionaries
 * use `{ key = value; }`, arrays use `( a, b )` and data uses `<hex>`. formatInto recurses with
 * four spaces of indent per level and relies on quoted(), which leaves a string bare only when
 * every character is one the parser accepts unquoted. Parser is a recursive descent over a
 * string_view with one cursor, skipping whitespace and comments before each token. It caps nesting
 * depth and reports failures with the offset where reading stopped.
 */
#include "hv/openstep_plist.h"

#include <fmt/format.h>

#include <cctype>

namespace hv::openstep {

namespace {

// The same set decides both when quoted() may leave text bare and where parseString ends a bare
// token, so bare output reads back as the same string.
bool isPlainCharacter(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || c == '-';
}

std::string scalarText(const Value& value) {
  if (const std::string* s = value.asString()) return *s;
  return value.description();
}

void formatInto(const Value& value, int depth, std::string& out) {
  // Children are indented one level deeper than their closing bracket: at depth 0 the entries get
  // 4 spaces and the `}` gets none.
  const std::string indent(static_cast<size_t>(depth + 1) * 4, ' ');
  if (const Dictionary* dict = value.asDictionary()) {
    out += "{\n";
    for (const auto& [key, item] : *dict) {
      out += indent + openstep::quoted(key) + " = ";
      formatInto(item, depth + 1, out);
      out += ";\n";
    }
    out += std::string(static_cast<size_t>(depth) * 4, ' ') + "}";
  } else if (const Array* array = value.asArray()) {
    out += "(\n";
    for (size_t i = 0; i < array->size(); ++i) {
      out += indent;
      formatInto((*array)[i], depth + 1, out);
      // A comma goes after every element except the last.
      out += i + 1 < array->size() ? ",\n" : "\n";
    }
    out += std::string(static_cast<size_t>(depth) * 4, ' ') + ")";
  } else if (value.isString() && depth > 0) {
    out += openstep::quoted(*value.asString());
  } else {
    out += scalarText(value);
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Value> document() {
    Result<Value> value = parseValue(0);
    if (!value.ok()) return value;
    skipBlanks();
    // Whitespace and comments may follow the value, but nothing else.
    if (pos_ != text_.size()) return failure("unexpected text after the value");
    return value;
  }

 private:
  // parseValue fails once depth exceeds this, so the root is at depth 0 and a value at depth 65 is
  // refused.
  static constexpr int kMaxDepth = 64;
  std::string_view text_;
  size_t pos_ = 0;

  Error failure(std::string_view what) const {
    return Error{"NSCocoaErrorDomain", 3840, fmt::format("Old-style plist parser: {} at offset {}", what, pos_)};
  }

  void skipBlanks() {
    while (pos_ < text_.size()) {
      if (std::isspace(static_cast<unsigned char>(text_[pos_]))) {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else if (text_.substr(pos_, 2) == "/*") {
        size_t end = text_.find("*/", pos_ + 2);
        // An unclosed block comment swallows the rest of the text.
        pos_ = end == std::string_view::npos ? text_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  // Skips blanks first, so separators may be surrounded by whitespace or comments.
  bool consume(char c) {
    skipBlanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Result<Value> parseValue(int depth) {
    if (depth > kMaxDepth) return failure("nesting too deep");
    skipBlanks();
    if (pos_ >= text_.size()) return failure("missing value");
    char c = text_[pos_];
    if (c == '{') return parseDictionary(depth);
    if (c == '(') return parseArray(depth);
    if (c == '<') return parseData();
    Result<std::string> s = parseString();
    if (!s.ok()) return s.error();
    return Value(std::move(s.value()));
  }

  Result<std::string> parseString() {
    skipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '"') return parseQuoted();
    size_t start = pos_;
    while (pos_ < text_.size() && isPlainCharacter(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // A bare token of zero characters means the cursor is on something that cannot start a value,
    // such as `;` or `=`.
    if (pos_ == start) return failure("unexpected character");
    return std::string(text_.substr(start, pos_ - start));
  }

  Result<std::string> parseQuoted() {
    ++pos_;
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      // A backslash as the last character leaves the loop at the end of the text, which is then
      // reported as an unterminated string.
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      switch (e) {
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        // Any other escaped character stands for itself: `\"` gives `"`, `\\` gives `\`, and `\q`
        // gives `q`.
        default: out.push_back(e);
      }
    }
    if (pos_ >= text_.size()) return failure("unterminated string");
    ++pos_;
    return out;
  }

  Result<Value> parseData() {
    ++pos_;
    Data bytes;
    int high = -1;
    while (pos_ < text_.size() && text_[pos_] != '>') {
      unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (std::isspace(c)) continue;
      if (!std::isxdigit(c)) return failure("bad data");
      // Example: 'B' is lowered to 'b', giving 'b' - 'a' + 10 = 11.
      int digit = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
      if (high < 0) {
        high = digit;
      } else {
        // The first digit of a pair is the high nibble, so `<4f>` gives the byte 0x4f. Whitespace
        // is skipped even between the two digits.
        bytes.push_back(static_cast<uint8_t>(high << 4 | digit));
        high = -1;
      }
    }
    // An odd number of hex digits is refused, like a missing `>`.
    if (pos_ >= text_.size() || high >= 0) return failure("unterminated data");
    ++pos_;
    return Value(std::move(bytes));
  }

  Result<Value> parseArray(int depth) {
    ++pos_;
    Array items;
    while (!consume(')')) {
      Result<Value> item = parseValue(depth + 1);
      if (!item.ok()) return item;
      items.push_back(std::move(item.value()));
      // A comma after the last element is accepted: in `(a, b,)` the loop condition then consumes
      // the `)`.
      if (!consume(',')) {
        if (consume(')')) break;
        return failure("expected , or )");
      }
    }
    return Value(std::move(items));
  }

  Result<Value> parseDictionary(int depth) {
    ++pos_;
    Dictionary dict;
    while (!consume('}')) {
      Result<std::string> key = parseString();
      if (!key.ok()) return key.error();
      // Keys are always strings, and every entry, the last included, must end with `;`.
      if (!consume('=')) return failure("expected =");
      Result<Value> item = parseValue(depth + 1);
      if (!item.ok()) return item;
      if (!consume(';')) return failure("expected ;");
      dict.set(std::move(key.value()), std::move(item.value()));
    }
    return Value(std::move(dict));
  }
};

}  // namespace

std::string quoted(std::string_view text) {
  // An empty string is never bare, so it is written as `""` and is not lost.
  bool plain = !text.empty();
  for (unsigned char c : text) plain = plain && isPlainCharacter(c);
  if (plain) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string format(const Value& value) {
  std::string out;
  formatInto(value, 0, out);
  return out;
}

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

}  // namespace hv::openstep
