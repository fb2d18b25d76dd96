// The DNS-SD registry: registrations live in this process only.
#include "hv/net_service.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "hv/run_loop.h"

namespace hv {
namespace {

class NetServiceImpl;

// Process-wide list of published services; its mutex is always taken before an instance's mutex_
// (publish, withdraw, published), and the object is never destroyed.
struct Registry {
  std::mutex mutex;
  // Raw pointers: the destructor calls withdraw, which removes the instance, so no entry outlives
  // its object.
  std::vector<NetServiceImpl*> published;
  // Once setDefaultName sets it, it replaces the host name for services published with an empty
  // name.
  std::optional<std::string> defaultName;

  static Registry& shared() {
    static Registry* registry = new Registry;  // lives as long as the process
    return *registry;
  }
};

// Accepts "_ipp._tcp" or "_ipp._tcp.": a leading underscore, at least one character before the
// first dot, and exactly "_tcp" or "_udp" after it, so "_ipp._tcp.local" fails.
bool isValidType(const std::string& type) {
  // "_service._tcp." or "_service._udp.", the final dot optional.
  std::string t = type;
  if (!t.empty() && t.back() == '.') t.pop_back();
  size_t dot = t.find('.');
  if (dot == std::string::npos || dot < 2 || t[0] != '_') return false;
  std::string proto = t.substr(dot + 1);
  return proto == "_tcp" || proto == "_udp";
}

class NetServiceImpl final : public NetService {
 public:
  NetServiceImpl(std::string domain, std::string type, std::string name, int port)
      : domain_(std::move(domain)), type_(std::move(type)), name_(std::move(name)), port_(port) {}
  ~NetServiceImpl() override { withdraw(); }

  void setDelegate(std::weak_ptr<NetServiceDelegate> delegate) override {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
  }

  // Checks and registers under the registry lock, then posts the delegate callback to the current
  // run loop so it arrives after publish returns; self keeps the object alive until then, which
  // needs it owned by a shared_ptr, as create makes it.
  void publish() override {
    auto self = std::static_pointer_cast<NetServiceImpl>(shared_from_this());
    Dictionary error;
    bool ok = false;
    {
      auto& registry = Registry::shared();
      std::lock_guard lock(registry.mutex);
      // A bad type or a port outside 1 to 65535 fails, and nothing is registered.
      if (!isValidType(type_) || port_ <= 0 || port_ > 65535) {
        error.set(NetServicesErrorCode, Value(NetServicesBadArgumentError));
        error.set(NetServicesErrorDomain, Value(10));
      } else if (std::find(registry.published.begin(), registry.published.end(), this) == registry.published.end()) {
        std::string base = name_.empty() ? defaultNameLocked(registry) : name_;
        std::string candidate = base;
        // On a clash in the same domain and type, base "Den" gives "Den (2)", then "Den (3)", and
        // so on while taken.
        for (int n = 2; taken(registry, candidate); ++n) candidate = base + " (" + std::to_string(n) + ")";
        {
          std::lock_guard own(mutex_);
          registeredName_ = candidate;
        }
        registry.published.push_back(this);
        ok = true;
      } else {
        // Publishing twice reports success again and keeps the name already chosen.
        ok = true;
      }
    }
    RunLoop::current().post([self, ok, error] {
      auto delegate = self->delegate();
      if (!delegate) return;
      if (ok)
        delegate->netServiceDidPublish(*self);
      else
        delegate->netServiceDidNotPublish(*self, error);
    });
  }

  // Only a service that was in the registry gets netServiceDidStop, so stopping twice posts once.
  void stop() override {
    bool wasPublished = withdraw();
    if (!wasPublished) return;
    auto self = std::static_pointer_cast<NetServiceImpl>(shared_from_this());
    RunLoop::current().post([self] {
      if (auto delegate = self->delegate()) delegate->netServiceDidStop(*self);
    });
  }

  bool setTXTRecordData(std::optional<Data> data) override {
    std::lock_guard lock(mutex_);
    txt_ = std::move(data);
    return true;
  }

  std::optional<Data> TXTRecordData() const override {
    std::lock_guard lock(mutex_);
    return txt_;
  }

  std::string domain() const override { return domain_; }
  std::string type() const override { return type_; }
  // The collision-resolved name while published, otherwise the requested one.
  std::string name() const override {
    std::lock_guard lock(mutex_);
    return registeredName_ ? *registeredName_ : name_;
  }
  int port() const override { return port_; }

