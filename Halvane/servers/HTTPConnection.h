// One accepted connection of the local HTTP server: reads request heads line by line
// and bodies (plain or chunked), asks its hooks for the reply, writes the head and the
// body in bounded pieces (whole, byte ranges or chunked), then keeps the connection
// for the next request or closes it. Subclasses change behaviour only through the hooks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/dispatch.h"
#include "hv/value.h"
#include "servers/DDRange.h"
#include "servers/GCDAsyncSocket.h"
#include "servers/HTTPConfig.h"
#include "servers/HTTPMessage.h"
#include "servers/HTTPResponse.h"
#include "servers/HTTPServerPlaces.h"
#include "servers/HTTPWebSocketHook.h"

inline constexpr const char* HTTPConnectionDidDieNotification = "HTTPConnectionDidDie";

class HTTPConnection : public GCDAsyncSocketDelegate, public std::enable_shared_from_this<HTTPConnection> {
 public:
  // Socket and configuration may be null (an object that only borrows the hooks).
  HTTPConnection(std::shared_ptr<GCDAsyncSocket> newSocket, std::shared_ptr<HTTPConfig> aConfig);
  ~HTTPConnection() override;
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  // Makes a connection of class T and makes it its socket's delegate.
  template <typename T>
  static std::shared_ptr<T> create(std::shared_ptr<GCDAsyncSocket> newSocket, std::shared_ptr<HTTPConfig> aConfig) {
    auto connection = std::make_shared<T>(std::move(newSocket), std::move(aConfig));
    connection->attachToSocket();
    return connection;
  }
  void attachToSocket();

