/*
 * Performs HTTP and HTTPS exchanges through libcurl and OpenSSL, either blocking or on a detached
 * thread. perform checks the URL and fills a Transfer, which libcurl's header, body, progress and
 * SSL-context callbacks update; it then maps curl failures to HttpError codes. performDownload
 * wraps perform with a temporary file that is synced and renamed into place only on success. Trust
 * comes from CaStoreCache, which shares one X509 store per set of CA files, and an optional trust
 * handler can override the verification verdict. HttpClient copies its extra CA files into each
 * exchange, and async calls deliver completions through a run loop or dispatch queue.
 */
#include "hv/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "../core/main_loop_wake.h"
#include "hv/dispatch.h"
#include "hv/files.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/url.h"

namespace hv {
namespace {

// An ASCII case-insensitive comparison used for header names; strings of different lengths never
// match.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void globalInit() {
  static std::once_flag once;
  // call_once runs curl_global_init a single time even when the first exchanges start on several
  // threads at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error httpError(HttpError code, std::string_view text, std::string_view detail = {}) {
  std::string description(text);
  // The detail is appended in parentheses: "bad URL" with detail x becomes "bad URL (x)".
  if (!detail.empty()) description += fmt::format(" ({})", detail);
  return Error{kHttpErrorDomain, static_cast<long>(code), std::move(description)};
}

// The state of one exchange, shared with libcurl's callbacks.
struct Transfer {
  // Points at the caller's request, which outlives the exchange because perform blocks until the
  // exchange ends.
  const HttpRequest* request = nullptr;
  // Holds the client's CA files followed by the request's own.
  std::vector<std::string> caFiles;
  HttpResponse response;
  // The status of the latest response line seen by onHeader. It decides whether a body is written
  // to the download file.
  long currentStatus = 0;

  // Downloads: the temporary file and the progress handler.
  int downloadFd = -1;
  ProgressHandler progress;
  // Counts every body byte against maxBodyBytes, including dropped non-2xx bodies.
  int64_t received = 0;
  bool writeFailed = false;

