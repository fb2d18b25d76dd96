/*
 * Helpers for the platform layer. The modifier-key tests read the keyboard's live flags. Finder
 * type and creator codes come from the item's com.apple.FinderInfo extended attribute and are
 * turned into text by fourCharCodeString. mkdirsAtPath builds a folder chain one level at a time.
 * URLByAppendingQueryString joins query text onto a URL's string form and parses the result again.
 */
#include "core/NBExtensions.h"

#include "hv/application.h"
#include "hv/event.h"
#include "hv/files.h"
#include "hv/system_log.h"

namespace nb {

bool isControlKeyDown() { return (hv::currentModifierFlags() & hv::ModifierFlag::Control) != 0; }
bool isOptionKeyDown() { return (hv::currentModifierFlags() & hv::ModifierFlag::Option) != 0; }
bool isCommandKeyDown() { return (hv::currentModifierFlags() & hv::ModifierFlag::Command) != 0; }
bool isShiftKeyDown() { return (hv::currentModifierFlags() & hv::ModifierFlag::Shift) != 0; }

std::string fourCharCodeString(uint32_t code) {
  std::string text;
  // Bytes go out most significant first. A zero byte stops the text, so a code of 0 gives an empty
  // string rather than four NULs.
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((code >> shift) & 0xFF);
    if (c == 0) break;
    text += c;
  }
  return text;
}

namespace {

// The Finder information holds the type code in bytes 0-3 and the creator in 4-7 (big endian).
std::optional<std::string> finderInfoCode(const std::string& path, size_t offset) {
  hv::Result<hv::files::FileAttributes> attributes = hv::files::attributes(path, true);
  if (!attributes) {
    hv::SystemLog::log("Error getting file attributes: {}", attributes.error().description);
    return std::nullopt;
  }
  // Only a failure to read the attributes gives nullopt. A missing or short FinderInfo attribute
  // leaves the code at 0, which comes back as an empty string.
  uint32_t code = 0;
  hv::Result<hv::Data> info = hv::files::getXattr(path, "com.apple.FinderInfo", 32);
  if (info && info->size() >= offset + 4) {
    const hv::Data& d = *info;
    code = (uint32_t(d[offset]) << 24) | (uint32_t(d[offset + 1]) << 16) | (uint32_t(d[offset + 2]) << 8) |
           uint32_t(d[offset + 3]);
  }
  return fourCharCodeString(code);
}

}  // namespace

std::optional<std::string> fileHFSTypeCodeAsStringAtPath(const std::string& path) { return finderInfoCode(path, 0); }

std::optional<std::string> fileHFSCreatorCodeAsStringAtPath(const std::string& path) { return finderInfoCode(path, 4); }

bool mkdirsAtPath(const std::string& path, std::optional<mode_t> mode) {
  if (hv::files::exists(path)) return hv::files::isDirectory(path);
  // The path and its ancestors, outermost first, without "" and "/".
  std::vector<std::string> chain;
  // Each '/' and the end of the path close a prefix, so "/a/b" yields "/a" then "/a/b". Starting
  // at 1 skips the leading root slash.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string prefix = path.substr(0, i);
      if (!prefix.empty() && prefix != "/" && (chain.empty() || chain.back() != prefix)) chain.push_back(prefix);
    }
  }
  // An existing ancestor that is not a folder stops the walk with false. Folders made before a
  // failure stay behind.
  for (const std::string& entry : chain) {
    if (hv::files::exists(entry)) {
      if (!hv::files::isDirectory(entry)) return false;
      continue;
    }
    if (!hv::files::createDirectory(entry, mode.value_or(0755), false)) return false;
  }
  return true;
}

std::optional<hv::Url> URLByAppendingQueryString(const hv::Url& url, const std::optional<std::string>& query) {
  if (!query || query->empty()) return url;
  std::string text = url.absoluteString();
  text += url.query() ? "&" : "?";
  text += *query;
  return hv::Url::parse(text);
}

}  // namespace nb
