// Property lists through libplist. Two things libplist's API does not expose
// are read from its own binary output of a single node: whether an integer
// with the top bit set is a large unsigned value or a negative one, and the
// exact date (its date accessors only carry 32-bit seconds).
#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "hv/value.h"
#include "property_list_shape.h"

namespace hv {
namespace {

// Seconds from 1970-01-01 to 2001-01-01, the property-list epoch.
constexpr double kEpoch2001 = 978307200.0;

struct PlistDeleter {
  void operator()(void* p) const {
    if (p) plist_free(p);
  }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct MallocDeleter {
  void operator()(char* p) const { std::free(p); }
};
using MallocString = std::unique_ptr<char, MallocDeleter>;

Error corruptError(std::string detail) {
  return Error{"NSCocoaErrorDomain", 3840,
               "The data couldn't be read because it isn't in the correct format. (" + detail + ")"};
}

// The binary form of a copy of one node ("bplist00", then the node at offset 8).
std::string nodeAsBinary(plist_t node) {
  PlistPtr copy(plist_copy(node));
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(copy.get(), &bytes, &length);
  MallocString owned(bytes);
  return bytes ? std::string(bytes, length) : std::string();
}

int64_t readInteger(plist_t node) {
  uint64_t raw = 0;
  plist_get_uint_val(node, &raw);
  if (raw <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(raw);
  // Top bit set: a 16-byte integer (marker 0x14) is a large unsigned value,
  // an 8-byte one (0x13) a negative value.
  const std::string bin = nodeAsBinary(node);
  if (bin.size() > 8 && static_cast<uint8_t>(bin[8]) == 0x14) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(raw);
}

double readDate(plist_t node) {
  const std::string bin = nodeAsBinary(node);
  if (bin.size() >= 17 && static_cast<uint8_t>(bin[8]) == 0x33) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<uint8_t>(bin[9 + i]);
    double since2001;
    std::memcpy(&since2001, &bits, sizeof since2001);
    return since2001 + kEpoch2001;
  }
  int32_t sec = 0, usec = 0;
  plist_get_date_val(node, &sec, &usec);
  return sec + usec / 1e6 + kEpoch2001;
}

// A date node holding the exact double, made from a one-object binary list.
plist_t makeDate(double secondsSince1970) {
  double since2001 = secondsSince1970 - kEpoch2001;
  if (!std::isfinite(since2001)) since2001 = 0;
  uint64_t bits;
  std::memcpy(&bits, &since2001, sizeof bits);
  unsigned char bin[17 + 1 + 32] = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x33};
  for (int i = 0; i < 8; ++i) bin[9 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  bin[17] = 8;  // offset table: object 0 at byte 8
  unsigned char* trailer = bin + 18;
  trailer[6] = 1;    // offset size
  trailer[7] = 1;    // object reference size
  trailer[15] = 1;   // one object
  trailer[31] = 17;  // offset table at byte 17 (top object 0)
  plist_t node = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(bin), sizeof bin, &node);
  if (!node) {
    // Should not happen; fall back to whole seconds within libplist's range.
    double s = std::floor(since2001);
    s = std::clamp(s, -2147483648.0, 2147483647.0);
    node = plist_new_date(static_cast<int32_t>(s), static_cast<int32_t>((since2001 - s) * 1e6));
  }
  return node;
}

Result<Value> toValue(plist_t node, size_t depth) {
  if (depth > kMaxPropertyListDepth) return corruptError("nested too deeply");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: return Value(static_cast<long long>(readInteger(node)));
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      uint64_t length = 0;
      const char* s = plist_get_string_ptr(node, &length);
      if (!s) return Value(std::string());
      return Value(std::string(s, strnlen(s, length)));
    }
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* p = plist_get_data_ptr(node, &length);
      const auto* bytes = reinterpret_cast<const uint8_t*>(p);
      return Value(p ? hv::Data(bytes, bytes + length) : hv::Data());
    }
    case PLIST_DATE: return Value(Date{readDate(node)});
    case PLIST_UID: {
      // As keyed archives show it in XML.
      uint64_t uid = 0;
      plist_get_uid_val(node, &uid);
      return Value(Dictionary{{"CF$UID", Value(static_cast<unsigned long long>(uid))}});
    }
    case PLIST_ARRAY: {
      Array out;
      out.reserve(plist_array_get_size(node));
      // Walked with an iterator: asking for the i-th element walks the list from its start
      // in the library, and a long array from a hostile file would take hours.
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      std::unique_ptr<void, decltype(&std::free)> iter(it, &std::free);
      for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(node, it, &item);
        if (!item) break;
        auto v = toValue(item, depth + 1);
        if (!v) return v.error();
        out.push_back(std::move(v).value());
      }
      return Value(std::move(out));
    }
    case PLIST_DICT: {
      Dictionary out;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      std::unique_ptr<void, decltype(&std::free)> iter(it, &std::free);
      for (;;) {
        // The key is not asked of the iterator: libplist asserts (aborts) on a
        // key with a zero byte inside, which a damaged file can hold. Asked of
        // the item, it comes back cut at the zero byte.
        plist_t item = nullptr;
        plist_dict_next_item(node, it, nullptr, &item);
        if (!item) break;
        char* key = nullptr;
        plist_dict_get_item_key(item, &key);
        MallocString ownedKey(key);
        if (!key) return corruptError("missing dictionary key");
        auto v = toValue(item, depth + 1);
        if (!v) return v.error();
        out.set(std::string(key), std::move(v).value());
      }
      return Value(std::move(out));
    }
    case PLIST_NONE:
    default: return corruptError("unknown element");
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b = byte(i);
  if (b < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if ((b & 0xe0) == 0xc0)
    n = 2, cp = b & 0x1f;
  else if ((b & 0xf0) == 0xe0)
    n = 3, cp = b & 0x0f;
  else if ((b & 0xf8) == 0xf0)
    n = 4, cp = b & 0x07;
  else
    return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  const bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// libplist writes a string's bytes as UTF-8 (or converts them to UTF-16), so a
// string that is not valid UTF-8 (a damaged file can give one) would make a list
// that does not read back: bad bytes become U+FFFD.
std::string validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return s;
  std::string out = s.substr(0, i);
  while (i < s.size()) {
    const size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// Nulls have no property-list form: they are left out of containers, and a
// null on its own is written as an empty string.
plist_t toNode(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return plist_new_string("");
    case Value::Type::Bool: return plist_new_bool(*v.asBool() ? 1 : 0);
    case Value::Type::Int: return plist_new_uint(static_cast<uint64_t>(*v.asInt()));
    case Value::Type::Real: return plist_new_real(*v.asReal());
    case Value::Type::String: return plist_new_string(validUtf8(*v.asString()).c_str());
    case Value::Type::Data: {
      const auto& d = *v.asData();
      return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    case Value::Type::Date: return makeDate(v.asDate()->secondsSince1970);
    case Value::Type::Array: {
      plist_t a = plist_new_array();
      for (const Value& item : *v.asArray())
        if (!item.isNull()) plist_array_append_item(a, toNode(item));
      return a;
    }
    case Value::Type::Dictionary: {
      plist_t d = plist_new_dict();
      for (const auto& [key, item] : *v.asDictionary())
        if (!item.isNull()) plist_dict_set_item(d, validUtf8(key).c_str(), toNode(item));
      return d;
    }
  }
  return plist_new_string("");
}

// Each form is checked before libplist reads it, and read by its own reader: a reader that
// took more forms would take them unchecked.
Result<Value> parsePropertyList(const char* bytes, size_t length) {
  if (length == 0) return corruptError("empty");
  if (length > std::numeric_limits<uint32_t>::max()) return corruptError("too large");
  if (length < 8) return corruptError("not a property list");
  const bool binary = std::memcmp(bytes, "bplist00", 8) == 0;
  if (std::optional<std::string> fault = binary
                                             ? binaryPropertyListFault(reinterpret_cast<const uint8_t*>(bytes), length)
                                             : xmlPropertyListFault(bytes, length))
    return corruptError(*fault);
  plist_t root = nullptr;
  if (binary)
    plist_from_bin(bytes, static_cast<uint32_t>(length), &root);
  else
    plist_from_xml(bytes, static_cast<uint32_t>(length), &root);
  PlistPtr owned(root);
  if (!root) return corruptError("not a property list");
  return toValue(root, 0);
}

}  // namespace

Result<Value> Value::fromPropertyList(const hv::Data& bytes) {
  return parsePropertyList(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<Value> Value::fromPropertyList(std::string_view text) { return parsePropertyList(text.data(), text.size()); }

std::string Value::toXMLPropertyList() const {
  PlistPtr root(toNode(*this));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  MallocString owned(xml);
  return xml ? std::string(xml, length) : std::string();
}

hv::Data Value::toBinaryPropertyList() const {
  PlistPtr root(toNode(*this));
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &bin, &length);
  MallocString owned(bin);
  if (!bin) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(bin);
  return hv::Data(p, p + length);
}

}  // namespace hv
