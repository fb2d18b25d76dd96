/*
 * Locates an application bundle on disk and reads it. The bundle directory is derived from the
 * executable's path or an override. Info.plist is loaded into a dictionary, and resources, the
 * executable and localized texts are resolved beneath it. Both the nested layout with
 * Contents/Resources and a flat directory are accepted, and each path method checks for Contents
 * on every call. The main bundle is built lazily under a mutex and rebuilt after
 * setMainBundlePath, while localized tables are loaded once per path into a process-wide cache.
 */
#include "hv/bundle.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "hv/files.h"
#include "hv/paths.h"

namespace hv {
namespace {

// True when a dot is neither the first nor the last character: "X.app" passes, while ".app" and
// "X." do not.
bool hasBundleExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < name.size();
}

}  // namespace

// The bundle around an executable: .../X.app/Contents/MacOS/exe → .../X.app.
std::string Bundle::bundlePathForExecutable(const std::string& exe) {
  std::string macos = files::parentOf(exe);
  std::string contents = files::parentOf(macos);
  std::string bundle = files::parentOf(contents);
  if (files::nameOf(macos) == "MacOS" && files::nameOf(contents) == "Contents" &&
      hasBundleExtension(files::nameOf(bundle))) {
    return bundle;
  }
  // Outside the nested layout this is the executable's own directory, so /usr/bin/tool gives
  // /usr/bin.
  return macos;
}

namespace {

struct MainBundleState {
  std::mutex mutex;
  // Empty means the path is derived from the running executable.
  std::string overridePath;
  Bundle* current = nullptr;
  // Earlier main bundles stay alive: callers may still hold references.
  std::vector<std::unique_ptr<Bundle>> all;
};

MainBundleState& mainState() {
  // Allocated and never deleted, so it outlives static destruction.
  static MainBundleState* state = new MainBundleState();
  return *state;
}

// --- Strings tables --------------------------------------------------------------

void appendUtf8(std::string& out, uint32_t cp) {
  // Encodes one code point in one to four bytes; 0xE9 becomes the two bytes C3 A9.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string toUtf8(const Data& data) {
  // A UTF-16 byte-order mark selects the byte order; the mark itself is skipped by starting at 2.
  if (data.size() >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) {
    bool little = data[0] == 0xFF;
    std::string out;
    for (size_t i = 2; i + 1 < data.size(); i += 2) {
      uint32_t unit = little ? (data[i] | (data[i + 1] << 8)) : ((data[i] << 8) | data[i + 1]);
      // A high surrogate followed by a low one combines, and both units are consumed: D83D DE00
      // gives 0x1F600.
      if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < data.size()) {
        uint32_t low = little ? (data[i + 2] | (data[i + 3] << 8)) : ((data[i + 2] << 8) | data[i + 3]);
        if (low >= 0xDC00 && low < 0xE000) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
      }
      appendUtf8(out, unit);
    }
    return out;
  }
  // Otherwise the bytes are taken as UTF-8, minus a leading UTF-8 byte-order mark.
  size_t skip = data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF ? 3 : 0;
  return std::string(data.begin() + static_cast<long>(skip), data.end());
}

// Reads the `"key" = "value";` form, with comments and the usual escapes.
std::map<std::string, std::string> parseStrings(const std::string& text) {
  std::map<std::string, std::string> table;
  size_t i = 0;
  // Loops so that whitespace and any number of block or line comments may alternate.
  auto skipSpace = [&] {
    for (;;) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (text.compare(i, 2, "/*") == 0) {
        size_t end = text.find("*/", i + 2);
        i = end == std::string::npos ? text.size() : end + 2;
      } else if (text.compare(i, 2, "//") == 0) {
        size_t end = text.find('\n', i);
        i = end == std::string::npos ? text.size() : end + 1;
      } else {
        return;
      }
    }
  };
  auto readToken = [&](std::string& out) -> bool {
    skipSpace();
    if (i >= text.size()) return false;
    // An unquoted token is a run of letters, digits, '_', '.' and '-'; an empty run ends parsing.
    if (text[i] != '"') {
      size_t start = i;
      while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' ||
                                 text[i] == '.' || text[i] == '-')) {
        ++i;
      }
      out = text.substr(start, i - start);
      return !out.empty();
    }
    ++i;
    out.clear();
    while (i < text.size() && text[i] != '"') {
      char c = text[i++];
      if (c != '\\' || i >= text.size()) {
        out += c;
        continue;
      }
      char e = text[i++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        // Reads at most four hex digits after u or U, so 00E9 yields é and a code point beyond the
        // basic plane cannot be written in one escape.
        case 'U':
        case 'u': {
          uint32_t cp = 0;
          int digits = 0;
          while (digits < 4 && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i]))) {
            cp = cp * 16 + static_cast<uint32_t>(std::stoi(std::string(1, text[i]), nullptr, 16));
            ++i;
            ++digits;
          }
          appendUtf8(out, cp);
          break;
        }
        // Any other escaped character stands for itself, which covers an escaped quote or
        // backslash.
        default: out += e; break;
      }
    }
    // An unterminated string fails, which ends the parse.
    if (i >= text.size()) return false;
    ++i;  // closing quote
    return true;
  };
  while (i < text.size()) {
    std::string key, value;
    if (!readToken(key)) break;
    skipSpace();
    if (i < text.size() && text[i] == '=') {
      ++i;
      if (!readToken(value)) break;
      skipSpace();
    } else {
      // A bare key with no '=' maps to itself: "a" = "b"; c; yields a→b and c→c.
      value = key;
    }
    // A missing ';' stops the parse; entries read before it are kept.
    if (i < text.size() && text[i] == ';')
      ++i;
    else
      break;
    table[key] = value;
  }
  return table;
}

