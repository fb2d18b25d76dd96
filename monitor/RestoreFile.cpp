/*
 * Finds, reads and queries the restore file, a property list under the application support folder.
 * read() accepts only a regular file whose top level parses as a dictionary, and reads at most 4
 * MiB of it. The look-up helpers take that dictionary and return a value only when the key is
 * present and its value has the requested type, or converts to it exactly. In every other case
 * they return nullopt.
 */
#include "RestoreFile.h"

#include <cerrno>
#include <cmath>

#include "hv/files.h"
#include "hv/paths.h"

namespace RestoreFile {
namespace {

// The bound that read() passes to readFile for the file's size.
constexpr uint64_t kMaximumSize = 4 * 1024 * 1024;

}  // namespace

std::string path() { return hv::Paths::join(hv::Paths::applicationSupport(), "ORN/restoreFile.plist"); }

bool exists() { return hv::files::existsNoFollow(path()); }

hv::Result<hv::Dictionary> read() {
  const std::string file = path();
  // A folder, pipe or other non-regular entry is refused with EINVAL before any byte is read.
  if (!hv::files::isRegularFile(file)) return hv::files::posixError(EINVAL, "read (not a regular file)", file);
  hv::Result<hv::Data> bytes = hv::files::readFile(file, kMaximumSize);
  if (!bytes.ok()) return bytes.error();
  hv::Result<hv::Value> value = hv::Value::fromPropertyList(*bytes);
  if (!value.ok()) return value.error();
  if (!value->asDictionary()) return hv::files::posixError(EINVAL, "read (not a dictionary)", file);
  return *value->asDictionary();
}

std::optional<bool> boolAt(const hv::Dictionary& entries, std::string_view key) {
  const hv::Value* v = entries.find(key);
  if (!v) return std::nullopt;
  if (const bool* b = v->asBool()) return *b;
  // Only 0 and 1 are taken as booleans, so 2 gives nullopt rather than true.
  if (const int64_t* i = v->asInt(); i && (*i == 0 || *i == 1)) return *i == 1;
  return std::nullopt;
}

std::optional<int64_t> integerAt(const hv::Dictionary& entries, std::string_view key) {
  const hv::Value* v = entries.find(key);
  if (!v) return std::nullopt;
  if (const int64_t* i = v->asInt()) return *i;
  // A real counts only when it is finite and whole. The 9e15 bound keeps it in the range where
  // doubles hold integers exactly before the cast: 42.0 gives 42, while 42.5, NaN and 1e16 give
  // nullopt.
  if (const double* d = v->asReal(); d && std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9e15)
    return static_cast<int64_t>(*d);
  return std::nullopt;
}

std::optional<double> numberAt(const hv::Dictionary& entries, std::string_view key) {
  const hv::Value* v = entries.find(key);
  if (!v) return std::nullopt;
  // Integers widen to double, so values beyond 2^53 can lose their lowest digits.
  if (const int64_t* i = v->asInt()) return static_cast<double>(*i);
  if (const double* d = v->asReal(); d && std::isfinite(*d)) return *d;
  return std::nullopt;
}

std::optional<std::string> stringAt(const hv::Dictionary& entries, std::string_view key) {
  const hv::Value* v = entries.find(key);
  if (const std::string* s = v ? v->asString() : nullptr) return *s;
  return std::nullopt;
}

std::optional<hv::Dictionary> dictionaryAt(const hv::Dictionary& entries, std::string_view key) {
  const hv::Value* v = entries.find(key);
  if (const hv::Dictionary* d = v ? v->asDictionary() : nullptr) return *d;
  return std::nullopt;
}

}  // namespace RestoreFile