  // Copy taken under the instance lock; published() calls it while holding the registry lock,
  // matching the lock order.
  PublishedNetService snapshot() const {
    std::lock_guard lock(mutex_);
    return {domain_, type_, registeredName_ ? *registeredName_ : name_, port_, txt_};
  }

 private:
  std::shared_ptr<NetServiceDelegate> delegate() {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
  }

  bool taken(Registry& registry, const std::string& candidate) const {
    for (auto* other : registry.published) {
      // name() locks the other instance's mutex_; publish has already checked that this instance
      // is not in the list, so its own mutex is not taken twice.
      if (other->domain_ == domain_ && other->type_ == type_ && other->name() == candidate) return true;
    }
    return false;
  }

  static std::string defaultNameLocked(Registry& registry) {
    if (registry.defaultName) return *registry.defaultName;
    char host[256] = {0};
    // The zeroed buffer and the size minus one keep the result terminated even if truncated;
    // failure or an empty host gives the fixed fallback.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return "Halvane";
    return host;
  }

  // Shared by stop and the destructor; returns whether the service was registered, and clears the
  // chosen name so name() reverts to the requested one.
  bool withdraw() {
    auto& registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    auto it = std::find(registry.published.begin(), registry.published.end(), this);
    if (it == registry.published.end()) return false;
    registry.published.erase(it);
    std::lock_guard own(mutex_);
    registeredName_.reset();
    return true;
  }

  const std::string domain_, type_, name_;
  const int port_;
  mutable std::mutex mutex_;
  std::weak_ptr<NetServiceDelegate> delegate_;
  std::optional<std::string> registeredName_;
  std::optional<Data> txt_;
};

}  // namespace

std::shared_ptr<NetService> NetService::create(std::string domain, std::string type, std::string name, int port) {
  return std::make_shared<NetServiceImpl>(std::move(domain), std::move(type), std::move(name), port);
}

// Each entry becomes one length byte, then "key=value", or the bare key when the value is neither
// data nor a string; {"tx":"1"} yields 4,'t','x','=','1'.
Data NetService::dataFromTXTRecordDictionary(const Dictionary& txtDictionary) {
  Data out;
  for (const auto& [key, value] : txtDictionary) {
    std::string entry = key;
    if (const Data* d = value.asData()) {
      entry += "=";
      entry.append(d->begin(), d->end());
    } else if (auto s = value.stringValue()) {
      entry += "=" + *s;
    }
    // Cut to 255 so the length fits in its single byte.
    if (entry.size() > 255) entry.resize(255);
    out.push_back(static_cast<uint8_t>(entry.size()));
    out.insert(out.end(), entry.begin(), entry.end());
  }
  return out;
}

// Reverses the format: an entry without '=' (including an empty one) maps to an empty Value, and
// every value comes back as Data, even one written from a string.
Dictionary NetService::dictionaryFromTXTRecordData(const Data& txtData) {
  Dictionary out;
  size_t i = 0;
  while (i < txtData.size()) {
    size_t len = txtData[i++];
    // A length running past the end stops parsing, and the entries read so far are kept.
    if (i + len > txtData.size()) break;
    std::string entry(txtData.begin() + static_cast<std::ptrdiff_t>(i),
                      txtData.begin() + static_cast<std::ptrdiff_t>(i + len));
    i += len;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      out.set(entry, Value());
    } else {
      std::string v = entry.substr(eq + 1);
      out.set(entry.substr(0, eq), Value(Data(v.begin(), v.end())));
    }
  }
  return out;
}

std::vector<PublishedNetService> NetServiceRegistry::published() {
  auto& registry = Registry::shared();
  std::lock_guard lock(registry.mutex);
  std::vector<PublishedNetService> out;
  for (auto* s : registry.published) out.push_back(static_cast<NetServiceImpl*>(s)->snapshot());
  return out;
}

// Same lookup as defaultNameLocked, but it takes the registry lock itself.
std::string NetServiceRegistry::defaultName() {
  auto& registry = Registry::shared();
  std::lock_guard lock(registry.mutex);
  if (registry.defaultName) return *registry.defaultName;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return "Halvane";
  return host;
}

void NetServiceRegistry::setDefaultName(std::string name) {
  auto& registry = Registry::shared();
  std::lock_guard lock(registry.mutex);
  // Affects only later publishes; names already registered keep the form they were given.
  registry.defaultName = std::move(name);
}

}  // namespace hv
