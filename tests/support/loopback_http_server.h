// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests of HTTP clients,
// plain or TLS with the test certificates. One thread accepts; each connection is
// answered on its own thread, then closed. Requests are recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hvtest {

struct TestCertificates;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // chunked bodies are decoded
  // The first value of a header, any letter case ("" when absent).
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
  // The path without the query.
  std::string path() const;
};

// Where a test holds an answer back: responses that carry it stop at it until it opens
// (or their server stops), and the test sees that one is waiting there.
class HoldBack {
 public:
  void open();
  bool isOpen() const;
  // Whether an answer has reached it (and waits, while it is closed).
  bool reached() const;
  // Waits until it opens: true when it did within `seconds`.
  bool waitOpen(double seconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool reached_ = false;
};

struct LoopbackResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sends the first `bodyFileLength` bytes of this file as the body instead, read from the
  // disk as they are sent: a body of any size, as the file is when it is asked for.
  std::string bodyFile;
  size_t bodyFileLength = 0;
  // Leaves out Content-Length (the body then ends when the connection closes).
  bool omitContentLength = false;
  // Sends the body in pieces of this size (0: at once).
  size_t chunkSize = 0;
  // Announces this many more bytes than it sends, then closes (a cut transfer).
  size_t truncateBy = 0;
  // Holds the connection without answering until the server stops.
  bool hang = false;
  // Sends the headers and then holds the connection without any body bytes.
  bool hangAfterHeaders = false;
  // Sends the headers and the first `holdBackAfter` bytes of the body, then waits at
  // `holdBack` before the rest.
  std::shared_ptr<HoldBack> holdBack;
  size_t holdBackAfter = 0;

  static LoopbackResponse text(int status, std::string body, std::string contentType = "text/plain");
  static LoopbackResponse redirect(int status, std::string location);
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<LoopbackResponse(const RecordedRequest&)>;

  // Plain HTTP; `handler` answers every request (404 without one).
  explicit LoopbackHttpServer(Handler handler = {});
  // HTTPS with the given server certificate.
  LoopbackHttpServer(Handler handler, const TestCertificates& tls);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string baseUrl() const;
  // baseUrl() + path (path starts with "/").
  std::string url(const std::string& path) const;

  void setHandler(Handler handler);
  // Answers requests for this exact path (query ignored) before the handler.
  void route(const std::string& path, LoopbackResponse response);

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  void stop();

 private:
  struct Tls;
  void start();
  void acceptLoop();
  void serve(int fd);
  void answer(int fd);

  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::unique_ptr<Tls> tls_;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  Handler handler_;
  std::map<std::string, LoopbackResponse> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> openFds_;
};

}  // namespace hvtest
