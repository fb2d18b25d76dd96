/*
 * Implements the dynamic property-list value and its insertion-ordered dictionary. A Value owns a
 * heap Storage holding a variant, and a null Storage pointer means Null. Typed accessors return
 * pointers, while the intValue, boolValue and doubleValue conversions parse strings leniently and
 * clamp out-of-range numbers. Dictionary keeps entries in a vector for order and adds a hash index
 * once it grows, so every append and erase must keep the two in step. description() renders values
 * as text and quotes strings only when they sit inside containers.
 */
#include "hv/value.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <unordered_map>
#include <utility>
#include <variant>

#include "hv/date_format.h"
#include "hv/openstep_plist.h"

namespace hv {

// ---------------------------------------------------------------------------
// Dictionary: entries in a vector (the order), plus a hash index that is only
// built once the dictionary grows past a few entries; small ones scan.

namespace {

// Dictionaries with at most this many entries are scanned linearly; the ninth append builds the
// hash index.
constexpr size_t kIndexThreshold = 8;

// Transparent hashing, together with std::equal_to<>, lets index.find take a string_view without
// building a std::string key.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Every mutation below must leave the index either empty (size at most kIndexThreshold) or mapping
// each key to its current position in entries.
struct Dictionary::Impl {
  std::vector<Entry> entries;
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> index;  // empty while small

  // The size check picks the linear scan or the index, which always matches because the index is
  // complete exactly when the size is above the threshold.
  std::optional<size_t> position(std::string_view key) const {
    if (entries.size() <= kIndexThreshold) {
      for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].first == key) return i;
      return std::nullopt;
    }
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    return it->second;
  }

  // Recomputes every position from scratch, or leaves the index empty when the dictionary is small
  // again.
  void rebuildIndex() {
    index.clear();
    if (entries.size() <= kIndexThreshold) return;
    index.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].first, i);
  }

  // Adds the key without a duplicate check, so callers must first rule it out with position;
  // growing from 8 to 9 entries builds the whole index, while later appends add only the new key.
  Value& append(std::string key, Value value) {
    entries.emplace_back(std::move(key), std::move(value));
    if (entries.size() == kIndexThreshold + 1)
      rebuildIndex();
    else if (entries.size() > kIndexThreshold + 1)
      index.emplace(entries.back().first, entries.size() - 1);
    return entries.back().second;
  }

  // Erasing shifts each later entry down one slot, so stored positions go stale and are rebuilt;
  // dropping from 9 to 8 entries clears the index.
  void erase(size_t pos) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(pos));
    rebuildIndex();
  }
};

Dictionary::Dictionary() : impl_(std::make_unique<Impl>()) {}

// Goes through set, so a repeated key keeps its first position and takes the last value: {a:1,
// b:2, a:3} gives a = 3, b = 2.
Dictionary::Dictionary(std::initializer_list<Entry> entries) : Dictionary() {
  for (const auto& e : entries) set(e.first, e.second);
}

// A moved-from dictionary has no Impl; copying it gives an empty one.
Dictionary::Dictionary(const Dictionary& other) : impl_(std::make_unique<Impl>()) {
  if (other.impl_) *impl_ = *other.impl_;
}

Dictionary::Dictionary(Dictionary&& other) noexcept : impl_(std::move(other.impl_)) {}

Dictionary& Dictionary::operator=(const Dictionary& other) {
  if (this == &other) return *this;
  auto copy = std::make_unique<Impl>();
  if (other.impl_) *copy = *other.impl_;
  // The copy is built before impl_ is replaced, so if copying throws the target keeps its old
  // contents.
  impl_ = std::move(copy);
  return *this;
}

Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
  // other is left with a null impl_, which the methods below treat as an empty dictionary.
  impl_ = std::move(other.impl_);
  return *this;
}

Dictionary::~Dictionary() = default;

// A moved-from dictionary has no Impl; treat it as empty and recreate on write.
#define HV_DICT_IMPL() (impl_ ? *impl_ : *(impl_ = std::make_unique<Impl>()))

