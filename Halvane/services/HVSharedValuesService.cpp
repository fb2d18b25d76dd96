/*
 * Keeps the page's shared values in a process-wide map, and stores, reads and deletes the page's
 * text files in one shared folder. The map is optional, so it is absent both before the first
 * setKeyValue and after a reset, and every access holds one mutex. Each file name passes through
 * confinedPath, and a name that would leave the folder makes the call do nothing. Stored text is
 * cut to a limit in UTF-16 units before it is written. The test-complete log empties an existing
 * file before writing the new text.
 */
#include "services/HVSharedValuesService.h"

#include <map>
#include <mutex>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "services/ServiceText.h"

namespace {

// A stored text is at most 5120 UTF-16 units: a file beyond this is no stored text.
constexpr uint64_t kMaxRetrieveBytes = 1 << 20;

std::mutex& valuesMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::map<std::string, std::string>>& sharedValues() {
  // nullopt until the first setKeyValue and again after resetSharedValues.
  static std::optional<std::map<std::string, std::string>> values;
  return values;
}

// The page's name inside the shared folder, or nothing when it would leave it.
std::optional<std::string> sharedFilePath(const std::string& name) {
  hv::Result<std::string> path = hv::files::confinedPath(HVSharedValuesService::sharedFolder(), name);
  if (!path) {
    HVLOG_INFO("Refused file name for the shared folder: {}", path.error().description);
    return std::nullopt;
  }
  return *path;
}

}  // namespace

void HVSharedValuesService::setKeyValue(const std::string& key, const std::string& value) {
  std::lock_guard lock(valuesMutex());
  auto& values = sharedValues();
  // Creates the map when it is absent; an empty map is replaced by another empty one.
  if (!values || values->empty()) values.emplace();
  (*values)[key] = value;
}

std::optional<std::string> HVSharedValuesService::getKeyValue(const std::string& key) {
  std::lock_guard lock(valuesMutex());
  const auto& values = sharedValues();
  // Before any value is set, every key is missing.
  if (!values) return std::nullopt;
  auto it = values->find(key);
  if (it == values->end()) return std::nullopt;
  return it->second;
}

void HVSharedValuesService::resetSharedValues() {
  std::lock_guard lock(valuesMutex());
  sharedValues().reset();
}

std::string HVSharedValuesService::sharedFolder() { return hv::Paths::join(hv::Paths::usersShared(), "ORN"); }

// Counts code points by their lead byte: four-byte sequences count as two units, as a surrogate
// pair, all others as one. For "a😀b" with limit 2, "a" takes 1 unit, the emoji would make 3, so
// "a" is returned; the cut never falls inside a sequence.
std::string HVSharedValuesService::prefixInUTF16Units(const std::string& text, size_t limit) {
  size_t units = 0;
  size_t at = 0;
  while (at < text.size()) {
    auto lead = static_cast<unsigned char>(text[at]);
    // A byte that starts no sequence, such as a continuation byte, is counted as one byte and one
    // unit.
    size_t bytes = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    size_t width = bytes == 4 ? 2 : 1;
    if (units + width > limit) break;
    units += width;
    // A sequence cut short at the end of the text stops at its end, never past it.
    at = std::min(text.size(), at + bytes);
  }
  return text.substr(0, at);
}

bool HVSharedValuesService::store(const std::string& fileName, const std::string& fileContent) {
  // The text is cut before the folder and the path are checked, so a refused name still costs the
  // cut.
  std::string text = prefixInUTF16Units(fileContent, kStoredTextLimit);
  if (hv::Status made = hv::files::createDirectory(sharedFolder(), 0755, true); !made) {
    HVLOG_INFO("Store: cannot create the shared folder: {}", made.error().description);
    return false;
  }
  // A name that would leave the shared folder gives false, and nothing is written.
  std::optional<std::string> path = sharedFilePath(fileName);
  if (!path) return false;
  // Not atomic, as before: readers of the shared folder may hold the file open.
  if (hv::Status written = hv::files::writeFile(*path, text, {.mode = 0644, .atomic = false}); !written) {
    HVLOG_INFO("Store: {}", written.error().description);
    return false;
  }
  return true;
}

std::string HVSharedValuesService::retrieve(const std::string& fileName) {
  std::optional<std::string> path = sharedFilePath(fileName);
  if (!path) return "";
  // A missing path or a folder is treated as not found; a regular file is read up to
  // kMaxRetrieveBytes (1 << 20 bytes).
  hv::Result<std::string> text = hv::files::isRegularFile(*path)
                                     ? hv::files::readText(*path, kMaxRetrieveBytes)
                                     : hv::Result<std::string>(hv::files::posixError(ENOENT, "read", *path));
  if (!text) {
    HVLOG_INFO("Retrieve: {}", text.error().description);
    // Failure and an empty file both give an empty string to the page.
    return "";
  }
  HVLOG_INFO("Retrieve: {} bytes from {}", text->size(), fileName);
  return *text;
}

void HVSharedValuesService::deleteFile(const std::string& fileName) {
  std::optional<std::string> path = sharedFilePath(fileName);
  // A file, not a folder: the page names files it stored.
  // Errors are ignored: the page learns nothing either way.
  if (path && hv::files::existsNoFollow(*path) && !hv::files::isDirectory(*path)) (void)hv::files::remove(*path);
}

std::string HVSharedValuesService::testCompleteLogPath() {
  // The configured path wins; otherwise the default file under ~/library/Caches/ORN is used.
  std::optional<std::string> configured = servicetext::textOf(HVSettings::settings().testCompleteLogPath());
  if (configured) return *configured;
  return hv::Paths::expandTilde("~/library/Caches/ORN/ORNTestComplete.log");
}

void HVSharedValuesService::logTestComplete(const std::string& text) {
  std::string path = testCompleteLogPath();
  // An existing file is emptied first; when that fails, nothing is written.
  if (hv::files::existsNoFollow(path)) {
    if (hv::Status emptied = hv::files::writeFile(path, std::string_view(), {.mode = 0644, .atomic = false}); !emptied)
      return;
  }
  // The parent folder is created when missing; if that fails, the text is dropped.
  if (!hv::files::createDirectory(hv::files::parentOf(path), 0755, true)) return;
  // Failures are not reported: the log is a courtesy to the test provider.
  (void)hv::files::writeFile(path, text, {.mode = 0644, .atomic = false});
}