  bool tooLarge = false;
  bool idleTimedOut = false;
  bool trustRejected = false;
  // The CA store, read before the exchange begins; null with `caError` when it cannot be read.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> caStore{nullptr, X509_STORE_free};
  std::string caError;
  std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
  // The last seen sum of downloaded and uploaded bytes. It starts at -1 so the first progress call
  // counts as activity.
  int64_t lastNow = -1;
  // libcurl writes its message for a failed exchange here, and mapError prefers it to the generic
  // text.
  char errorBuffer[CURL_ERROR_SIZE] = {0};
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Status lines start with HTTP/. "HTTP/1.1 404 Not Found" gives 404 from the three characters
  // after the first space, and "HTTP/2 200" gives 200.
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or an interim 1xx): start over.
    t->response.headers = HttpHeaders();
    size_t space = line.find(' ');
    t->currentStatus =
        space == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
    // Returning any count other than the one given would make libcurl fail the exchange.
    return size * count;
  }
  size_t colon = line.find(':');
  // Lines without a colon, such as the blank line ending the headers, are ignored. Names and
  // values are stored trimmed.
  if (colon != std::string_view::npos && colon > 0) {
    t->response.headers.add(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->lastActivity = std::chrono::steady_clock::now();
  // The limit is checked before counting. With maxBodyBytes 1000 and 900 bytes received, a
  // 200-byte chunk sets tooLarge and returns 0, which libcurl reports as CURLE_WRITE_ERROR.
  if (t->request->maxBodyBytes && static_cast<uint64_t>(t->received) + n > *t->request->maxBodyBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->received += static_cast<int64_t>(n);
  if (t->downloadFd >= 0) {
    // Only a successful answer is written; other bodies are dropped.
    if (t->currentStatus < 200 || t->currentStatus >= 300) return n;
    size_t done = 0;
    // Loops over partial writes and retries on EINTR. Any other write error sets writeFailed and
    // aborts the exchange in the same way.
    while (done < n) {
      ssize_t w = ::write(t->downloadFd, data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->writeFailed = true;
        return 0;
      }
      done += static_cast<size_t>(w);
    }
    return n;
  }
  // Without a download descriptor, the body is kept in memory.
  t->response.body.insert(t->response.body.end(), reinterpret_cast<uint8_t*>(data),
                          reinterpret_cast<uint8_t*>(data) + n);
  return n;
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return aborts the exchange with CURLE_ABORTED_BY_CALLBACK, which mapError reads as
  // a cancel or an idle time-out.
  if (t->request->cancelToken && t->request->cancelToken->isCancelled()) return 1;
  auto now = std::chrono::steady_clock::now();
  // Activity means the byte totals changed since the last call, not merely that libcurl called
  // back.
  if (dlnow + ulnow != t->lastNow) {
    t->lastNow = dlnow + ulnow;
    t->lastActivity = now;
  }
  if (t->downloadFd >= 0) {
    // Progress is reported only for a 2xx answer with bytes received, with -1 as the total when it
    // is unknown.
    if (t->progress && dlnow > 0 && t->currentStatus >= 200 && t->currentStatus < 300) {
      t->progress(dlnow, dltotal > 0 ? dltotal : -1);
    }
    double idle = std::chrono::duration<double>(now - t->lastActivity).count();
    // Downloads have no overall time-out, so the request's timeout instead bounds the seconds that
    // pass without new data.
    if (t->request->timeout > 0 && idle > t->request->timeout) {
      t->idleTimedOut = true;
      return 1;
    }
  }
  return 0;
}

// --- TLS ------------------------------------------------------------------------------

Data derOf(X509* cert) {
  // Encoding takes two calls: the first only measures, and the second writes and advances p. A
  // failed measure gives empty data.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  Data out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

bool hostMatches(X509* leaf, const std::string& host) {
  if (host.empty()) return false;
  // An IP literal is matched against the certificate's IP entries; otherwise the name is checked
  // with OpenSSL's default host rules.
  if (X509_check_ip_asc(leaf, host.c_str(), 0) == 1) return true;
  return X509_check_host(leaf, host.c_str(), host.size(), 0, nullptr) == 1;
}

int verifyPeer(X509_STORE_CTX* ctx, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  // OpenSSL's own chain check runs first, and without a trust handler its verdict stands.
  int ok = X509_verify_cert(ctx);
  if (!t->request->trustHandler) return ok;

  ServerTrust trust;
  // The host comes from the request's URL. The chain holds the leaf's DER first, then each other
  // certificate the peer sent.
  if (auto url = Url::parse(t->request->url); url && url->host()) trust.host = *url->host();
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf) trust.chain.push_back(derOf(leaf));
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* c = sk_X509_value(sent, i);
      if (leaf && X509_cmp(c, leaf) == 0) continue;
      trust.chain.push_back(derOf(c));
    }
  }
  // trusted requires both a verified chain and a leaf matching the host.
  trust.trusted = ok == 1 && leaf && hostMatches(leaf, trust.host);

  TrustDecision decision = TrustDecision::Default;
  try {
    decision = t->request->trustHandler(trust);
  } catch (...) {
    // A handler that throws counts as a rejection, so its exception does not propagate into
    // OpenSSL.
    decision = TrustDecision::Reject;
  }
  switch (decision) {
    case TrustDecision::Default: return ok;
    case TrustDecision::Reject:
      t->trustRejected = true;
      // This error fails the handshake, and trustRejected lets mapError report ServerTrustRejected
      // rather than an untrusted certificate.
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    // Accept clears the error, so the handshake proceeds even when the chain did not verify.
    case TrustDecision::Accept: X509_STORE_CTX_set_error(ctx, X509_V_OK); return 1;
  }
  return ok;
}

// The system's CA bundle and a request's extra CA files parsed into one store, once per
// set of files (keyed by what each file is on disk), and shared by every exchange that
// trusts the same files: parsing the bundle costs more than a loopback TLS handshake.
class CaStoreCache {
 public:
  static CaStoreCache& shared() {
    static auto* cache = new CaStoreCache;  // never destroyed: exchanges may still run at exit
    return *cache;
  }

