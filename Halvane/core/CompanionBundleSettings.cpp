/*
 * Looks a string up in the bundle's Settings.plist, reading and parsing the file anew on every
 * call.
 */
#include "core/CompanionBundleSettings.h"

#include "hv/bundle.h"
#include "hv/files.h"
#include "hv/value.h"

namespace CompanionBundleSettings {

std::optional<std::string> string(std::string_view key) {
  std::optional<std::string> path = hv::Bundle::main().pathForResource("Settings", "plist");
  if (!path) return std::nullopt;
  hv::Result<hv::Data> bytes = hv::files::readFile(*path, 1024 * 1024);
  if (!bytes.ok()) return std::nullopt;
  hv::Result<hv::Value> plist = hv::Value::fromPropertyList(*bytes);
  if (!plist.ok()) return std::nullopt;
  // A key that is present but holds no string gives nullopt, as a missing one does.
  const std::string* value = (*plist)[key].asString();
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace CompanionBundleSettings