std::map<std::string, std::string> loadStringsFile(const std::string& path) {
  // A missing or unreadable file yields an empty table.
  auto data = files::readFile(path, files::kMaxPropertyListBytes);
  if (!data) return {};
  std::string text = toUtf8(*data);
  // Property-list files are recognised by their head and parsed from the raw bytes; only string
  // values are kept.
  if (text.rfind("<?xml", 0) == 0 || text.rfind("bplist", 0) == 0 || text.rfind("<plist", 0) == 0) {
    std::map<std::string, std::string> table;
    auto value = Value::fromPropertyList(*data);
    if (value && value->isDictionary()) {
      for (const auto& [k, v] : *value->asDictionary()) {
        if (auto s = v.asString()) table[k] = *s;
      }
    }
    return table;
  }
  return parseStrings(text);
}

}  // namespace

Bundle::Bundle(std::string bundlePath) : path_(std::move(bundlePath)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  reload();
}

void Bundle::reload() {
  // Cleared first, so a failed read leaves an empty dictionary rather than the previous one.
  info_ = Dictionary();
  std::string plist = Paths::join(contentsPath(), "Info.plist");
  auto data = files::readFile(plist, files::kMaxPropertyListBytes);
  if (!data) return;
  auto value = Value::fromPropertyList(*data);
  if (value && value->isDictionary()) info_ = *value->asDictionary();
}

std::string Bundle::currentExecutablePath() {
  // Linux's link to the running executable; the result is empty when it cannot be read.
  auto target = files::readSymlink("/proc/self/exe");
  return target ? *target : std::string();
}

Bundle& Bundle::main() {
  MainBundleState& state = mainState();
  std::lock_guard<std::mutex> lock(state.mutex);
  // Built on first use, and again after setMainBundlePath clears current.
  if (!state.current) {
    std::string path =
        state.overridePath.empty() ? bundlePathForExecutable(currentExecutablePath()) : state.overridePath;
    state.all.push_back(std::make_unique<Bundle>(path));
    state.current = state.all.back().get();
  }
  return *state.current;
}

void Bundle::setMainBundlePath(std::string path) {
  MainBundleState& state = mainState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.overridePath = std::move(path);
  // Only clears current; the next main() builds the new bundle, and an empty path returns to the
  // executable-derived one.
  state.current = nullptr;
}

// A flat bundle without Contents serves as its own contents and resource folder.
std::string Bundle::contentsPath() const {
  std::string contents = Paths::join(path_, "Contents");
  return files::isDirectory(contents) ? contents : path_;
}

std::string Bundle::resourcePath() const {
  std::string contents = Paths::join(path_, "Contents");
  return files::isDirectory(contents) ? Paths::join(contents, "Resources") : path_;
}

std::string Bundle::name() const {
  std::string last = files::nameOf(path_);
  size_t dot = last.rfind('.');
  // Drops the last extension but keeps a leading-dot name whole: "X.app" gives "X", and ".hidden"
  // stays.
  return dot == std::string::npos || dot == 0 ? last : last.substr(0, dot);
}

std::string Bundle::executablePath() const {
  std::string contents = Paths::join(path_, "Contents");
  // In a flat bundle, the running executable is returned when it lives directly in the bundle.
  if (!files::isDirectory(contents)) {
    std::string exe = currentExecutablePath();
    if (files::parentOf(exe) == path_) return exe;
  }
  std::string exeName = name();
  // CFBundleExecutable wins over the bundle name when it is a non-empty string.
  if (const auto* s = objectForInfoDictionaryKey("CFBundleExecutable").asString(); s && !s->empty()) {
    exeName = *s;
  }
  return Paths::join(Paths::join(contents, "MacOS"), exeName);
}