size_t Dictionary::size() const { return impl_ ? impl_->entries.size() : 0; }

bool Dictionary::empty() const { return size() == 0; }

bool Dictionary::contains(std::string_view key) const { return find(key) != nullptr; }

const Value* Dictionary::find(std::string_view key) const {
  if (!impl_) return nullptr;
  auto pos = impl_->position(key);
  return pos ? &impl_->entries[*pos].second : nullptr;
}

Value* Dictionary::find(std::string_view key) {
  if (!impl_) return nullptr;
  auto pos = impl_->position(key);
  return pos ? &impl_->entries[*pos].second : nullptr;
}

const Value& Dictionary::get(std::string_view key) const {
  const Value* v = find(key);
  // Missing keys yield the shared Value::null() rather than a null pointer.
  return v ? *v : Value::null();
}

void Dictionary::set(std::string key, Value value) {
  Impl& impl = HV_DICT_IMPL();
  // An existing key keeps its place in the order; only its value is replaced.
  if (auto pos = impl.position(key)) {
    impl.entries[*pos].second = std::move(value);
    return;
  }
  impl.append(std::move(key), std::move(value));
}

// A missing key is added with a Null value. The returned reference points into the entries vector,
// so a later insertion or removal can invalidate it.
Value& Dictionary::operator[](std::string_view key) {
  Impl& impl = HV_DICT_IMPL();
  if (auto pos = impl.position(key)) return impl.entries[*pos].second;
  return impl.append(std::string(key), Value());
}

bool Dictionary::remove(std::string_view key) {
  if (!impl_) return false;
  auto pos = impl_->position(key);
  if (!pos) return false;
  impl_->erase(*pos);
  return true;
}

// Any existing entry for key is removed first, so index counts entries after that removal, and an
// index past the end appends; index 100 in a three-entry dictionary places the key fourth.
void Dictionary::insert(size_t index, std::string key, Value value) {
  Impl& impl = HV_DICT_IMPL();
  if (auto pos = impl.position(key)) impl.erase(*pos);
  if (index > impl.entries.size()) index = impl.entries.size();
  impl.entries.emplace(impl.entries.begin() + static_cast<std::ptrdiff_t>(index), std::move(key), std::move(value));
  impl.rebuildIndex();
}

void Dictionary::clear() {
  if (!impl_) return;
  impl_->entries.clear();
  impl_->index.clear();
}

std::vector<std::string> Dictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& e : *this) out.push_back(e.first);
  return out;
}

const Dictionary::Entry& Dictionary::at(size_t index) const { return impl_->entries.at(index); }

// A moved-from dictionary yields a pair of null pointers, which forms an empty range.
const Dictionary::Entry* Dictionary::begin() const { return impl_ ? impl_->entries.data() : nullptr; }

const Dictionary::Entry* Dictionary::end() const {
  return impl_ ? impl_->entries.data() + impl_->entries.size() : nullptr;
}

// Equality ignores order: sizes match and each key is found in other with an equal value, so {a,
// b} equals {b, a}.
bool Dictionary::operator==(const Dictionary& other) const {
  if (size() != other.size()) return false;
  for (const auto& e : *this) {
    const Value* v = other.find(e.first);
    if (!v || !(*v == e.second)) return false;
  }
  return true;
}

#undef HV_DICT_IMPL

// ---------------------------------------------------------------------------
// Value

struct Value::Storage {
  // type() casts the variant index straight to Type, so these alternatives must stay in the order
  // of Type's enumerators, with monostate first for Null.
  std::variant<std::monostate, bool, int64_t, double, std::string, hv::Data, hv::Date, hv::Array, hv::Dictionary> v;
};

