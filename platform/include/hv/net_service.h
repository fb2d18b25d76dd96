// DNS-SD service registration (publish a service of a type and name in a domain on a
// port, with an optional TXT record, and withdraw it). This build keeps registrations in
// a registry inside the process: nothing is announced on the network.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/value.h"

namespace hv {

class NetService;

// Error dictionaries carry these keys, as the platform's service errors do.
inline constexpr const char* NetServicesErrorCode = "NSNetServicesErrorCode";
inline constexpr const char* NetServicesErrorDomain = "NSNetServicesErrorDomain";
inline constexpr int64_t NetServicesCollisionError = -72001;
inline constexpr int64_t NetServicesBadArgumentError = -72004;

class NetServiceDelegate {
 public:
  virtual ~NetServiceDelegate() = default;
  virtual void netServiceDidPublish(NetService& sender) {}
  virtual void netServiceDidNotPublish(NetService& sender, const Dictionary& errorDict) {}
  virtual void netServiceDidStop(NetService& sender) {}
};

class NetService : public std::enable_shared_from_this<NetService> {
 public:
  // An empty name stands for the machine's default service name.
  static std::shared_ptr<NetService> create(std::string domain, std::string type, std::string name, int port);
  virtual ~NetService() = default;

  virtual void setDelegate(std::weak_ptr<NetServiceDelegate> delegate) = 0;
  // Reports (published / not published) arrive on the run loop of the calling thread.
  virtual void publish() = 0;
  virtual void stop() = 0;
  virtual bool setTXTRecordData(std::optional<Data> data) = 0;
  virtual std::optional<Data> TXTRecordData() const = 0;

  virtual std::string domain() const = 0;
  virtual std::string type() const = 0;
  // The registered name once published (renamed on a collision), else the name asked for.
  virtual std::string name() const = 0;
  virtual int port() const = 0;

  // TXT record data: one length-prefixed "key=value" string per entry (values: data or text).
  static Data dataFromTXTRecordDictionary(const Dictionary& txtDictionary);
  static Dictionary dictionaryFromTXTRecordData(const Data& txtData);
};

// The process's registry, for tests and diagnostics.
struct PublishedNetService {
  std::string domain, type, name;
  int port = 0;
  std::optional<Data> txtRecord;
};

class NetServiceRegistry {
 public:
  static std::vector<PublishedNetService> published();
  static std::string defaultName();
  static void setDefaultName(std::string name);
};

}  // namespace hv
