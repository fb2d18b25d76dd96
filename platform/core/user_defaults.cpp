#include "hv/user_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "hv/clock.h"
#include "hv/files.h"
#include "hv/host_info.h"
#include "hv/main_thread.h"
#include "hv/paths.h"
#include "hv/system_log.h"

namespace hv {
namespace {

constexpr const char* kDefaultStandardDomain = "com.orn.halvane";
// How long a writer waits for another process's write to finish (clock seconds).
constexpr double kLockWait = 2.0;

std::mutex& globalMutex() {
  static std::mutex m;
  return m;
}

// Writers of this process take turns before they take the folder's lock: that lock's wait is
// bounded (another process may hang), and two threads of a busy process must never outwait
// it and write over each other's change.
std::mutex& writerTurn() {
  static std::mutex m;
  return m;
}

std::string& standardDomainName() {
  static std::string name = kDefaultStandardDomain;
  return name;
}

// The registered layer, per domain, for the whole process.
std::map<std::string, Dictionary, std::less<>>& registeredLayers() {
  static std::map<std::string, Dictionary, std::less<>> layers;
  return layers;
}

bool validDomain(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// What identifies one version of the file: a rename gives a new inode, an
// in-place edit a new size or modification time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileStamp stampOf(const struct stat& st) { return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// A damaged file is logged once for each version of it: some readers look every second.
void logRefused(const std::string& path, const FileStamp& stamp, const std::string& why) {
  static std::mutex mutex;
  static auto* logged = new std::map<std::string, FileStamp>;  // lives until exit
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto [at, added] = logged->try_emplace(path, stamp);
    if (!added && at->second == stamp) return;
    at->second = stamp;
  }
  SystemLog::log("Preference file {} refused: {}", path, why);
}

// Reads and parses the file; empty for anything unreadable or not a dictionary.
Dictionary readDomainFile(const std::string& path, const FileStamp& stamp) {
  Result<Data> read = files::readFile(path, files::kMaxPropertyListBytes);
  if (!read) return {};
  const Data& bytes = *read;
  if (bytes.empty()) return {};
  auto parsed = Value::fromPropertyList(bytes);
  if (!parsed) logRefused(path, stamp, parsed.error().description);
  if (!parsed || !parsed->isDictionary()) return {};
  return std::move(*parsed->asDictionary());
}

bool makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return ::chmod(path.c_str(), 0755) == 0;
  struct stat st {};
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeAll(int fd, const Data& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes to a temporary file beside the target and renames it over the target,
// so a reader sees the old or the new file, never a part of one. The file keeps the mode
// and owner it had (a new one is 0644 and the writer's).
bool writeAtomically(const std::string& path, const Data& data) {
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string temp = files::temporaryTemplateFor(path);
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = writeAll(fd, data) && ::fchmod(fd, existed ? (old.st_mode & 0777) : 0644) == 0;
  // Only a privileged writer can give a file away; anyone else already owns it.
  if (ok && existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
    (void)::fchown(fd, old.st_uid, old.st_gid);
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// Whether the file at `path` is a property list in text form.
bool heldAsText(const std::string& path) {
  Result<Data> bytes = files::readFile(path, files::kMaxPropertyListBytes);
  static constexpr std::string_view kBinary = "bplist";
  return bytes.ok() && !bytes->empty() &&
         std::string_view(reinterpret_cast<const char*>(bytes->data()), std::min(bytes->size(), kBinary.size())) !=
             kBinary;
}

Data toData(std::string_view text) { return Data(text.begin(), text.end()); }

// Holds the preferences folder's lock between processes for one
// read-modify-write. Best effort: after a bounded wait it goes on without.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    Clock& clock = Clock::shared();
    // Another process holds it for one write at most: the wait is bounded, and the write
    // must follow it.
    MainLoopWaitAllowed waiting("the preferences folder's lock");
    const double deadline = clock.monotonic() + kLockWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || clock.monotonic() >= deadline) return;
      clock.sleepFor(0.005);
    }
    locked_ = true;
  }
  ~FolderLock() {
    if (locked_) ::flock(fd_, LOCK_UN);
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace

struct UserDefaults::State {
  std::string domain;
  Dictionary persisted;
  std::string loadedPath;  // the file `persisted` was read from
  std::optional<FileStamp> stamp;
  bool dirty = false;  // a change that could not be written yet

  std::string folder() const { return Paths::preferences(); }
  std::string file() const { return validDomain(domain) ? Paths::join(folder(), domain + ".plist") : std::string(); }

  // Reads the file again when it is another file than last time or it changed.
  void refresh() {
    const std::string path = file();
    if (path.empty()) {
      persisted.clear();
      stamp.reset();
      loadedPath.clear();
      dirty = false;
      return;
    }
    if (path != loadedPath) dirty = false;  // another home: what was pending belonged to the old one
    if (dirty) return;                      // our unwritten change wins until written
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      persisted.clear();
      stamp.reset();
      loadedPath = path;
      return;
    }
    const FileStamp now = stampOf(st);
    if (path == loadedPath && stamp && *stamp == now) return;
    persisted = readDomainFile(path, now);
    stamp = now;
    loadedPath = path;
  }

  bool write() {
    const std::string path = file();
    if (path.empty()) return false;
    const std::string dir = folder();
    if (!makeFolder(Paths::library()) || !makeFolder(dir)) {
      dirty = true;
      return false;
    }
    // A file stays in the form it has (a new one is binary): putting a value back leaves
    // the file as it was, byte for byte.
    const Value values(persisted);
    if (!writeAtomically(path, heldAsText(path) ? toData(values.toXMLPropertyList()) : values.toBinaryPropertyList())) {
      dirty = true;
      return false;
    }
    dirty = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
      stamp = stampOf(st);
    else
      stamp.reset();
    loadedPath = path;
    return true;
  }

  // One read-modify-write under the folder lock, so that a change made by
  // another process in the meantime is not lost.
  template <typename Change>
  bool modify(Change&& change) {
    const std::string path = file();
    if (path.empty()) return false;
    std::lock_guard<std::mutex> turn(writerTurn());
    std::optional<FolderLock> lock;
    if (makeFolder(Paths::library()) && makeFolder(folder())) lock.emplace(folder());
    refresh();
    if (!change(persisted) && !dirty) return true;  // nothing changed
    return write();
  }
};

UserDefaults& UserDefaults::standard() {
  static UserDefaults* instance = [] {
    std::lock_guard<std::mutex> lock(globalMutex());
    return new UserDefaults(standardDomainName());
  }();
  return *instance;
}

void UserDefaults::setStandardDomain(std::string name) {
  {
    std::lock_guard<std::mutex> lock(globalMutex());
    standardDomainName() = name;
  }
  UserDefaults& defaults = standard();
  std::lock_guard<std::mutex> lock(defaults.mutex_);
  if (defaults.state_->domain == name) return;
  defaults.state_ = std::make_unique<State>();
  defaults.state_->domain = std::move(name);
}

std::string UserDefaults::standardDomain() {
  std::lock_guard<std::mutex> lock(globalMutex());
  return standardDomainName();
}

UserDefaults::UserDefaults(std::string domainName) : state_(std::make_unique<State>()) {
  state_->domain = std::move(domainName);
}

UserDefaults::~UserDefaults() = default;

std::string UserDefaults::domain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->domain;
}

std::string UserDefaults::path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->file();
}

