// JSON through nlohmann-json. Reading goes through its SAX interface straight
// into Values: the key order is kept, the nesting depth is bounded and no
// intermediate tree is built.
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "hv/crypto.h"
#include "hv/date_format.h"
#include "hv/value.h"

namespace hv {
namespace {

// Bounds how many arrays and objects may be open at once; opening one more container than this
// makes open() stop the parse.
constexpr size_t kMaxDepth = 512;

// Wraps a read or write problem as an Error with a fixed domain, code and message, the detail
// appended in parentheses.
Error jsonError(std::string detail) {
  return Error{"NSCocoaErrorDomain", 3840,
               "The data couldn't be read because it isn't in the correct format. (" + detail + ")"};
}

// Builds Values straight from the parser's SAX events: scalars go through add(), each container
// pushes a Frame when it opens and is added to its parent when it closes, and the first value
// added with no frame open becomes root. Any event returning false stops the parse, with failure
// saying why.
class ValueBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Value root;
  std::string failure;

  bool null() override { return add(Value()); }
  bool boolean(bool val) override { return add(Value(val)); }
  bool number_integer(number_integer_t val) override { return add(Value(static_cast<long long>(val))); }
  bool number_unsigned(number_unsigned_t val) override { return add(Value(static_cast<unsigned long long>(val))); }
  bool number_float(number_float_t val, const string_t&) override { return add(Value(val)); }
  bool string(string_t& val) override { return add(Value(std::move(val))); }
  // Binary values have no place in a Value here, so they end the parse.
  bool binary(binary_t&) override {
    failure = "binary value";
    return false;
  }
  bool start_object(std::size_t) override { return open(Value(Dictionary())); }
  // The key waits in the top frame until the next value takes it in add().
  bool key(string_t& val) override {
    stack_.back().key = std::move(val);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Array())); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    failure = ex.what();
    return false;
  }

 private:
  struct Frame {
    Value container;
    std::string key;
  };
  std::vector<Frame> stack_;

  // For [1,{"a":2}] the 2 is set under "a" in the inner dictionary, which close() then appends to
  // the outer array as its second item.
  bool add(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    // A frame holds either an array or a dictionary, so anything that is not an array is taken as
    // a dictionary.
    if (Array* a = top.container.asArray())
      a->push_back(std::move(v));
    else
      top.container.asDictionary()->set(std::move(top.key), std::move(v));
    return true;
  }

  bool open(Value container) {
    // Checked before pushing, so the stack never grows past kMaxDepth frames.
    if (stack_.size() >= kMaxDepth) {
      failure = "nested too deeply";
      return false;
    }
    stack_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done));
  }
};

std::string isoDate(const Date& d) {
  const double whole = std::floor(d.secondsSince1970);
  const bool fractional = std::fabs(d.secondsSince1970 - whole) >= 0.0005;
  return formatDate(fractional ? "yyyy-MM-dd'T'HH:mm:ss.SSSZZZZZ" : "yyyy-MM-dd'T'HH:mm:ssZZZZZ", d, TimeZone::UTC);
}

// Keeps dictionary key order; data becomes base64 text and dates ISO text, so fromJSON reads both
// back as strings.
nlohmann::ordered_json toJson(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null: return nullptr;
    case Value::Type::Bool: return *v.asBool();
    case Value::Type::Int: return *v.asInt();
    case Value::Type::Real: return *v.asReal();
    case Value::Type::String: return *v.asString();
    case Value::Type::Data: return crypto::base64Encode(crypto::ByteView(*v.asData()));
    case Value::Type::Date: return isoDate(*v.asDate());
    case Value::Type::Array: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const Value& item : *v.asArray()) a.push_back(toJson(item));
      return a;
    }
    case Value::Type::Dictionary: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (const auto& [key, item] : *v.asDictionary()) o[key] = toJson(item);
      return o;
    }
  }
  // Reached only for a type no case above handles; such values are written as null.
  return nullptr;
}

}  // namespace

Result<Value> Value::fromJSON(std::string_view text) {
  // No zero byte belongs in JSON text (inside strings it must be escaped), but the
  // parser takes one as the end of the input and would ignore what follows.
  if (text.find('\0') != std::string_view::npos) return jsonError("zero byte in the text");
  ValueBuilder builder;
  bool ok = false;
  try {
    // Errors arrive through parse_error, which sets failure and returns false; ok is then false.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    // The SAX parser reports through parse_error; this is for anything unforeseen.
    builder.failure = e.what();
  }
  // When no failure text was recorded the detail falls back to "invalid JSON".
  if (!ok) return jsonError(builder.failure.empty() ? "invalid JSON" : builder.failure);
  return std::move(builder.root);
}

namespace {

// Only Real values can be NaN or infinite; arrays and dictionaries are searched recursively.
bool hasNonFiniteNumber(const Value& v) {
  switch (v.type()) {
    case Value::Type::Real: return !std::isfinite(*v.asReal());
    case Value::Type::Array:
      for (const Value& item : *v.asArray())
        if (hasNonFiniteNumber(item)) return true;
      return false;
    case Value::Type::Dictionary:
      for (const auto& [key, item] : *v.asDictionary())
        if (hasNonFiniteNumber(item)) return true;
      return false;
    default: return false;
  }
}

}  // namespace

Result<std::string> Value::toStrictJSON(bool pretty) const {
  // Refused here because the library would otherwise write them as null.
  if (hasNonFiniteNumber(*this)) return jsonError("invalid number value (NaN or infinity) in JSON write");
  try {
    // Indent 2 when pretty, else compact; non-ASCII stays UTF-8, and invalid UTF-8 throws
    // type_error under the strict handler, turned into an Error below.
    return toJson(*this).dump(pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error& e) {
    return jsonError(std::string("invalid text in JSON write: ") + e.what());
  }
}

// NaN and infinity are written by the library as null; nothing is reported.
std::string Value::toJSON(bool pretty) const {
  // Invalid UTF-8 in strings is replaced rather than thrown about.
  return toJson(*this).dump(pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace hv