namespace {

// Unsigned inputs above INT64_MAX saturate; 2^64 - 1 becomes 9223372036854775807.
int64_t clampUnsigned(unsigned long long i) {
  return i > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                  : static_cast<int64_t>(i);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view skipSpaces(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}

// Reads leading whitespace, one sign and the longest run of digits, ignoring what follows: "
// -42abc" gives -42, "abc" and "" give 0, and values beyond the int64 range saturate to its
// limits.
int64_t parseIntLikeFoundation(std::string_view s) {
  s = skipSpaces(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Accumulate as a negative number so INT64_MIN fits; saturate on overflow.
  int64_t acc = 0;
  bool overflow = false;
  for (char c : s) {
    if (!isDigit(c)) break;
    int digit = c - '0';
    // True exactly when acc * 10 - digit would fall below INT64_MIN, tested without doing the
    // overflowing multiplication.
    if (acc < (std::numeric_limits<int64_t>::min() + digit) / 10) {
      overflow = true;
      break;
    }
    acc = acc * 10 - digit;
  }
  if (overflow) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (negative) return acc;
  // "9223372036854775808" reaches INT64_MIN without overflowing, but as a positive number it
  // saturates to INT64_MAX here.
  if (acc == std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::max();
  return -acc;
}

// Parses the longest decimal prefix after whitespace and a sign, ignoring the rest: "3.5kg" gives
// 3.5 and "x" gives 0. from_chars never sees the sign because it was stripped above.
double parseDoubleLikeFoundation(std::string_view s) {
  s = skipSpaces(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The longest prefix of the form digits [. digits] [e [sign] digits].
  size_t i = 0, mantissaDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++mantissaDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++mantissaDigits;
  }
  // At least one mantissa digit is required, so "." and "e5" give 0, while ".5" and "5." both
  // parse.
  if (mantissaDigits == 0) return 0;
  size_t end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    size_t expStart = j;
    while (j < s.size() && isDigit(s[j])) ++j;
    // An exponent with no digits is left out, so "2e" and "2e+" parse as 2.
    if (j > expStart) end = j;
  }
  std::string_view number = s.substr(0, end);
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone: decide between overflow and underflow.
    size_t ePos = number.find_first_of("eE");
    // The result is infinity when there is no exponent or a non-negative one, as in "1e400", and
    // zero for a negative exponent, as in "1e-400".
    bool hugeExponent = ePos != std::string_view::npos && number.substr(ePos + 1).find('-') == std::string_view::npos;
    value = hugeExponent || ePos == std::string_view::npos ? std::numeric_limits<double>::infinity() : 0.0;
  }
  (void)ptr;
  return negative ? -value : value;
}

bool boolLikeFoundation(std::string_view s) {
  // Spaces, one sign and leading zeros are skipped; then a yes/true letter or a non-zero
  // digit makes it true ("+00yes" is true, as on the desktop).
  s = skipSpaces(s);
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  // Nothing after the sign and zeros, as in "" or "000", is false; "no" and "false" fail the
  // letter test below.
  if (i >= s.size()) return false;
  const char c = s[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Truncates toward zero; NaN gives 0, and values at or beyond plus or minus 2^63 are clamped first
// because converting an out-of-range double to an integer is undefined behaviour.
int64_t truncateToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string realDescription(double d) { return fmt::format("{}", d); }

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 0xf]);
  }
  return out;
}

// Up to 32 bytes are shown in full; longer data shows the first 16 and last 8, so 40 bytes gives
// {length = 40, bytes = 0x<32 hex digits> ... <16 hex digits>}. Doubled braces are fmt's escape
// for literal braces.
std::string dataDescription(const hv::Data& d) {
  std::string bytes;
  if (d.size() <= 32) {
    bytes = hex(d.data(), d.size());
  } else {
    bytes = hex(d.data(), 16) + " ... " + hex(d.data() + d.size() - 8, 8);
  }
  return fmt::format("{{length = {}, bytes = 0x{}}}", d.size(), bytes);
}

// Strings inside arrays and dictionaries go through openstep::quoted, while a top-level string's
// description is its raw text.
std::string containedDescription(const Value& v) {
  if (const std::string* s = v.asString()) return openstep::quoted(*s);
  return v.description();
}

}  // namespace