Value UserDefaults::objectForKey(std::string_view key) const {
  std::string domain;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_->refresh();
    if (const Value* v = state_->persisted.find(key)) return *v;
    domain = state_->domain;
  }
  std::lock_guard<std::mutex> lock(globalMutex());
  auto& layers = registeredLayers();
  auto it = layers.find(domain);
  if (it == layers.end()) return Value();
  return it->second.get(key);
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  return objectForKey(key).stringValue();
}

int64_t UserDefaults::integerForKey(std::string_view key) const { return objectForKey(key).intValue(); }

bool UserDefaults::boolForKey(std::string_view key) const { return objectForKey(key).boolValue(); }

double UserDefaults::doubleForKey(std::string_view key) const { return objectForKey(key).doubleValue(); }

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (Dictionary* d = v.asDictionary()) return std::move(*d);
  return std::nullopt;
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (Array* a = v.asArray()) return std::move(*a);
  return std::nullopt;
}

bool UserDefaults::setObject(std::string_view key, Value value) {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->modify([&](Dictionary& d) {
    if (value.isNull()) return d.remove(key);
    d.set(std::string(key), std::move(value));
    return true;
  });
}

bool UserDefaults::removeObject(std::string_view key) { return setObject(key, Value()); }

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  const std::string name = domain();
  std::lock_guard<std::mutex> lock(globalMutex());
  Dictionary& layer = registeredLayers()[name];
  for (const auto& [key, value] : defaults) layer.set(key, value);
}

Dictionary UserDefaults::registeredDefaults() const {
  const std::string name = domain();
  std::lock_guard<std::mutex> lock(globalMutex());
  auto& layers = registeredLayers();
  auto it = layers.find(name);
  return it == layers.end() ? Dictionary() : it->second;
}

Dictionary UserDefaults::persistentDomain() const {
  std::lock_guard<std::mutex> lock(mutex_);
  state_->refresh();
  return state_->persisted;
}

bool UserDefaults::setPersistentDomain(const Dictionary& values) {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->modify([&](Dictionary& d) {
    d = values;
    return true;
  });
}

bool UserDefaults::removePersistentDomain() {
  std::lock_guard<std::mutex> lock(mutex_);
  State& s = *state_;
  const std::string path = s.file();
  if (path.empty()) return false;
  s.persisted.clear();
  s.dirty = false;
  s.stamp.reset();
  s.loadedPath = path;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  Dictionary merged = registeredDefaults();
  for (const auto& [key, value] : persistentDomain()) merged.set(key, value);
  return merged;
}

bool UserDefaults::synchronize() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_->dirty) {
    std::lock_guard<std::mutex> turn(writerTurn());
    std::optional<FolderLock> folderLock;
    if (makeFolder(Paths::library()) && makeFolder(state_->folder())) folderLock.emplace(state_->folder());
    return state_->write();
  }
  state_->refresh();
  return true;
}

std::string preferenceFilePath(const std::string& domainName, bool currentHost) {
  std::string domain = domainName;
  if (domain == "NSGlobalDomain" || domain == "-g" || domain == "-globalDomain") domain = ".GlobalPreferences";
  constexpr std::string_view suffix = ".plist";
  if (domain.size() > suffix.size() && domain.compare(domain.size() - suffix.size(), suffix.size(), suffix) == 0)
    domain.resize(domain.size() - suffix.size());
  if (!files::isPlainFileName(domain)) return {};
  if (!currentHost) return Paths::join(Paths::preferences(), domain + ".plist");
  std::string uuid = HostInfo::shared().hardwareUUID().value_or("00000000-0000-0000-0000-000000000000");
  return Paths::join(Paths::join(Paths::preferences(), "ByHost"), domain + "." + uuid + ".plist");
}

}  // namespace hv
