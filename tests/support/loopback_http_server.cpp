#include "support/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "support/test_certificates.h"

namespace hvtest {
namespace {

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  // Lengths are compared first, then each character after ASCII lower-casing.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

const char* reasonFor(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // Any code not listed still gets a reason phrase, "Status".
    default: return "Status";
  }
}

// One connection, plain or TLS.
class Connection {
 public:
  // Owns only the SSL object; serve shuts down and closes the descriptor.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  ssize_t read(char* buffer, size_t size) {
    if (ssl_) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      // A TLS error and a clean TLS close both map to -1, so callers treat either as end of input.
      return n > 0 ? n : -1;
    }
    return ::recv(fd_, buffer, size, 0);
  }
  bool write(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done))
                       : ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request; false when the peer closed or sent garbage.
bool readRequest(Connection& c, RecordedRequest& request) {
  // Reads until the blank line that ends the header. A header that passes 1 MiB (1 << 20 bytes)
  // without ending is rejected.
  std::string data;
  char buffer[16384];
  size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = c.read(buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
    if (data.size() > 1 << 20) return false;
  }
  std::string head = data.substr(0, headerEnd);
  // Bytes that arrived after the blank line already belong to the body.
  std::string rest = data.substr(headerEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  size_t s1 = requestLine.find(' ');
  size_t s2 = requestLine.find(' ', s1 + 1);
  // The request line needs two spaces: "GET /a?b=1 HTTP/1.1" gives method GET and target "/a?b=1".
  if (s1 == std::string::npos || s2 == std::string::npos) return false;
  request.method = requestLine.substr(0, s1);
  request.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    // Field lines without a colon are skipped.
    if (colon != std::string::npos)
      request.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    pos = end + 2;
  }
  auto readMore = [&]() -> bool {
    ssize_t n = c.read(buffer, sizeof buffer);
    if (n <= 0) return false;
    rest.append(buffer, static_cast<size_t>(n));
    return true;
  };
  if (equalsIgnoreCase(request.header("Transfer-Encoding"), "chunked")) {
    std::string body;
    for (;;) {
      size_t eol;
      while ((eol = rest.find("\r\n")) == std::string::npos) {
        if (!readMore()) return false;
      }
      size_t size = std::stoul(rest.substr(0, eol), nullptr, 16);
      rest.erase(0, eol + 2);
      // Waits for the chunk's data plus its closing CRLF. The zero-size chunk therefore also
      // consumes the final two bytes.
      while (rest.size() < size + 2) {
        if (!readMore()) return false;
      }
      body += rest.substr(0, size);
      rest.erase(0, size + 2);
      if (size == 0) break;
    }
    request.body = std::move(body);
  } else if (request.hasHeader("Content-Length")) {
    // Bytes beyond Content-Length are dropped. A request with neither header gets an empty body.
    size_t length = std::stoul(request.header("Content-Length"));
    while (rest.size() < length) {
      if (!readMore()) return false;
    }
    request.body = rest.substr(0, length);
  }
  return true;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

// "/a?b=1" gives "/a"; a target without '?' is returned whole.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

LoopbackResponse LoopbackResponse::text(int status, std::string body, std::string contentType) {
  LoopbackResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(contentType));
  return r;
}

LoopbackResponse LoopbackResponse::redirect(int status, std::string location) {
  LoopbackResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct LoopbackHttpServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) { start(); }

