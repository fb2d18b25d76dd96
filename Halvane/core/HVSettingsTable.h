// The settings store's key table, made from core/HVSettingsKeys.def: each key's text, place,
// type, default and offline answer, and the row ids the store's accessors read by.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "hv/value.h"

namespace hvsettings {

enum class Where { Top, Properties };
enum class Type { Bool, Integer, Int32, Unsigned, Number, String, Object };

// What an accessor of each type answers, in the order of Type.
template <Type T>
using ValueOfT =
    std::tuple_element_t<static_cast<size_t>(T),
                         std::tuple<bool, int64_t, int32_t, uint64_t, double, std::optional<std::string>, hv::Value>>;

// A literal default: none, boolean, integer, real or text.
struct Lit {
  enum Kind { None, B, I, D, S } kind = None;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  const char* s = nullptr;

  bool isSet() const { return kind != None; }
  // The literal as a value (null for none).
  hv::Value value() const {
    switch (kind) {
      case B: return hv::Value(b);
      case I: return hv::Value(static_cast<long long>(i));
      case D: return hv::Value(d);
      case S: return hv::Value(s);
      case None: break;
    }
    return hv::Value();
  }
};

// The spellings the key list uses.
namespace literals {
inline constexpr Lit NONE{};
constexpr Lit B(bool v) { return Lit{Lit::B, v, 0, 0, nullptr}; }
constexpr Lit I(int64_t v) { return Lit{Lit::I, false, v, 0, nullptr}; }
constexpr Lit D(double v) { return Lit{Lit::D, false, 0, v, nullptr}; }
constexpr Lit S(const char* v) { return Lit{Lit::S, false, 0, 0, v}; }
}  // namespace literals

// Row ids live in their own namespace: several keys share a name with an accessor.
namespace k {
enum Id : int {
#define HV_SETTING(id, key, where, type, absent, offline, accessor) id,
#define HV_SETTING_KEY(id, key, where, type, absent, offline) id,
#include "core/HVSettingsKeys.def"
#undef HV_SETTING
#undef HV_SETTING_KEY
  RowCount
};
}  // namespace k

struct Row {
  k::Id id;
  const char* key;
  Where where;
  Type type;
  Lit absent;            // what a missing key reads as
  Lit offline;           // what the accessor answers while offline; none: no gate
  const char* accessor;  // the generated accessor's name; nullptr where it is written by hand
};

namespace detail {
using namespace literals;
inline constexpr std::array<Row, k::RowCount> kRows{{
#define HV_SETTING(id, key, where, type, absent, offline, accessor) \
  Row{k::id, key, Where::where, Type::type, absent, offline, #accessor},
#define HV_SETTING_KEY(id, key, where, type, absent, offline) \
  Row{k::id, key, Where::where, Type::type, absent, offline, nullptr},
#include "core/HVSettingsKeys.def"
#undef HV_SETTING
#undef HV_SETTING_KEY
}};

}  // namespace detail

// Every row, in the order of the key list.
inline constexpr const std::array<Row, k::RowCount>& kRows = detail::kRows;

}  // namespace hvsettings
