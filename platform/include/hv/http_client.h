// HTTP(S) client (libcurl underneath): synchronous and asynchronous requests,
// downloads to a file with progress. Only http and https are spoken, also on
// redirects. TLS peers are always verified against the system's CA store plus
// any extra CA files given (for tests and private services); a caller can add
// its own checks (key pinning) and can accept an untrusted chain only by an
// explicit decision of its trust handler. Loopback hosts never go through a proxy.
//
// Time-outs are wall-clock time on the network: a real peer does not follow a
// virtual clock. The CA files are read before an exchange begins, outside its time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hv/error.h"
#include "hv/server_trust.h"
#include "hv/value.h"

namespace hv {

class RunLoop;
class DispatchQueue;

// The error domain of HttpClient errors; codes are HttpError values.
inline constexpr const char* kHttpErrorDomain = "NSURLErrorDomain";

enum class HttpError : long {
  Unknown = -1,
  Cancelled = -999,
  BadUrl = -1000,
  TimedOut = -1001,
  UnsupportedUrl = -1002,
  CannotFindHost = -1003,       // DNS failure
  CannotConnectToHost = -1004,  // connection refused / unreachable
  NetworkConnectionLost = -1005,
  TooManyRedirects = -1007,
  BadServerResponse = -1011,           // malformed answer, or a download without 2xx
  DataLengthExceedsMaximum = -1103,    // body larger than maxBodyBytes
  SecureConnectionFailed = -1200,      // TLS handshake failure
  ServerCertificateUntrusted = -1202,  // verification failed (unknown CA, wrong host, expired)
  ServerTrustRejected = -1206,         // the caller's trust handler refused the peer
  CannotCreateFile = -3000,
  CannotWriteToFile = -3003,
};

// Whether `error` is an HttpClient error with this code.
bool isHttpError(const Error& error, HttpError code);

// Header fields in order; names compare case-insensitively.
class HttpHeaders {
 public:
  using Field = std::pair<std::string, std::string>;
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Field> fields);

  // The first value of `name`, any letter case.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> getAll(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

enum class TrustDecision {
  Default,  // the standard verification decides
  Reject,   // refuse the peer even when it is trusted (a pin mismatch)
  Accept,   // accept an untrusted peer: only as the user's explicit choice for that host
};

// Called on the transfer's thread, once per TLS handshake.
using TrustHandler = std::function<TrustDecision(const ServerTrust&)>;

// (bytes received so far, bytes expected in all or -1 when unknown)
using ProgressHandler = std::function<void(int64_t received, int64_t expected)>;

// Cancels a transfer from any thread.
class CancelToken {
 public:
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_; }

 private:
  std::atomic<bool> cancelled_{false};
};

struct HttpRequest {
  std::string method = "GET";  // GET, POST, HEAD, PUT, DELETE, ...
  std::string url;
  HttpHeaders headers;
  Data body;
  // Sends this file as the body instead of `body` (large uploads).
  std::optional<std::string> bodyFile;
  // Seconds for the whole exchange (a download: for each stretch without data).
  double timeout = 60;
  bool followRedirects = true;
  // Answers with DataLengthExceedsMaximum when the body grows beyond this.
  std::optional<uint64_t> maxBodyBytes;
  // Extra PEM files of CA certificates, added to the default ones for this request.
  std::vector<std::string> extraCaFiles;
  TrustHandler trustHandler;
  std::shared_ptr<CancelToken> cancelToken;

  static HttpRequest get(std::string url, double timeout = 60);
  // A POST with a body and its Content-Type.
  static HttpRequest post(std::string url, Data body, std::string contentType, double timeout = 60);
  static HttpRequest post(std::string url, std::string_view body, std::string contentType, double timeout = 60);
  static HttpRequest head(std::string url, double timeout = 60);
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;   // of the final response
  Data body;             // empty for HEAD and downloads
  std::string finalUrl;  // after redirects
  bool isSuccess() const { return status >= 200 && status < 300; }
  std::string text() const { return std::string(body.begin(), body.end()); }
};

// A running asynchronous transfer.
class HttpTask {
 public:
  virtual ~HttpTask() = default;
  // The completion still runs, with a Cancelled error.
  virtual void cancel() = 0;
  virtual bool isFinished() const = 0;
};

class HttpClient {
 public:
  using Completion = std::function<void(Result<HttpResponse>)>;

  // The process-wide client. Its extra CA files start from $HV_EXTRA_CA_FILE
  // (a PEM file), so programs started by tests trust the tests' certificate.
  static HttpClient& shared();

  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // CA files added to every request of this client (besides the request's own).
  void addExtraCaFile(std::string pemPath);
  void clearExtraCaFiles();
  std::vector<std::string> extraCaFiles() const;

  // One exchange on the calling thread. An error only for transport failures; any
  // HTTP status is a response.
  Result<HttpResponse> send(const HttpRequest& request);
  Result<HttpResponse> get(const std::string& url, double timeout = 60) { return send(HttpRequest::get(url, timeout)); }

  // Runs the exchange on a worker thread and calls `completion` on `loop`'s thread
  // (or as a task of `queue`). The client must outlive the task.
  std::shared_ptr<HttpTask> sendAsync(HttpRequest request, RunLoop& loop, Completion completion);
  std::shared_ptr<HttpTask> sendAsync(HttpRequest request, std::shared_ptr<DispatchQueue> queue, Completion completion);

  // Downloads the body into `destination`: written to a temporary file in the
  // same folder and renamed over the destination only when the answer is 2xx and
  // complete. Any other status leaves the destination untouched and is answered as
  // a response with that status (and an empty body). `progress` runs on the
  // transfer's thread.
  Result<HttpResponse> download(const HttpRequest& request, const std::string& destination,
                                ProgressHandler progress = nullptr);
  std::shared_ptr<HttpTask> downloadAsync(HttpRequest request, std::string destination, RunLoop& loop,
                                          Completion completion, ProgressHandler progress = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace hv