LoopbackHttpServer::LoopbackHttpServer(Handler handler, const TestCertificates& certificates)
    : tls_(std::make_unique<Tls>()), handler_(std::move(handler)) {
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  BIO* certBio = BIO_new_mem_buf(certificates.serverCertificatePem.data(),
                                 static_cast<int>(certificates.serverCertificatePem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  BIO* keyBio = BIO_new_mem_buf(certificates.serverKeyPem.data(), static_cast<int>(certificates.serverKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  // Either PEM failing to parse or the context rejecting it ends construction with an exception.
  if (!cert || !key || SSL_CTX_use_certificate(tls_->ctx, cert) != 1 || SSL_CTX_use_PrivateKey(tls_->ctx, key) != 1) {
    throw std::runtime_error("loopback server: bad TLS identity");
  }
  // The context keeps its own references, so the parsed copies are released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  start();
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the chosen port back.
  addr.sin_port = 0;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("loopback server: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // acceptLoop polls the read end, and stop writes one byte to the other end to wake it.
  if (::pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("loopback server: pipe");
  // The thread starts last, once port_ and the pipe are ready.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

std::string LoopbackHttpServer::baseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackHttpServer::url(const std::string& path) const { return baseUrl() + path; }

void LoopbackHttpServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void LoopbackHttpServer::route(const std::string& path, LoopbackResponse response) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(response);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t LoopbackHttpServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void LoopbackHttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // Waits with no timeout, so only a connection or the wake byte ends the wait; EINTR is
    // retried.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is checked before accept, so a stop wins over a pending connection.
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The same lock that stop takes to set stopping_ is held here. Each accepted socket is
    // therefore either registered before stop looks, or closed here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHttpServer::serve(int fd) {
  // A client that hangs up must not end the test program: SIGPIPE from a write
  // (TLS writes go through write(2)) stays pending on this thread and dies with it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  answer(fd);
  // The descriptor leaves openFds_ under the lock before it is closed. This keeps stop from
  // shutting down a number the kernel may already have reused.
  std::lock_guard<std::mutex> lock(mutex_);
  openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

void LoopbackHttpServer::answer(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      // A client that refused our certificate.
      SSL_free(ssl);
      ERR_clear_error();
      return;
    }
  }
  Connection c(fd, ssl);
  RecordedRequest request;
  // A closed or malformed request is neither recorded nor answered.
  if (!readRequest(c, request)) return;

  LoopbackResponse response;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before the answer is chosen, so requestCount includes requests that then hang.
    requests_.push_back(request);
    auto it = routes_.find(request.path());
    if (it != routes_.end()) {
      response = it->second;
    } else if (handler_) {
      // The handler is copied and the lock released while it runs. The handler can then call
      // requests() or route() without deadlock, and setHandler can replace it meanwhile.
      Handler handler = handler_;
      lock.unlock();
      response = handler(request);
      lock.lock();
    } else {
      response = LoopbackResponse::text(404, "not found");
    }
    if (response.hang) {
      // Writes nothing and waits until stop sets stopping_.
      stopped_.wait(lock, [this] { return stopping_; });
      return;
    }
  }

  std::ifstream file;
  if (!response.bodyFile.empty()) {
    file.open(response.bodyFile, std::ios::binary);
    // An unreadable file turns the response into a 404 text that names the file.
    if (!file) response = LoopbackResponse::text(404, "cannot read " + response.bodyFile);
  }
  // A file body's length comes from bodyFileLength, not from the file's size on disk.
  const size_t bodySize = file.is_open() ? response.bodyFileLength : response.body.size();

  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reasonFor(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  if (!response.omitContentLength) {
    // truncateBy inflates the announced length: a 10-byte body with truncateBy 5 sends
    // Content-Length: 15 and only 10 bytes, and the close then cuts the transfer.
    head += "Content-Length: " + std::to_string(bodySize + response.truncateBy) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (!c.write(head)) return;
  if (response.hangAfterHeaders) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_.wait(lock, [this] { return stopping_; });
    return;
  }
  // HEAD gets only the header, whose Content-Length still counts the body.
  if (request.method == "HEAD") return;
  // The body's bytes [from, to), in pieces of chunkSize (a file: at most a MiB at a time).
  auto sendBody = [&](size_t from, size_t to) {
    constexpr size_t kFilePiece = size_t{1} << 20;
    // The piece size is chunkSize when it is set, otherwise 1 MiB for a file, otherwise the whole
    // range in one write. An empty range never enters the loop.
    const size_t piece = response.chunkSize ? response.chunkSize : file.is_open() ? kFilePiece : to - from;
    std::string buffer;
    for (size_t pos = from; pos < to; pos += piece) {
      const size_t n = std::min(piece, to - pos);
      if (file.is_open()) {
        buffer.resize(n);
        // A short file read ends the body early.
        if (!file.read(buffer.data(), static_cast<std::streamsize>(n))) return false;
      } else {
        buffer.assign(response.body, pos, n);
      }
      if (!c.write(buffer)) return false;
    }
    return true;
  };
  size_t sent = 0;
  if (response.holdBack) {
    // holdBackAfter is clamped to the body size.
    sent = std::min(response.holdBackAfter, bodySize);
    if (!sendBody(0, sent)) return;
    // Waits in 50 ms steps so a stop can end the wait between them. waitOpen marks the hold-back
    // as reached.
    while (!response.holdBack->waitOpen(0.05)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
  }
  sendBody(sent, bodySize);
}

void HoldBack::open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
  }
  // Waiters are notified after the lock is released.
  changed_.notify_all();
}

bool HoldBack::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

bool HoldBack::reached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reached_;
}

bool HoldBack::waitOpen(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // reached_ is set even when the hold-back is already open, so reached() reports every arrival.
  reached_ = true;
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return open_; });
}

void LoopbackHttpServer::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call, including the one from the destructor, returns at once.
    if (stopping_) return;
    stopping_ = true;
  }
  // Wakes the answers held by hang or hangAfterHeaders.
  stopped_.notify_all();
  if (wakePipe_[1] >= 0) {
    char b = 1;
    ssize_t ignored = ::write(wakePipe_[1], &b, 1);
    (void)ignored;
  }
  // The accept thread is joined before connections_ is taken, so no thread is added after the
  // swap.
  if (acceptThread_.joinable()) acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutting the sockets down unblocks threads stuck in read or write.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connections_);
  }
  // Joined outside the lock, because each serve takes mutex_ before it ends.
  for (auto& t : threads) t.join();
  // The listening socket and pipe are closed only after every thread has finished using them.
  for (int fd : {listenFd_, wakePipe_[0], wakePipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  listenFd_ = wakePipe_[0] = wakePipe_[1] = -1;
}

}  // namespace hvtest
