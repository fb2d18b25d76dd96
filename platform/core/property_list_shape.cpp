// Both walks follow libplist's own reading step by step, so that whatever it would build is
// counted here first; where libplist gives up, the walk stops too or counts on (more than
// libplist builds, never less).
#include "property_list_shape.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace hv {
namespace {

// The bytes of strings and data libplist would copy, shared ones once for every reference.
constexpr uint64_t kMaxCopiedBytes = uint64_t{128} << 20;

std::string tooDeep() { return fmt::format("nested more than {} levels", kMaxPropertyListDepth); }
std::string tooMany() { return fmt::format("more than {} objects", kMaxPropertyListObjects); }

uint64_t readBigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// An unsigned field as libplist reads it: of one wider than 8 bytes, its last 8.
uint64_t readField(const uint8_t* p, size_t n) { return n > 8 ? readBigEndian(p + n - 8, 8) : readBigEndian(p, n); }

// ---- binary lists

constexpr uint8_t kData = 0x40, kAscii = 0x50, kUnicode = 0x60, kArray = 0xa0, kSet = 0xc0, kDict = 0xd0;

struct Trailer {
  size_t offsetSize = 0;
  size_t refSize = 0;
  uint64_t count = 0;
  uint64_t root = 0;
  uint64_t table = 0;  // where the offset table starts, which is where objects end
};

// The trailer when it passes libplist's checks (else libplist refuses the list at once).
std::optional<Trailer> trailerOf(const uint8_t* bytes, size_t size) {
  if (size < 8 + 32 || std::memcmp(bytes, "bplist00", 8) != 0) return std::nullopt;
  const uint8_t* t = bytes + size - 32;
  const Trailer trailer{t[6], t[7], readBigEndian(t + 8, 8), readBigEndian(t + 16, 8), readBigEndian(t + 24, 8)};
  const uint64_t objectsEnd = size - 32;
  if (trailer.count == 0 || trailer.offsetSize == 0 || trailer.refSize == 0 || trailer.root >= trailer.count ||
      trailer.table < 8 || trailer.table >= objectsEnd ||
      trailer.count > (objectsEnd - trailer.table) / trailer.offsetSize)
    return std::nullopt;
  return trailer;
}

struct Object {
  uint64_t index = 0;
  uint8_t type = 0;
  uint64_t length = 0;  // elements, entries, characters or bytes
  uint64_t body = 0;    // where its references or contents start
};

bool isContainer(uint8_t type) { return type == kArray || type == kSet || type == kDict; }

class BinaryWalk {
 public:
  BinaryWalk(const uint8_t* bytes, const Trailer& trailer) : bytes_(bytes), t_(trailer) {}

  std::optional<std::string> fault() {
    std::optional<std::string> found = visit(t_.root);
    while (!found && !open_.empty()) {
      std::optional<uint64_t> next = nextReference(open_.back());
      if (!next)
        open_.pop_back();
      else
        found = visit(*next);
    }
    return found;
  }

 private:
  struct Frame {
    Object container;
    uint64_t next = 0;  // of a dictionary: keys first, then values
  };

  // Object `index` as libplist reads its head; nullopt where libplist gives up.
  std::optional<Object> objectAt(uint64_t index) const {
    const uint64_t at = readField(bytes_ + t_.table + index * t_.offsetSize, t_.offsetSize);
    if (at >= t_.table) return std::nullopt;
    Object o{index, static_cast<uint8_t>(bytes_[at] & 0xf0), static_cast<uint64_t>(bytes_[at] & 0x0f), at + 1};
    const bool counted = o.type == kData || o.type == kAscii || o.type == kUnicode || isContainer(o.type);
    if (o.length == 0x0f && counted) {
      // The length follows as an integer object: 0x1k, then 2^k bytes.
      const uint8_t marker = bytes_[o.body];
      if ((marker & 0xf0) != 0x10) return std::nullopt;
      const uint64_t width = uint64_t{1} << (marker & 0x0f);
      if (o.body + 1 + width > t_.table) return std::nullopt;
      o.length = readField(bytes_ + o.body + 1, width);
      o.body += 1 + width;
    }
    return o;
  }