  // Hooks.
  virtual bool supportsMethod(const std::string& method, const std::string& path);
  virtual bool expectsRequestBodyFromMethod(const std::string& method, const std::string& path);
  virtual bool isSecureServer();
  // Certificates for TLS (see startTLS): an array of PEM data values, identity first.
  virtual std::optional<hv::Array> sslIdentityAndCertificates();
  virtual bool isPasswordProtected(const std::string& path);
  virtual bool useDigestAccessAuthentication();
  virtual std::string realm();
  virtual std::optional<std::string> passwordForUser(const std::string& username);
  virtual std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string& method, const hv::Data& data,
                                                              const std::string& path);
  virtual std::shared_ptr<HTTPWebSocketHook> webSocketForURI(const std::string& path);
  virtual void prepareForBodyWithSize(uint64_t contentLength);
  virtual void processBodyData(const hv::Data& postDataChunk);
  virtual void finishBody();
  // The largest request body accepted (a larger one is answered 413); nullopt: no bound
  // beyond the pieces the base class reads.
  virtual std::optional<uint64_t> maximumRequestBodyLength();
  virtual std::vector<std::string> directoryIndexFileNames();

  // Authentication.
  bool isAuthenticated();
  void addDigestAuthChallenge(HTTPMessage& response);
  void addBasicAuthChallenge(HTTPMessage& response);
  static std::string generateNonce();
  static bool hasRecentNonce(const std::string& recentNonce);

  // Life.
  // Starts reading its first request on its queue (at once when called there).
  void start();
  void stop();
  virtual void startConnection();
  void startReadingRequest();
  // The server takes its place for a newcomer: it closes, and answers nothing more. On the
  // connection queue.
  void giveWay();
  // The socket it was made with, for the server to ask about its peer.
  const std::shared_ptr<GCDAsyncSocket>& socket() const { return socket_; }

  // Request helpers.
  static std::map<std::string, std::optional<std::string>> parseParams(const std::string& query);
  std::optional<std::map<std::string, std::optional<std::string>>> parseGetParams();
  bool parseRangeRequest(const std::string& rangeHeader, uint64_t contentLength);
  // The ranges of a "Range" header value, sorted, or nullopt when the header is to be ignored.
  static std::optional<std::vector<DDRange>> parseRangeHeaderValue(const std::string& rangeHeader,
                                                                   uint64_t contentLength);
  // Content-Length: decimal digits only. A chunk-size line: hexadecimal digits, then
  // optionally blanks and a chunk extension. Anything else is refused (nullopt).
  static std::optional<uint64_t> parseContentLength(std::string_view text);
  static std::optional<uint64_t> parseChunkSizeLine(const hv::Data& line);
  std::optional<std::string> requestURI();
  std::optional<std::string> filePathForURI(const std::string& path, bool allowDirectory = false);

  // Replying.
  void replyToHTTPRequest(const hv::Data& data);
  HTTPMessage newUniRangeResponse(uint64_t contentLength);
  HTTPMessage newMultiRangeResponse(uint64_t contentLength);
  static hv::Data chunkedTransferSizeLineForLength(uint64_t length);
  static hv::Data chunkedTransferFooter();
  void sendResponseHeadersAndBody();
  uint64_t writeQueueSize() const;
  void continueSendingStandardResponseBody();
  void continueSendingSingleRangeResponseBody();
  void continueSendingMultiRangeResponseBody();

  // Error answers.
  void writeEmptyErrorResponse(int status, bool closeAfter);
  virtual void handleVersionNotSupported(const std::string& version);
  virtual void handleAuthenticationFailed();
  virtual void handleInvalidRequest(const std::optional<hv::Data>& data);
  virtual void handleUnknownMethod(const std::string& method);
  virtual void handleResourceNotFound();
  virtual void handleRequestEntityTooLarge();
  virtual void handleForbiddenOrigin(const std::string& origin);

  static std::string dateAsString(double secondsSince1970);
  hv::Data preprocessResponse(HTTPMessage& response, size_t roomAfter = 0);
  hv::Data preprocessErrorResponse(HTTPMessage& response);

  // Called by responses from any thread.
  virtual void responseHasAvailableData(HTTPResponse* sender);
  virtual void responseDidAbort(HTTPResponse* sender);

  void finishResponse();
  virtual bool shouldDie();
  virtual void die();

  const std::shared_ptr<hv::DispatchQueue>& connectionQueue() const { return connectionQueue_; }
  const std::shared_ptr<HTTPConfig>& config() const { return config_; }

  // Socket delegate.
  void socketDidReadData(const std::shared_ptr<GCDAsyncSocket>& sock, hv::Data data, long tag) override;
  void socketDidWriteDataWithTag(const std::shared_ptr<GCDAsyncSocket>& sock, long tag) override;
  void socketDidDisconnect(const std::shared_ptr<GCDAsyncSocket>& sock, const std::optional<hv::Error>& err) override;
  void socketWritesWaitForRoom(const std::shared_ptr<GCDAsyncSocket>& sock) override;

  // Sizes and time-outs of the reads and writes.
  static constexpr uint64_t kMaxHeaderLineLength = 8190;
  static constexpr uint64_t kMaxChunkLineLength = 200;
  static constexpr unsigned kMaxHeaderLines = 100;
  static constexpr uint64_t kPostChunkSize = 524288;
  static constexpr uint64_t kReadChunkSize = 524288;
  static constexpr uint64_t kMaxWriteQueueSize = 524288;
  static constexpr int kAnswerSendBuffer = 16384;
  // Bodies up to this size are reserved for in the head's buffer.
  static constexpr uint64_t kSmallBodyInHead = 65536;
  static constexpr double kTimeoutReadFirstHeaderLine = 30;
  static constexpr double kTimeoutReadSubsequentHeaderLine = 30;
  // The rest of a request head must follow its first line within this time, and the whole
  // request, its body included, within the longer one, however it trickles in: a slow peer
  // cannot hold a place for long.
  static constexpr double kTimeoutReadHead = 10;
  static constexpr double kTimeoutReadRequest = 30;
  static constexpr double kTimeoutReadBody = 30;
  static constexpr double kTimeoutWriteHead = 30;
  static constexpr double kTimeoutWriteBody = 60;
  static constexpr double kTimeoutWriteError = 30;
  // An answer goes out whole within this time, however slowly the peer takes it; so do
  // the answers to requests it sent ahead, counted from the first of them.
  static constexpr double kTimeoutWriteAnswer = 60;

  enum Tag : long {
    HTTP_REQUEST_HEADER = 10,
    HTTP_REQUEST_BODY = 11,
    HTTP_REQUEST_CHUNK_SIZE = 12,
    HTTP_REQUEST_CHUNK_DATA = 13,
    HTTP_REQUEST_CHUNK_TRAILER = 14,
    HTTP_REQUEST_CHUNK_FOOTER = 15,
    HTTP_PARTIAL_RESPONSE = 20,
    HTTP_PARTIAL_RESPONSE_HEADER = 21,
    HTTP_PARTIAL_RESPONSE_BODY = 22,
    HTTP_CHUNKED_RESPONSE_HEADER = 30,
    HTTP_CHUNKED_RESPONSE_BODY = 31,
    HTTP_CHUNKED_RESPONSE_FOOTER = 32,
    HTTP_PARTIAL_RANGE_RESPONSE_BODY = 40,
    HTTP_PARTIAL_RANGES_RESPONSE_BODY = 50,
    HTTP_RESPONSE = 90,
    HTTP_FINAL_RESPONSE = 91,
  };

 protected:
  std::shared_ptr<hv::DispatchQueue> connectionQueue_;
  std::shared_ptr<GCDAsyncSocket> asyncSocket_;
  std::shared_ptr<HTTPConfig> config_;
  bool started_ = false;
  std::shared_ptr<HTTPMessage> request_;
  unsigned numHeaderLines_ = 0;
  bool sentResponseHeaders_ = false;
  std::string nonce_;
  int64_t lastNC_ = 0;
  std::shared_ptr<HTTPResponse> httpResponse_;
  std::optional<std::vector<DDRange>> ranges_;
  std::vector<hv::Data> ranges_headers_;
  std::string ranges_boundry_;
  int rangeIndex_ = 0;
  uint64_t requestContentLength_ = 0;
  uint64_t requestContentLengthReceived_ = 0;
  uint64_t requestChunkSize_ = 0;
  uint64_t requestChunkSizeReceived_ = 0;
  std::deque<uint64_t> responseDataSizes_;
  // The listener's places, told what the connection waits for (null: not a server's).
  std::shared_ptr<HTTPServerPlaces> places_;
  // Monotonic seconds when the current request was first waited for.
  double waitStart_ = 0;
  // For the rest of the head, and for the whole request, once its first line came (0: none yet).
  double headDeadline_ = 0;
  double requestDeadline_ = 0;
  // For the answer, or the run of answers to requests sent ahead, once its first write went (0: none yet).
  double answerDeadline_ = 0;
  // Since when the peer has had requests sent ahead of their answers, in this run of answers.
  std::optional<double> runSince_;
  // The writes of the last answer waited for room: the peer took it slowly, and may have
  // sent its next requests meanwhile.
  bool answerWaitedForRoom_ = false;
  // The places were told that the peer does not take its answer.
  bool placeWaitsForRoom_ = false;
  bool answeredOnce_ = false;
  bool givingWay_ = false;
  // The first line of a request after an answer came in this turn, and the places have not
  // been told that an exchange is unfinished (see socketDidReadData).
  bool beganUntold_ = false;
  // Whether the connection closes after the answer under way, as its head said (shouldDie()).
  std::optional<bool> closesAfterAnswer_;
  // The head's lines after its first, as they are taken from the socket (kept for its room).
  hv::Data headLine_;
  // The socket it was made with (asyncSocket_ is let go when it closes).
  const std::shared_ptr<GCDAsyncSocket> socket_;

 private:
  // Whether the line of a refused request goes out: a peer decides how often they come, so
  // the server logs them in summary.
  bool logsRefusal() const;
  // The time a read of the body may wait: its own bound, cut to what is left of the
  // request's. Nothing when the request is out of time: the connection then closes.
  std::optional<double> bodyReadTimeout();
  void readBody(uint64_t length, long tag);
  void readBodyLine(uint64_t maxLength, long tag);
  // The request is all in: true when it is still this connection's to answer.
  bool requestComplete();
  void tellPlaces(HTTPServerPlaces::Wait wait, double since);
  // startReadingRequest(); `answeredAt`: an answer went out then, which the places learn
  // with what the connection waits for next.
  void readNextRequest(std::optional<double> answeredAt);
  void writeResponseData(hv::Data data, double timeout, long tag);
  // `deadline`: the head's or the request's, which holds however late the read starts.
  void readRequestLine(uint64_t maxLength, double timeout, long tag, std::optional<double> deadline = std::nullopt);
  void sendStandardBodyPiece(hv::Data data);
  void replyGuarded(const hv::Data& data);
};
