// The restore file as the monitor reads it: where it lies, reading it, and type-checked
// look-ups of its entries. A value of another type than its entry expects is not used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hv/error.h"
#include "hv/value.h"

namespace RestoreFile {

// "~/Library/Application Support/ORN/restoreFile.plist".
std::string path();
bool exists();
// The file's top-level dictionary. Only a regular file of bounded size is read.
hv::Result<hv::Dictionary> read();

// Booleans (also the integers 0 and 1, as some writers store them).
std::optional<bool> boolAt(const hv::Dictionary& entries, std::string_view key);
// Integers (also reals without a fraction).
std::optional<int64_t> integerAt(const hv::Dictionary& entries, std::string_view key);
// Any number.
std::optional<double> numberAt(const hv::Dictionary& entries, std::string_view key);
std::optional<std::string> stringAt(const hv::Dictionary& entries, std::string_view key);
std::optional<hv::Dictionary> dictionaryAt(const hv::Dictionary& entries, std::string_view key);

// "YES" or "NO", as the preference commands take a boolean.
inline const char* yesNo(bool value) { return value ? "YES" : "NO"; }

}  // namespace RestoreFile