  // A new reference to the store for the default CAs plus `extraFiles`; nullptr with `error`
  // set when an extra file cannot be read or holds no certificate (never cached).
  X509_STORE* storeFor(const std::vector<std::string>& extraFiles, std::string* error) {
    // The key joins the path, inode, size, modification time and device of each file, in order, so
    // a changed or replaced file builds a new store. No extra files gives an empty key, which
    // names the default-only store.
    std::string key;
    for (const auto& file : extraFiles) {
      struct stat st {};
      // A file that cannot be stat'ed fails at once, and nothing is cached.
      if (::stat(file.c_str(), &st) != 0) {
        *error = "cannot read CA file " + file;
        return nullptr;
      }
      key += fmt::format("{}\n{}:{}:{}.{}:{}\n", file, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                         st.st_dev);
    }
    std::lock_guard lock(mutex_);
    if (auto it = stores_.find(key); it != stores_.end()) {
      // The map keeps its own reference; each caller gets an extra one to free.
      X509_STORE_up_ref(it->second);
      return it->second;
    }
    X509_STORE* store = X509_STORE_new();
    if (!store) {
      *error = "cannot make a CA store";
      return nullptr;
    }
    // What libcurl does with its own store: an intermediate given as a trust anchor suffices.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
    // Load errors from the default bundle are ignored and cleared, so only the extra files can
    // fail the build.
    if (!defaultBundle_.empty()) (void)X509_STORE_load_file(store, defaultBundle_.c_str());
    if (!defaultFolder_.empty()) (void)X509_STORE_load_path(store, defaultFolder_.c_str());
    ERR_clear_error();
    for (const auto& file : extraFiles) {
      if (!addFile(store, file, error)) {
        X509_STORE_free(store);
        return nullptr;
      }
    }
    // When 16 stores are cached, the whole map is dropped. Stores still held by running exchanges
    // stay alive through their own references.
    if (stores_.size() >= kMaxStores) clearLocked();
    stores_.emplace(key, store);
    // One reference belongs to the map; the one from X509_STORE_new goes to the caller.
    X509_STORE_up_ref(store);
    return store;
  }

 private:
  static constexpr size_t kMaxStores = 16;

  // Asks a temporary libcurl handle for its default CA bundle and folder; either may stay empty.
  CaStoreCache() {
    // Where libcurl itself would look.
    if (CURL* probe = curl_easy_init()) {
      char* bundle = nullptr;
      char* folder = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle) defaultBundle_ = bundle;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &folder) == CURLE_OK && folder) defaultFolder_ = folder;
      curl_easy_cleanup(probe);
    }
  }

  static bool addFile(X509_STORE* store, const std::string& file, std::string* error) {
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (!bio) {
      *error = "cannot read CA file " + file;
      return false;
    }
    int added = 0;
    // Reads PEM certificates until none is left. The store keeps its own reference, so each
    // certificate is freed here.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // an already present certificate is fine
      X509_free(cert);
      ++added;
    }
    // The error that ended the PEM loop at end of file is cleared so it does not surface in a
    // later OpenSSL call.
    ERR_clear_error();
    BIO_free(bio);
    if (added == 0) *error = "no certificate in CA file " + file;
    return added > 0;
  }

  // Called with mutex_ held.
  void clearLocked() {
    for (auto& [key, store] : stores_) X509_STORE_free(store);
    stores_.clear();
  }

  std::mutex mutex_;
  std::map<std::string, X509_STORE*> stores_;
  std::string defaultBundle_;
  std::string defaultFolder_;
};

CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  // A plain exchange redirected to https reads the store only now (see perform).
  if (!t->caStore && t->caError.empty()) t->caStore.reset(CaStoreCache::shared().storeFor(t->caFiles, &t->caError));
  // A store that could not be built fails the handshake with CURLE_SSL_CACERT_BADFILE, and caError
  // keeps the reason. A failed build is not retried on a later handshake.
  if (!t->caStore) return CURLE_SSL_CACERT_BADFILE;
  // SSL_CTX_set_cert_store takes over one reference, so one is added for it while the Transfer
  // keeps its own.
  X509_STORE_up_ref(t->caStore.get());
  SSL_CTX_set_cert_store(ctx, t->caStore.get());  // takes that reference
  // verifyPeer replaces OpenSSL's chain check only when a trust handler is set.
  if (t->request->trustHandler) SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, t);
  return CURLE_OK;
}