std::optional<std::string> Bundle::pathForResource(std::string_view name, std::string_view extension,
                                                   std::string_view subdirectory) const {
  std::string file(name);
  if (!extension.empty()) {
    // A leading dot is stripped, so "png" and ".png" name the same file.
    if (extension.front() == '.') extension.remove_prefix(1);
    file += "." + std::string(extension);
  }
  // Names that fail isPlainFileName, and subdirectories that confinedPath refuses, return nullopt
  // before any lookup.
  if (!files::isPlainFileName(file)) return std::nullopt;
  std::string folder = resourcePath();
  if (!subdirectory.empty()) {
    auto confined = files::confinedPath(folder, subdirectory);
    if (!confined) return std::nullopt;
    folder = *confined;
  }
  std::string path = Paths::join(folder, file);
  if (!files::exists(path)) return std::nullopt;
  return path;
}

std::vector<std::string> Bundle::pathsForResources(std::string_view extension, std::string_view subdirectory) const {
  std::vector<std::string> out;
  std::string folder = resourcePath();
  if (!subdirectory.empty()) {
    auto confined = files::confinedPath(folder, subdirectory);
    if (!confined) return out;
    folder = *confined;
  }
  auto names = files::listDirectory(folder);
  if (!names) return out;
  // An empty extension lists every entry; otherwise the name must be longer than the suffix, so a
  // file named just ".png" is left out.
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string suffix = "." + std::string(extension);
  for (const auto& n : *names) {
    if (extension.empty() ||
        (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)) {
      out.push_back(Paths::join(folder, n));
    }
  }
  return out;
}

const Value& Bundle::objectForInfoDictionaryKey(std::string_view key) const { return info_.get(key); }

namespace {
std::optional<std::string> stringFor(const Bundle& b, std::string_view key) {
  if (const auto* s = b.objectForInfoDictionaryKey(key).asString()) return *s;
  return std::nullopt;
}
}  // namespace

std::optional<std::string> Bundle::bundleIdentifier() const { return stringFor(*this, "CFBundleIdentifier"); }
std::optional<std::string> Bundle::shortVersionString() const { return stringFor(*this, "CFBundleShortVersionString"); }
std::optional<std::string> Bundle::version() const { return stringFor(*this, "CFBundleVersion"); }
// CFBundleName is used when CFBundleDisplayName is absent or not a string.
std::optional<std::string> Bundle::displayName() const {
  if (auto s = stringFor(*this, "CFBundleDisplayName")) return s;
  return stringFor(*this, "CFBundleName");
}

std::string Bundle::localizedString(std::string_view key, std::string_view fallback, std::string_view table) const {
  // Never destroyed: queue threads still look texts up while the process exits.
  static std::mutex& cacheMutex = *new std::mutex;
  static auto& cache = *new std::map<std::string, std::map<std::string, std::string>>;

  std::vector<std::string> languages;
  // LANG "fr_FR.UTF-8" contributes "fr"; C and POSIX add nothing, and en then Base are always
  // tried after it.
  if (const char* lang = std::getenv("LANG"); lang && *lang) {
    std::string l(lang);
    l = l.substr(0, l.find_first_of("_.@"));
    if (!l.empty() && l != "C" && l != "POSIX") languages.push_back(l);
  }
  languages.push_back("en");
  languages.push_back("Base");
  std::string tableName = table.empty() ? std::string("Localizable") : std::string(table);
  // A table name that isn't a plain file name skips every lookup and returns the fallback.
  if (files::isPlainFileName(tableName + ".strings")) {
    for (const auto& lang : languages) {
      std::string path = Paths::join(Paths::join(resourcePath(), lang + ".lproj"), tableName + ".strings");
      std::lock_guard<std::mutex> lock(cacheMutex);
      auto it = cache.find(path);
      // Tables are cached per path, missing files included as empty tables, so each is read once
      // per process; reload() does not clear this cache.
      if (it == cache.end()) it = cache.emplace(path, loadStringsFile(path)).first;
      auto found = it->second.find(std::string(key));
      if (found != it->second.end()) return found->second;
    }
  }
  // When no entry is found, this returns the fallback, or the key when the fallback is empty.
  return fallback.empty() ? std::string(key) : std::string(fallback);
}

}  // namespace hv