  // The next object a container names, or nullopt at its end or at a reference libplist refuses.
  std::optional<uint64_t> nextReference(Frame& frame) const {
    const Object& c = frame.container;
    const uint64_t slot = frame.next;
    if (slot >= (c.type == kDict ? 2 * c.length : c.length)) return std::nullopt;
    const uint64_t at = c.body + slot * t_.refSize;
    if (at + t_.refSize > t_.table) return std::nullopt;
    const uint64_t index = readField(bytes_ + at, t_.refSize);
    if (index >= t_.count) return std::nullopt;
    ++frame.next;
    return index;
  }

  std::optional<std::string> visit(uint64_t index) {
    if (++objects_ > kMaxPropertyListObjects) return tooMany();
    if (open_.size() > kMaxPropertyListDepth) return tooDeep();
    const std::optional<Object> o = objectAt(index);
    if (!o) return std::nullopt;
    // libplist refuses contents that run into the offset table.
    const uint64_t room = t_.table - o->body;
    if (isContainer(o->type)) {
      if (o->length <= room) open_.push_back({*o});
    } else if (o->type == kData || o->type == kAscii) {
      if (o->length <= room && (copied_ += o->length) > kMaxCopiedBytes) return tooLarge();
    } else if (o->type == kUnicode && o->length <= room / 2) {
      if ((copied_ += 2 * o->length) > kMaxCopiedBytes) return tooLarge();
      if (checkedStrings_.insert(o->index).second && holdsZeroUnit(*o)) return "zero character in a string";
    }
    return std::nullopt;
  }

  // libplist aborts (an assertion) on a dictionary key holding U+0000, which a damaged list
  // can make of any UTF-16 string.
  bool holdsZeroUnit(const Object& o) const {
    for (uint64_t p = o.body; p < o.body + 2 * o.length; p += 2)
      if (bytes_[p] == 0 && bytes_[p + 1] == 0) return true;
    return false;
  }

  static std::string tooLarge() { return fmt::format("more than {} bytes of contents", kMaxCopiedBytes); }

  const uint8_t* bytes_;
  const Trailer t_;
  std::vector<Frame> open_;
  size_t objects_ = 0;
  uint64_t copied_ = 0;
  std::unordered_set<uint64_t> checkedStrings_;
};

// ---- XML lists

class XmlScan {
 public:
  XmlScan(const char* text, size_t size) : p_(text), end_(text + size) {}