Error mapError(CURLcode code, const Transfer& t, bool isDownload) {
  // libcurl's message for this exchange is preferred to the generic text for the code.
  std::string detail = t.errorBuffer[0] ? std::string(t.errorBuffer) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return httpError(HttpError::UnsupportedUrl, "unsupported URL", detail);
    case CURLE_URL_MALFORMAT: return httpError(HttpError::BadUrl, "bad URL", detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return httpError(HttpError::CannotFindHost, "A server with the specified hostname could not be found.", detail);
    case CURLE_COULDNT_CONNECT:
      return httpError(HttpError::CannotConnectToHost, "Could not connect to the server.", detail);
    case CURLE_OPERATION_TIMEDOUT: return httpError(HttpError::TimedOut, "The request timed out.", detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
      // A handler rejection can surface as either code, so trustRejected is checked before the
      // code.
      if (t.trustRejected) {
        return httpError(HttpError::ServerTrustRejected, "The server's certificate was refused.", detail);
      }
      if (code == CURLE_PEER_FAILED_VERIFICATION) {
        return httpError(HttpError::ServerCertificateUntrusted, "The certificate for this server is invalid.", detail);
      }
      return httpError(HttpError::SecureConnectionFailed,
                       "An SSL error has occurred and a secure connection to the server cannot be made.", detail);
    case CURLE_SSL_CACERT_BADFILE:
      return httpError(HttpError::SecureConnectionFailed, "The CA certificates could not be loaded.",
                       t.caError.empty() ? detail : t.caError);
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return httpError(HttpError::SecureConnectionFailed,
                       "An SSL error has occurred and a secure connection to the server cannot be made.", detail);
    case CURLE_TOO_MANY_REDIRECTS: return httpError(HttpError::TooManyRedirects, "too many HTTP redirects", detail);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return httpError(HttpError::NetworkConnectionLost, "The network connection was lost.", detail);
    case CURLE_WEIRD_SERVER_REPLY:
      return httpError(HttpError::BadServerResponse, "The server sent a malformed answer.", detail);
    case CURLE_FILESIZE_EXCEEDED:
      return httpError(HttpError::DataLengthExceedsMaximum, "The answer exceeds the maximum allowed size.", detail);
    case CURLE_WRITE_ERROR:
      // A write error is classified in this order: the size limit, then a failed download write,
      // then a failed in-memory store.
      if (t.tooLarge) {
        return httpError(HttpError::DataLengthExceedsMaximum, "The answer exceeds the maximum allowed size.");
      }
      if (isDownload)
        return httpError(HttpError::CannotWriteToFile, "The downloaded file could not be written.", detail);
      return httpError(HttpError::Unknown, "The answer could not be stored.", detail);
    case CURLE_ABORTED_BY_CALLBACK:
      // Both aborts from onProgress share one code; idleTimedOut tells a time-out from a cancel.
      if (t.idleTimedOut) return httpError(HttpError::TimedOut, "The request timed out.");
      return httpError(HttpError::Cancelled, "cancelled");
    default: return httpError(HttpError::Unknown, "The request failed.", detail);
  }
}

std::string noProxyList() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

// Owns the libcurl handle, header list and body file of one exchange, and releases them on every
// return path of perform. curl is null if creation failed.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  FILE* bodyFile = nullptr;
  ~CurlHandle() {
    if (bodyFile) std::fclose(bodyFile);
    curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

// Runs one exchange. With downloadFd >= 0 the body goes to that descriptor.
Result<HttpResponse> perform(const HttpRequest& request, const std::vector<std::string>& clientCaFiles, int downloadFd,
                             ProgressHandler progress) {
  globalInit();
  auto url = Url::parse(request.url);
  // Only http and https URLs with a non-empty host reach libcurl; others fail here with BadUrl or
  // UnsupportedUrl.
  if (!url || !url->scheme()) return httpError(HttpError::BadUrl, "bad URL", request.url);
  std::string scheme = url->schemeLower();
  if (scheme != "http" && scheme != "https") {
    return httpError(HttpError::UnsupportedUrl, "unsupported URL", request.url);
  }
  if (!url->host() || url->host()->empty()) return httpError(HttpError::BadUrl, "bad URL", request.url);

  CurlHandle h;
  if (!h.curl) return httpError(HttpError::Unknown, "cannot create a transfer");
  Transfer t;
  t.request = &request;
  t.caFiles = clientCaFiles;
  t.caFiles.insert(t.caFiles.end(), request.extraCaFiles.begin(), request.extraCaFiles.end());
  t.downloadFd = downloadFd;
  t.progress = std::move(progress);
  CURL* c = h.curl;

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errorBuffer);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  // Redirects are limited to the same two schemes and to at most ten hops.
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  std::string noProxy = noProxyList();
  // Loopback hosts never go through a proxy, and neither do the hosts that no_proxy lists.
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (request.maxBodyBytes) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.maxBodyBytes));
  }

  // Seconds become milliseconds, so 2.5 gives 2500. A zero or negative timeout means no time-out.
  long timeoutMs = request.timeout > 0 ? static_cast<long>(request.timeout * 1000) : 0;
  if (timeoutMs > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    // A download may take long; it is bounded by stretches without data instead.
    if (downloadFd < 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  }

  {
    // The CA store comes from CaStoreCache (parsed once), not from libcurl loading the
    // bundle for every exchange (https, also after a redirect).
    if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, onSslContext) != CURLE_OK) {
      // Never fall back to a connection that skips the caller's CA or trust checks.
      return httpError(HttpError::SecureConnectionFailed, "extra CA files and trust checks need OpenSSL");
    }
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
    // Clearing CAINFO and CAPATH stops libcurl from loading its own bundle; onSslContext installs
    // the cached store instead.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    // Read here, before the exchange: the time-out bounds the network exchange, and reading
    // a large bundle on a busy machine can take much of it. A plain exchange reads none (a CA
    // file may block its reader, or hold no certificate and be parsed anew each time).
    if (scheme == "https") t.caStore.reset(CaStoreCache::shared().storeFor(t.caFiles, &t.caError));
  }

  // Methods are upper-cased. HEAD sends no body, and GET without a body is a plain GET. Every
  // other case goes as POST with the method overriding the verb, so put becomes PUT carrying the
  // body.
  std::string method = request.method.empty() ? std::string("GET") : request.method;
  for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  bool sendsBody = !request.body.empty() || request.bodyFile.has_value();
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !sendsBody) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request.bodyFile) {
      h.bodyFile = std::fopen(request.bodyFile->c_str(), "rb");
      if (!h.bodyFile) return httpError(HttpError::Unknown, "cannot read the body file", *request.bodyFile);
      struct stat st {};
      // The body file's fstat size becomes the declared body length, and libcurl reads the body
      // from the FILE given as READDATA.
      fstat(fileno(h.bodyFile), &st);
      curl_easy_setopt(c, CURLOPT_READDATA, h.bodyFile);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    } else {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // An empty body still gets a non-null empty string, so libcurl sends it from memory.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS,
                       request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
    }
  }

  bool hasExpect = false;
  for (const auto& [name, value] : request.headers.fields()) {
    // Header values never carry line breaks into the request.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return httpError(HttpError::BadUrl, "invalid header field", name);
    }
    if (equalsIgnoreCase(name, "Expect")) hasExpect = true;
    // An empty value is written as "Name;", which is how libcurl sends a header with no value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    h.headers = curl_slist_append(h.headers, line.c_str());
  }
  // An empty Expect: stops libcurl from adding Expect: 100-continue to bodies, unless the caller
  // set Expect.
  if (!hasExpect) h.headers = curl_slist_append(h.headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return mapError(rc, t, downloadFd >= 0);
  if (t.writeFailed) {
    return httpError(HttpError::CannotWriteToFile, "The downloaded file could not be written.", std::strerror(errno));
  }
  // finalUrl is where redirects ended, or the request URL when libcurl gives none. A non-2xx
  // status is still a successful result.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  t.response.finalUrl = effective ? effective : request.url;
  return std::move(t.response);
}