// No Storage means Null; nullptr and a null const char* build the same value.
Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(bool b) : storage_(new Storage{b}) {}
Value::Value(int i) : storage_(new Storage{int64_t{i}}) {}
Value::Value(unsigned i) : storage_(new Storage{int64_t{i}}) {}
Value::Value(long i) : storage_(new Storage{int64_t{i}}) {}
Value::Value(long long i) : storage_(new Storage{int64_t{i}}) {}
Value::Value(unsigned long i) : storage_(new Storage{clampUnsigned(i)}) {}
Value::Value(unsigned long long i) : storage_(new Storage{clampUnsigned(i)}) {}
Value::Value(double d) : storage_(new Storage{d}) {}
Value::Value(const char* s) {
  if (s) storage_.reset(new Storage{std::string(s)});
}
Value::Value(std::string s) : storage_(new Storage{std::move(s)}) {}
Value::Value(std::string_view s) : storage_(new Storage{std::string(s)}) {}
Value::Value(hv::Data d) : storage_(new Storage{std::move(d)}) {}
Value::Value(hv::Date d) : storage_(new Storage{d}) {}
Value::Value(hv::Array a) : storage_(new Storage{std::move(a)}) {}
Value::Value(hv::Dictionary d) : storage_(new Storage{std::move(d)}) {}

// Copies the Storage; a Null source leaves storage_ null.
Value::Value(const Value& other) : storage_(other.storage_ ? new Storage(*other.storage_) : nullptr) {}
Value::Value(Value&& other) noexcept = default;

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copy first: `other` may live inside this value.
    std::unique_ptr<Storage> copy(other.storage_ ? new Storage(*other.storage_) : nullptr);
    storage_ = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Keep the old storage alive until the move is done: `other` may live inside it.
    std::unique_ptr<Storage> old = std::move(storage_);
    storage_ = std::move(other.storage_);
  }
  return *this;
}

Value::~Value() = default;

Value::Type Value::type() const {
  if (!storage_) return Type::Null;
  return static_cast<Type>(storage_->v.index());
}

// Each accessor returns a pointer only when the value holds exactly that alternative, so an Int is
// never seen as a Real.
const bool* Value::asBool() const { return storage_ ? std::get_if<bool>(&storage_->v) : nullptr; }
const int64_t* Value::asInt() const { return storage_ ? std::get_if<int64_t>(&storage_->v) : nullptr; }
const double* Value::asReal() const { return storage_ ? std::get_if<double>(&storage_->v) : nullptr; }
const std::string* Value::asString() const { return storage_ ? std::get_if<std::string>(&storage_->v) : nullptr; }
const hv::Data* Value::asData() const { return storage_ ? std::get_if<hv::Data>(&storage_->v) : nullptr; }
const hv::Date* Value::asDate() const { return storage_ ? std::get_if<hv::Date>(&storage_->v) : nullptr; }
const hv::Array* Value::asArray() const { return storage_ ? std::get_if<hv::Array>(&storage_->v) : nullptr; }
hv::Array* Value::asArray() { return storage_ ? std::get_if<hv::Array>(&storage_->v) : nullptr; }
const hv::Dictionary* Value::asDictionary() const {
  return storage_ ? std::get_if<hv::Dictionary>(&storage_->v) : nullptr;
}
hv::Dictionary* Value::asDictionary() { return storage_ ? std::get_if<hv::Dictionary>(&storage_->v) : nullptr; }

// Reals truncate toward zero (2.9 gives 2), strings parse leniently, and Null, Data, Date, Array
// and Dictionary give 0.
int64_t Value::intValue() const {
  switch (type()) {
    case Type::Bool: return *asBool() ? 1 : 0;
    case Type::Int: return *asInt();
    case Type::Real: return truncateToInt(*asReal());
    case Type::String: return parseIntLikeFoundation(*asString());
    default: return 0;
  }
}