  // libplist's element loop, counting the objects it makes and the containers open around them.
  std::optional<std::string> fault() {
    size_t open = 0;
    size_t objects = 0;
    while (p_ < end_) {
      skipSpace();
      if (p_ >= end_) break;
      if (*p_ != '<' || ++p_ >= end_) return std::nullopt;
      if (*p_ == '?') {
        if (!skipPast("?>", true)) return std::nullopt;
        continue;
      }
      if (*p_ == '!') {
        if (!skipDeclaration()) return std::nullopt;
        continue;
      }
      const char* name = p_;
      toAnyOf(" \r\n\t<>", false);
      if (p_ >= end_) return std::nullopt;
      const std::string_view raw(name, static_cast<size_t>(p_ - name));
      if (*p_ != '>') toAnyOf("<>", true);
      if (p_ >= end_ || *p_ != '>') return std::nullopt;
      const bool empty = p_[-1] == '/';
      // libplist copies the name as a C string: it ends at a zero byte, or at the '/' of "<name/>".
      std::string_view tag = raw.substr(0, empty ? static_cast<size_t>(p_ - name - 1) : raw.size());
      tag = tag.substr(0, tag.find('\0'));
      ++p_;
      if (tag == "plist" || tag == "/plist") continue;
      if (tag == "dict" || tag == "array") {
        if (++objects > kMaxPropertyListObjects) return tooMany();
        if (open > kMaxPropertyListDepth) return tooDeep();
        if (!empty) ++open;
      } else if (tag == "key" || tag == "string" || tag == "integer" || tag == "real" || tag == "true" ||
                 tag == "false" || tag == "data" || tag == "date") {
        if (++objects > kMaxPropertyListObjects) return tooMany();
        if (open > kMaxPropertyListDepth) return tooDeep();
        if (!empty && !skipText(raw)) return std::nullopt;
      } else if (!tag.empty() && tag.front() == '/') {
        // A closing tag that does not match ends libplist's reading; one that does closes a container.
        if (open > 0) --open;
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  bool startsWith(std::string_view s) const {
    return static_cast<size_t>(end_ - p_) >= s.size() && std::memcmp(p_, s.data(), s.size()) == 0;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }

  void toChar(char c) {
    while (p_ < end_ && *p_ != c) ++p_;
  }

  // At a double quote: to the one that closes it (false at the end of the text).
  bool overQuote() {
    ++p_;
    toChar('"');
    return p_ < end_;
  }

  // To the first of `chars`, over quoted text when `quoted`.
  void toAnyOf(std::string_view chars, bool quoted) {
    while (p_ < end_) {
      if (quoted && *p_ == '"' && !overQuote()) return;
      if (chars.find(*p_) != std::string_view::npos) return;
      ++p_;
    }
  }

  // Past the next `marker`, over quoted text when `quoted`; false when there is none.
  bool skipPast(std::string_view marker, bool quoted) {
    while (static_cast<size_t>(end_ - p_) > marker.size()) {
      if (startsWith(marker)) break;
      if (quoted && *p_ == '"' && !overQuote()) return false;
      ++p_;
    }
    if (!startsWith(marker)) return false;
    p_ += marker.size();
    return true;
  }

  // After "<!": a comment or a document type.
  bool skipDeclaration() {
    if (end_ - p_ > 3 && startsWith("!--")) {
      p_ += 3;
      return skipPast("-->", false);
    }
    if (end_ - p_ <= 8 || !startsWith("!DOCTYPE")) return false;
    p_ += 8;
    while (p_ < end_) {
      toAnyOf(" \t\r\n[>", true);
      if (p_ >= end_) return false;
      if (*p_ == '[') return skipPast("]>", true);
      if (*p_ == '>') {
        ++p_;
        return true;
      }
      skipSpace();
    }
    return true;
  }

  // A text element's contents, comments and character data included, and its closing tag,
  // which libplist compares with the whole name as a C string (up to a zero byte, that included).
  bool skipText(std::string_view name) {
    for (;;) {
      toChar('<');
      if (p_ >= end_ || ++p_ >= end_) return false;
      if (*p_ == '/') break;
      if (*p_ != '!' || end_ - ++p_ <= 1) return false;
      if (p_[0] == '-' && p_[1] == '-') {
        p_ += 2;
        if (!skipPast("-->", false)) return false;
      } else if (*p_ == '[' && end_ - ++p_ > 8 && startsWith("CDATA[")) {
        p_ += 6;
        if (!skipPast("]]>", false)) return false;
      } else {
        return false;
      }
    }
    ++p_;
    const size_t zero = name.find('\0');
    if (static_cast<size_t>(end_ - p_) <= name.size() ||
        !startsWith(zero == std::string_view::npos ? name : name.substr(0, zero + 1)))
      return false;
    p_ += name.size();
    skipSpace();
    return p_ < end_ && *p_++ == '>';
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<std::string> binaryPropertyListFault(const uint8_t* bytes, size_t size) {
  const std::optional<Trailer> trailer = trailerOf(bytes, size);
  if (!trailer) return std::nullopt;
  return BinaryWalk(bytes, *trailer).fault();
}

std::optional<std::string> xmlPropertyListFault(const char* text, size_t size) { return XmlScan(text, size).fault(); }

}  // namespace hv