Result<HttpResponse> performDownload(const HttpRequest& request, const std::vector<std::string>& caFiles,
                                     const std::string& destination, ProgressHandler progress) {
  std::string name = destination.substr(destination.rfind('/') + 1);
  // The temporary file sits next to the destination, so the final rename stays in one folder:
  // /data/app.zip downloads to /data/.app.zip.download-XXXXXX with the X's replaced.
  std::string temp = files::parentOf(destination) + "/." + name + ".download-XXXXXX";
  // mkostemp creates the file readable only by its owner, and the fchmod that follows widens this
  // to 0644.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return httpError(HttpError::CannotCreateFile, "The download file could not be created.",
                     fmt::format("{}: {}", destination, std::strerror(errno)));
  }
  ::fchmod(fd, 0644);
  auto result = perform(request, caFiles, fd, std::move(progress));
  // The file is kept only when the exchange succeeded and its response reports success. It is
  // synced to disk before the rename replaces the destination.
  bool keep = result && result->isSuccess();
  if (keep && (::fsync(fd) != 0)) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return httpError(HttpError::CannotWriteToFile, "The downloaded file could not be written.", std::strerror(err));
  }
  ::close(fd);
  if (!keep) {
    ::unlink(temp.c_str());
    // A failed exchange or a non-success answer is returned unchanged once the temporary file is
    // removed.
    return result;
  }
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return httpError(HttpError::CannotWriteToFile, "The downloaded file could not be moved into place.",
                     fmt::format("{}: {}", destination, std::strerror(err)));
  }
  return result;
}