// Strings follow the leading-character rule of boolLikeFoundation; a Real is true for any non-zero
// value, NaN included.
bool Value::boolValue() const {
  switch (type()) {
    case Type::Bool: return *asBool();
    case Type::Int: return *asInt() != 0;
    case Type::Real: return *asReal() != 0;
    case Type::String: return boolLikeFoundation(*asString());
    default: return false;
  }
}

double Value::doubleValue() const {
  switch (type()) {
    case Type::Bool: return *asBool() ? 1 : 0;
    case Type::Int: return static_cast<double>(*asInt());
    case Type::Real: return *asReal();
    case Type::String: return parseDoubleLikeFoundation(*asString());
    default: return 0;
  }
}

// Null prints as <null> and Bool as 1 or 0, while numbers and strings print bare; containers
// recurse with nested strings quoted, and each dictionary entry, the last included, is followed by
// "; ".
std::string Value::description() const {
  switch (type()) {
    case Type::Null: return "<null>";
    case Type::Bool: return *asBool() ? "1" : "0";
    case Type::Int: return std::to_string(*asInt());
    case Type::Real: return realDescription(*asReal());
    case Type::String: return *asString();
    case Type::Data: return dataDescription(*asData());
    // Dates print in UTC to the second; streaming a Date below adds microseconds.
    case Type::Date: return formatDate("yyyy-MM-dd HH:mm:ss Z", *asDate(), TimeZone::UTC);
    case Type::Array: {
      const auto& a = *asArray();
      std::string out = "(";
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ", ";
        out += containedDescription(a[i]);
      }
      return out + ")";
    }
    case Type::Dictionary: {
      std::string out = "{";
      for (const auto& [k, v] : *asDictionary())
        out += fmt::format("{} = {}; ", openstep::quoted(k), containedDescription(v));
      return out + "}";
    }
  }
  return {};
}

// Gives a string's text or a number's description; other types give nullopt rather than their
// description.
std::optional<std::string> Value::stringValue() const {
  if (const std::string* s = asString()) return *s;
  if (isNumber()) return description();
  return std::nullopt;
}

const Value& Value::operator[](std::string_view key) const {
  if (const hv::Dictionary* d = asDictionary()) return d->get(key);
  return null();
}

Value& Value::operator[](std::string_view key) {
  // Writing through a key turns any non-dictionary value into an empty dictionary first,
  // discarding what it held, and a missing key is then added as Null.
  if (!isDictionary()) *this = Value(hv::Dictionary());
  return (*asDictionary())[key];
}

const Value& Value::operator[](size_t index) const {
  if (const hv::Array* a = asArray(); a && index < a->size()) return (*a)[index];
  return null();
}

// Forwards to the const form, so indexing never grows an array and an out-of-range position gives
// Value::null().
const Value& Value::operator[](size_t index) { return std::as_const(*this)[index]; }

size_t Value::size() const {
  if (const hv::Array* a = asArray()) return a->size();
  if (const hv::Dictionary* d = asDictionary()) return d->size();
  return 0;
}

// Two Null values are equal; other types compare through the variant, so dictionaries match
// regardless of entry order.
bool Value::operator==(const Value& other) const {
  if (type() != other.type()) return false;
  if (!storage_) return true;
  return storage_->v == other.storage_->v;
}

std::ostream& operator<<(std::ostream& os, const Value& value) { return os << value.description(); }

std::ostream& operator<<(std::ostream& os, const Dictionary& dictionary) {
  return os << Value(dictionary).description();
}

std::ostream& operator<<(std::ostream& os, const Date& date) {
  return os << formatDate("yyyy-MM-dd HH:mm:ss.SSSSSS Z", date, TimeZone::UTC);
}

// One immutable Null shared by every lookup that misses, so the references it hands out stay
// valid.
const Value& Value::null() {
  static const Value instance;
  return instance;
}

}  // namespace hv