class Task final : public HttpTask {
 public:
  explicit Task(std::shared_ptr<CancelToken> token) : token_(std::move(token)) {}
  // Cancelling only sets the shared token. The running exchange notices it in onProgress and ends
  // with a Cancelled error.
  void cancel() override { token_->cancel(); }
  bool isFinished() const override { return finished_; }
  void markFinished() { finished_ = true; }

 private:
  std::shared_ptr<CancelToken> token_;
  // Atomic because it is set where the completion is delivered and may be read from any thread.
  std::atomic<bool> finished_{false};
};

}  // namespace

// --- Small types -----------------------------------------------------------------------

bool isHttpError(const Error& error, HttpError code) {
  return error.domain == kHttpErrorDomain && error.code == static_cast<long>(code);
}

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) : fields_(fields) {}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    // Returns the first field whose name matches case-insensitively.
    if (equalsIgnoreCase(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpHeaders::getAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (equalsIgnoreCase(n, name)) out.push_back(v);
  }
  return out;
}

void HttpHeaders::set(std::string name, std::string value) {
  // Every field with that name, in any case, is removed, and the new field is appended at the end.
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

// Keeps duplicates, which repeated response headers need.
void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::remove(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalsIgnoreCase(f.first, name); }),
      fields_.end());
}

Data ServerTrust::leafPublicKey() const {
  if (chain.empty()) return {};
  const unsigned char* p = chain[0].data();
  // chain[0] is the leaf in DER form. A chain that does not decode gives empty data.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(chain[0].size()));
  if (!cert) return {};
  Data out;
  if (EVP_PKEY* key = X509_get0_pubkey(cert)) {
    // Encoded by i2d_PublicKey, in the key type's own format rather than as the certificate's
    // SubjectPublicKeyInfo.
    int len = i2d_PublicKey(key, nullptr);
    if (len > 0) {
      out.resize(static_cast<size_t>(len));
      unsigned char* q = out.data();
      i2d_PublicKey(key, &q);
    }
  }
  X509_free(cert);
  return out;
}

std::string ServerTrust::leafIssuerCommonName() const {
  if (chain.empty()) return {};
  const unsigned char* p = chain[0].data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(chain[0].size()));
  if (!cert) return {};
  std::string out;
  X509_NAME* issuer = X509_get_issuer_name(cert);
  // Only the issuer's first common name is converted to UTF-8; a missing one gives an empty
  // string.
  int index = X509_NAME_get_index_by_NID(issuer, NID_commonName, -1);
  if (index >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(issuer, index));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0 && utf8) out.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
  }
  X509_free(cert);
  return out;
}

HttpRequest HttpRequest::get(std::string url, double timeout) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

HttpRequest HttpRequest::post(std::string url, Data body, std::string contentType, double timeout) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  // An empty contentType sends no Content-Type header.
  if (!contentType.empty()) r.headers.set("Content-Type", std::move(contentType));
  r.timeout = timeout;
  return r;
}

HttpRequest HttpRequest::post(std::string url, std::string_view body, std::string contentType, double timeout) {
  return post(std::move(url), Data(body.begin(), body.end()), std::move(contentType), timeout);
}

HttpRequest HttpRequest::head(std::string url, double timeout) {
  HttpRequest r = get(std::move(url), timeout);
  r.method = "HEAD";
  return r;
}

// --- Client ------------------------------------------------------------------------------

struct HttpClient::Impl {
  // Guards caFiles, which callers may change while exchanges run on other threads.
  mutable std::mutex mutex;
  std::vector<std::string> caFiles;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) { globalInit(); }
HttpClient::~HttpClient() = default;

HttpClient& HttpClient::shared() {
  static HttpClient* client = [] {
    auto* c = new HttpClient();
    // The shared client is never destroyed. It starts with the file named by HV_EXTRA_CA_FILE,
    // when that is set and non-empty.
    if (const char* ca = std::getenv("HV_EXTRA_CA_FILE"); ca && *ca) c->addExtraCaFile(ca);
    return c;
  }();
  return *client;
}

void HttpClient::addExtraCaFile(std::string pemPath) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Paths are deduplicated by exact string, so two spellings of one file are both kept.
  if (std::find(impl_->caFiles.begin(), impl_->caFiles.end(), pemPath) == impl_->caFiles.end()) {
    impl_->caFiles.push_back(std::move(pemPath));
  }
}

void HttpClient::clearExtraCaFiles() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->caFiles.clear();
}

std::vector<std::string> HttpClient::extraCaFiles() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Each exchange gets a copy, so later changes do not affect one already started.
  return impl_->caFiles;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  HV_ASSERT_MAY_WAIT("a network exchange in the call");
  // Blocks the calling thread for the whole exchange.
  return perform(request, extraCaFiles(), -1, nullptr);
}

Result<HttpResponse> HttpClient::download(const HttpRequest& request, const std::string& destination,
                                          ProgressHandler progress) {
  HV_ASSERT_MAY_WAIT("a download in the call");
  return performDownload(request, extraCaFiles(), destination, std::move(progress));
}

namespace {

using Deliver = std::function<void(std::function<void()>)>;

std::shared_ptr<HttpTask> startAsync(HttpRequest request, std::vector<std::string> caFiles,
                                     std::optional<std::string> destination, ProgressHandler progress, Deliver deliver,
                                     HttpClient::Completion completion) {
  // Every async request gets a cancel token so the returned task can cancel it.
  if (!request.cancelToken) request.cancelToken = std::make_shared<CancelToken>();
  auto task = std::make_shared<Task>(request.cancelToken);
  // The detached thread owns the moved request and its handlers. The task stays alive through the
  // shared pointers held here and by the caller.
  std::thread([task, request = std::move(request), caFiles = std::move(caFiles), destination = std::move(destination),
               progress = std::move(progress), deliver = std::move(deliver),
               completion = std::move(completion)]() mutable {
    // The result is held by a shared pointer, so the closure handed to deliver holds a pointer,
    // not the response.
    auto result = std::make_shared<Result<HttpResponse>>(
        destination ? performDownload(request, caFiles, *destination, std::move(progress))
                    : perform(request, caFiles, -1, nullptr));
    deliver([task, result, completion = std::move(completion)] {
      // The task reads as finished before the completion runs on the loop or queue that delivers
      // it.
      task->markFinished();
      if (completion) completion(std::move(*result));
    });
  }).detach();
  return task;
}

}  // namespace

std::shared_ptr<HttpTask> HttpClient::sendAsync(HttpRequest request, RunLoop& loop, Completion completion) {
  // The loop is captured by reference and must still exist when the exchange ends.
  return startAsync(
      std::move(request), extraCaFiles(), std::nullopt, nullptr,
      [&loop](std::function<void()> f) { loop.post(std::move(f)); }, std::move(completion));
}

std::shared_ptr<HttpTask> HttpClient::sendAsync(HttpRequest request, std::shared_ptr<DispatchQueue> queue,
                                                Completion completion) {
  // The queue is held by a shared pointer until delivery.
  return startAsync(
      std::move(request), extraCaFiles(), std::nullopt, nullptr,
      [queue](std::function<void()> f) { queue->async(std::move(f)); }, std::move(completion));
}

std::shared_ptr<HttpTask> HttpClient::downloadAsync(HttpRequest request, std::string destination, RunLoop& loop,
                                                    Completion completion, ProgressHandler progress) {
  // Downloads run performDownload on the worker thread, so progress is called there, not on the
  // loop.
  return startAsync(
      std::move(request), extraCaFiles(), std::move(destination), std::move(progress),
      [&loop](std::function<void()> f) { loop.post(std::move(f)); }, std::move(completion));
}

}  // namespace hv
