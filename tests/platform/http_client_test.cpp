/*
 * Checks HttpClient end to end against a LoopbackHttpServer that answers from a handler lambda or
 * from fixed per-path routes and records each request it receives, so a test can assert both on
 * the answer and on what was sent. The tests cover synchronous send and get, statuses and
 * redirects, failures told apart with hv::isHttpError, TLS trust through extra CA files and trust
 * handlers, downloads into a file with progress, and asynchronous delivery onto a RunLoop or a
 * serial DispatchQueue. Most checks use a fresh client, but some reuse one client to show what it
 * keeps between calls, such as a CA added with addExtraCaFile.
 */
#include "hv/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "hv/dispatch.h"
#include "hv/files.h"
#include "hv/run_loop.h"
#include "support/loopback_http_server.h"
#include "support/loopback_ports.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"
#include "support/wait_bounds.h"

namespace {

namespace files = hv::files;
using hv::HttpClient;
using hv::HttpError;
using hv::HttpRequest;
using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;
using hvtest::RecordedRequest;
using hvtest::TestCertificates;

// Fills the body with a..z repeated by index, so a dropped or reordered byte shows up as a content
// mismatch; for example bigBody(28) ends in "ab" because index 26 gives 'a' and 27 gives 'b'.
std::string bigBody(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(HttpClientTest, GetSendsHeadersAndReadsTheAnswer) {
  // The handler echoes X-Probe into the body and sends Set-Cookie twice, so one exchange checks
  // outgoing headers, case-insensitive lookup and that getAll keeps repeated headers in their
  // order.
  LoopbackHttpServer server([](const RecordedRequest& r) {
    LoopbackResponse response = LoopbackResponse::text(200, "hello " + r.header("X-Probe"));
    response.headers.emplace_back("X-ORN-Hash", "abc");
    response.headers.emplace_back("Set-Cookie", "a=1");
    response.headers.emplace_back("Set-Cookie", "b=2");
    return response;
  });
  HttpClient client;
  // The target and finalUrl are compared byte for byte below, so the escaped %20 in the query must
  // reach the server and the answer unchanged.
  HttpRequest request = HttpRequest::get(server.url("/cfg?x=1&y=%20"), 10);
  request.headers.set("User-Agent", "Halvane/1.0/MacOSXDHV/MacOS 14");
  request.headers.set("X-Probe", "p");
  auto response = client.send(request);
  // A false Result means the exchange itself failed; an HTTP status alone never makes it false, as
  // the next test shows.
  ASSERT_TRUE(response) << response.error().description;
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->isSuccess());
  EXPECT_EQ(response->text(), "hello p");
  EXPECT_EQ(response->headers.get("x-orn-hash"), "abc");
  EXPECT_EQ(response->headers.get("X-Orn-Hash"), "abc");
  EXPECT_EQ(response->headers.getAll("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(response->headers.get("Missing"));
  EXPECT_EQ(response->finalUrl, server.url("/cfg?x=1&y=%20"));

  auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.method, "GET");
  EXPECT_EQ(recorded.target, "/cfg?x=1&y=%20");
  EXPECT_EQ(recorded.header("User-Agent"), "Halvane/1.0/MacOSXDHV/MacOS 14");
}

TEST(HttpClientTest, StatusesAreAnswersNotErrors) {
  LoopbackHttpServer server;
  server.route("/missing", LoopbackResponse::text(404, "nope"));
  server.route("/broken", LoopbackResponse::text(503, "busy"));
  server.route("/moved", LoopbackResponse::redirect(302, "/final"));
  server.route("/final", LoopbackResponse::text(200, "here"));
  server.route("/loop", LoopbackResponse::redirect(302, "/loop"));
  HttpClient client;
  EXPECT_EQ(client.get(server.url("/missing"))->status, 404);
  EXPECT_EQ(client.get(server.url("/broken"))->text(), "busy");

  // Redirects are followed by default: the answer is the one from /final, and finalUrl says where
  // it ended.
  auto moved = client.get(server.url("/moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->finalUrl, server.url("/final"));
  EXPECT_FALSE(moved->headers.contains("Location"));  // headers of the final answer

  HttpRequest noFollow = HttpRequest::get(server.url("/moved"));
  noFollow.followRedirects = false;
  EXPECT_EQ(client.send(noFollow)->status, 302);

  // /loop redirects to itself, so following could go on forever; the client gives up with
  // TooManyRedirects instead.
  auto loop = client.get(server.url("/loop"));
  ASSERT_FALSE(loop);
  EXPECT_TRUE(hv::isHttpError(loop.error(), HttpError::TooManyRedirects));
}

TEST(HttpClientTest, PostHeadAndFileBodies) {
  // The handler echoes method, Content-Type and body joined by ':', so each answer shows exactly
  // what the client sent.
  LoopbackHttpServer server([](const RecordedRequest& r) {
    return LoopbackResponse::text(200, r.method + ":" + r.header("Content-Type") + ":" + r.body);
  });
  HttpClient client;
  auto post = client.send(
      HttpRequest::post(server.url("/report"), std::string_view("a=1&b=%2B"), "application/x-www-form-urlencoded"));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->text(), "POST:application/x-www-form-urlencoded:a=1&b=%2B");
  // The form body goes out without an Expect header, so the server never has to answer a continue
  // step before it gets the body.
  EXPECT_FALSE(server.requests().at(0).hasHeader("Expect"));

  auto head = client.send(HttpRequest::head(server.url("/x")));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The handler still returns text, yet a HEAD answer must come back with an empty body.
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(server.requests().at(1).method, "HEAD");

  hvtest::TempDir dir;
  std::string upload = (dir / "archive.zip").string();
  std::string content = bigBody(300000);
  ASSERT_TRUE(files::writeFile(upload, content));
  // The in-memory body is empty and bodyFile names the 300000-byte file; the recorded body must
  // equal the file, so the file is what gets sent.
  HttpRequest fileRequest = HttpRequest::post(server.url("/upload"), hv::Data(), "application/zip");
  fileRequest.bodyFile = upload;
  auto uploaded = client.send(fileRequest);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(server.requests().at(2).body, content);

  HttpRequest put = HttpRequest::post(server.url("/put"), std::string_view("x"), "text/plain");
  // Only the method is changed, and the echo shows that the body and Content-Type from post go out
  // with PUT too.
  put.method = "PUT";
  EXPECT_EQ(client.send(put)->text(), "PUT:text/plain:x");
}

TEST(HttpClientTest, FailuresCarryTheirCause) {
  HttpClient client;
  // A port with nothing listening gives CannotConnectToHost; the last argument is the time-out in
  // seconds.
  auto refused = client.get("http://127.0.0.1:" + std::to_string(hvtest::closedLoopbackPort()) + "/", 5);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(hv::isHttpError(refused.error(), HttpError::CannotConnectToHost)) << refused.error().description;
  EXPECT_EQ(refused.error().domain, hv::kHttpErrorDomain);

  LoopbackHttpServer server;
  LoopbackResponse hang;
  hang.hang = true;
  server.route("/hang", hang);
  // The /hang route never answers, so the 0.3-second time-out has to end the call as TimedOut.
  auto timedOut = client.get(server.url("/hang"), 0.3);
  ASSERT_FALSE(timedOut);
  EXPECT_TRUE(hv::isHttpError(timedOut.error(), HttpError::TimedOut)) << timedOut.error().description;

  server.route("/big", LoopbackResponse::text(200, bigBody(100000)));
  HttpRequest bounded = HttpRequest::get(server.url("/big"));
  // A 1000-byte limit against a 100000-byte body gives DataLengthExceedsMaximum.
  bounded.maxBodyBytes = 1000;
  auto tooBig = client.send(bounded);
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(hv::isHttpError(tooBig.error(), HttpError::DataLengthExceedsMaximum)) << tooBig.error().description;
  LoopbackResponse unsized = LoopbackResponse::text(200, bigBody(100000));
  // Without Content-Length the size is unknown in advance, so the limit must still stop the read
  // once too many bytes have come.
  unsized.omitContentLength = true;
  server.route("/unsized", unsized);
  bounded.url = server.url("/unsized");
  EXPECT_TRUE(hv::isHttpError(client.send(bounded).error(), HttpError::DataLengthExceedsMaximum));

  LoopbackResponse cut = LoopbackResponse::text(200, "partial");
  cut.truncateBy = 100;
  server.route("/cut", cut);
  auto lost = client.get(server.url("/cut"));
  ASSERT_FALSE(lost);
  // An answer that ends early is reported as NetworkConnectionLost, not as a shorter success.
  EXPECT_TRUE(hv::isHttpError(lost.error(), HttpError::NetworkConnectionLost)) << lost.error().description;

  // A scheme other than http or https gives UnsupportedUrl; text that cannot be parsed as a URL,
  // including a host with a space and the empty string, gives BadUrl.
  const std::pair<const char*, HttpError> badUrls[] = {
      {"ftp://127.0.0.1/x", HttpError::UnsupportedUrl},
      {"file:///etc/passwd", HttpError::UnsupportedUrl},
      {"http://exa mple/", HttpError::BadUrl},
      {"not a url", HttpError::BadUrl},
      {"", HttpError::BadUrl},
  };
  for (const auto& [url, code] : badUrls) {
    auto r = client.get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(hv::isHttpError(r.error(), code)) << url << ": " << r.error().description;
  }

  // A header value cannot smuggle another header line.
  HttpRequest injected = HttpRequest::get(server.url("/x"));
  injected.headers.set("X-Name", "a\r\nX-Admin: 1");
  // Only the refusal is checked here, not which error code it carries.
  EXPECT_FALSE(client.send(injected));
}

TEST(HttpClientTest, HttpsVerifiesPeersAgainstAddedCAs) {
  const TestCertificates& certs = TestCertificates::shared();
  // Passing the certificates makes this server speak TLS with a leaf issued by the test CA.
  LoopbackHttpServer server([](const RecordedRequest&) { return LoopbackResponse::text(200, "secure"); }, certs);
  HttpClient client;

  // Not trusted by the system's store: refused, never silently accepted.
  auto untrusted = client.get(server.url("/"));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(hv::isHttpError(untrusted.error(), HttpError::ServerCertificateUntrusted))
      << untrusted.error().description;

  HttpRequest withCa = HttpRequest::get(server.url("/"));
  // extraCaFiles trusts the test CA for this one request only.
  withCa.extraCaFiles = {certs.caFile};
  auto ok = client.send(withCa);
  ASSERT_TRUE(ok) << ok.error().description;
  EXPECT_EQ(ok->text(), "secure");

  // addExtraCaFile is kept by this client, so its later requests trust the CA without naming it
  // again.
  client.addExtraCaFile(certs.caFile);
  EXPECT_TRUE(client.get(server.url("/")));
  // Another authority's certificate does not make this one trusted.
  HttpClient other;
  // generate() makes a different authority, whose CA cannot vouch for this server's leaf.
  other.addExtraCaFile(TestCertificates::generate().caFile);
  EXPECT_FALSE(other.get(server.url("/")));
  // CA stores are parsed once and shared: an earlier request's extra CA never leaks into
  // one without it, and a CA file rewritten in place is read again.
  EXPECT_FALSE(HttpClient().get(server.url("/")));
  hvtest::TempDir dir;
  const std::string rewritten = (dir.path() / "ca.pem").string();
  // The file first holds the wrong CA and is refused; it is then overwritten at the same path with
  // the right CA, and the request that follows must succeed.
  ASSERT_TRUE(hv::files::writeFile(rewritten, *hv::files::readText(TestCertificates::generate().caFile)).ok());
  HttpRequest viaRewritten = HttpRequest::get(server.url("/"));
  viaRewritten.extraCaFiles = {rewritten};
  EXPECT_FALSE(HttpClient().send(viaRewritten));
  ASSERT_TRUE(hv::files::writeFile(rewritten, std::string(*hv::files::readText(certs.caFile)) + "\n").ok());
  EXPECT_TRUE(HttpClient().send(viaRewritten));

  HttpRequest badCa = HttpRequest::get(server.url("/"));
  badCa.extraCaFiles = {"/nonexistent/ca.pem"};
  auto noCa = HttpClient().send(badCa);
  ASSERT_FALSE(noCa);
  // A CA file that cannot be read gives SecureConnectionFailed, which is a different error from an
  // untrusted peer.
  EXPECT_TRUE(hv::isHttpError(noCa.error(), HttpError::SecureConnectionFailed));
}

// The CA files are read before the exchange, so its time-out bounds the network alone: a CA
// file whose reading takes longer than the time-out (a pipe whose writer sends the
// certificate only after it) lets the request through. A plain exchange reads no CA file.
TEST(HttpClientTest, ReadingTheCaFilesTakesNothingFromTheTimeOut) {
  const TestCertificates& certs = TestCertificates::shared();
  LoopbackHttpServer server([](const RecordedRequest&) { return LoopbackResponse::text(200, "ok"); }, certs);
  hvtest::TempDir dir;
  const std::string slowCa = (dir / "ca.pem").string();
  // A FIFO blocks a reader's open until a writer opens it and blocks reads until data comes, so
  // its reading takes as long as the writer decides.
  ASSERT_EQ(::mkfifo(slowCa.c_str(), 0600), 0) << std::strerror(errno);
  constexpr double kTimeout = 3;
  const std::string pem = *files::readText(certs.caFile);
  // The writer's blocking open returns only once the client opens the FIFO to read it; it then
  // waits 3 + 0.5 = 3.5 s, longer than the 3-second time-out, before it writes the PEM.
  std::thread writer([&] {
    // Open once the client has begun to read; the certificate comes after the time-out.
    const int fd = ::open(slowCa.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(kTimeout + 0.5));
    EXPECT_EQ(::write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    ::close(fd);
  });
  HttpRequest head = HttpRequest::head(server.url("/"), kTimeout);
  head.extraCaFiles = {slowCa};
  auto answered = HttpClient().send(head);
  // A client that never read the pipe leaves the writer waiting for a reader.
  const int unblock = ::open(slowCa.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (unblock >= 0) ::close(unblock);
  ASSERT_TRUE(answered) << answered.error().description;
  EXPECT_EQ(answered->status, 200);

  LoopbackHttpServer plain([](const RecordedRequest&) { return LoopbackResponse::text(200, "plain"); });
  HttpRequest noTls = HttpRequest::get(plain.url("/"));
  // The named CA file does not exist, yet a plain http request must succeed, because it never
  // reads the CA list.
  noTls.extraCaFiles = {"/nonexistent/ca.pem"};
  auto plainAnswer = HttpClient().send(noTls);
  ASSERT_TRUE(plainAnswer) << plainAnswer.error().description;
  EXPECT_EQ(plainAnswer->text(), "plain");
}

// A plain exchange needs no CA file, so it never waits on one: a CA file that would block its
// reader (a pipe no one writes) must not hold a plain request past its time-out.
TEST(HttpClientTest, APlainExchangeNeverWaitsForACaFile) {
  LoopbackHttpServer plain([](const RecordedRequest&) { return LoopbackResponse::text(200, "plain"); });
  hvtest::TempDir dir;
  const std::string blockingCa = (dir / "ca.pem").string();
  // Nobody writes this FIFO, so a client that opened it to read would block until the request's
  // time-out.
  ASSERT_EQ(::mkfifo(blockingCa.c_str(), 0600), 0) << std::strerror(errno);
  HttpRequest noTls = HttpRequest::get(plain.url("/"), 5);
  noTls.extraCaFiles = {blockingCa};
  // The send runs on another thread so that this thread can watch the pipe meanwhile.
  auto answer = std::async(std::launch::async, [&] { return HttpClient().send(noTls); });
  // Whichever comes first: the answer, or a reader waiting on the pipe (a writer's
  // non-blocking open succeeds only then). A reader is let go at once, so the call ends.
  bool readTheCaFile = false;
  ASSERT_TRUE(hvtest::pollUntil([&] {
    if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    // A non-blocking write open of a FIFO fails while there is no reader, so success here means
    // the client is reading the CA file; closing it at once gives that reader end of file and lets
    // the call finish.
    const int fd = ::open(blockingCa.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    readTheCaFile = true;
    return true;
  }));
  EXPECT_FALSE(readTheCaFile) << "the plain exchange waited on the CA file";
  auto plainAnswer = answer.get();
  ASSERT_TRUE(plainAnswer) << plainAnswer.error().description;
  EXPECT_EQ(plainAnswer->text(), "plain");
}

TEST(HttpClientTest, TrustHandlerSeesThePeerAndCanPinOrAccept) {
  const TestCertificates& certs = TestCertificates::shared();
  LoopbackHttpServer server([](const RecordedRequest&) { return LoopbackResponse::text(200, "ok"); }, certs);
  HttpClient client;

  std::vector<hv::ServerTrust> seen;
  HttpRequest pinned = HttpRequest::get(server.url("/"));
  pinned.extraCaFiles = {certs.caFile};
  // The handler pins the leaf key: Default keeps the normal verification result when the key
  // matches, and Reject refuses the peer otherwise.
  pinned.trustHandler = [&](const hv::ServerTrust& trust) {
    seen.push_back(trust);
    return trust.leafPublicKey() == certs.serverPublicKey ? hv::TrustDecision::Default : hv::TrustDecision::Reject;
  };
  ASSERT_TRUE(client.send(pinned));
  // The handler runs exactly once for this request, and it sees the peer as trusted because the
  // test CA was given.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].trusted);
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[0].leafIssuerCommonName(), "Halvane Test CA");
  EXPECT_EQ(seen[0].leafPublicKey().size(), 65u);  // 04 || X || Y
  EXPECT_EQ(seen[0].leafPublicKey()[0], 0x04);

  HttpRequest mismatch = pinned;
  // Reject refuses even a peer whose chain verified, and the error is ServerTrustRejected rather
  // than an untrusted certificate.
  mismatch.trustHandler = [](const hv::ServerTrust&) { return hv::TrustDecision::Reject; };
  auto rejected = client.send(mismatch);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(hv::isHttpError(rejected.error(), HttpError::ServerTrustRejected)) << rejected.error().description;

  // Accepting an untrusted peer is the caller's explicit choice.
  HttpRequest accept = HttpRequest::get(server.url("/"));
  bool sawUntrusted = false;
  accept.trustHandler = [&](const hv::ServerTrust& trust) {
    sawUntrusted = !trust.trusted;
    return hv::TrustDecision::Accept;
  };
  auto accepted = client.send(accept);
  ASSERT_TRUE(accepted) << accepted.error().description;
  EXPECT_TRUE(sawUntrusted);

  HttpRequest defaultOnly = HttpRequest::get(server.url("/"));
  // Default without the CA gives the same result as having no handler: ServerCertificateUntrusted.
  defaultOnly.trustHandler = [](const hv::ServerTrust&) { return hv::TrustDecision::Default; };
  EXPECT_TRUE(hv::isHttpError(client.send(defaultOnly).error(), HttpError::ServerCertificateUntrusted));
}

TEST(HttpClientTest, DownloadsGoThroughATemporaryFileWithProgress) {
  const std::string content = bigBody(2 * 1024 * 1024);
  LoopbackHttpServer server;
  LoopbackResponse file = LoopbackResponse::text(200, content, "application/zip");
  // 2 MiB sent in 64 KiB chunks is 32 chunks, so the body comes in over several reads and progress
  // can be reported more than once.
  file.chunkSize = 64 * 1024;
  server.route("/halvane.zip", file);
  server.route("/missing.zip", LoopbackResponse::text(404, "not here"));
  LoopbackResponse cut = LoopbackResponse::text(200, content.substr(0, 1000));
  cut.truncateBy = 5000;
  server.route("/cut.zip", cut);

  hvtest::TempDir dir;
  std::string destination = (dir / "halvane.zip").string();
  HttpClient client;
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto done = client.download(HttpRequest::get(server.url("/halvane.zip")), destination,
                              [&](int64_t received, int64_t expected) { progress.emplace_back(received, expected); });
  ASSERT_TRUE(done) << done.error().description;
  EXPECT_EQ(done->status, 200);
  // A download writes the body to the destination, so the answer itself carries an empty body.
  EXPECT_TRUE(done->body.empty());
  EXPECT_EQ(*files::readText(destination), content);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, static_cast<int64_t>(content.size()));
  EXPECT_EQ(progress.back().second, static_cast<int64_t>(content.size()));
  // Pairs sort by received bytes first, so this checks that progress never goes backwards.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  // Failures leave the earlier file as it was and no temporary file behind.
  auto missing = client.download(HttpRequest::get(server.url("/missing.zip")), destination);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(*files::readText(destination), content);
  auto truncated = client.download(HttpRequest::get(server.url("/cut.zip")), destination);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(hv::isHttpError(truncated.error(), HttpError::NetworkConnectionLost));
  EXPECT_EQ(*files::readText(destination), content);
  // The parent directory does not exist, so the file cannot be created and the error is
  // CannotCreateFile.
  auto unwritable = client.download(HttpRequest::get(server.url("/halvane.zip")), (dir / "no/such/x.zip").string());
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(hv::isHttpError(unwritable.error(), HttpError::CannotCreateFile));
  // After three failed downloads only the first file is in the directory, so no temporary file was
  // left behind.
  EXPECT_EQ(*files::listDirectory(dir.path().string()), std::vector<std::string>{"halvane.zip"});
}

TEST(HttpClientTest, DownloadTimesOutWhenDataStops) {
  LoopbackHttpServer server;
  LoopbackResponse stalled = LoopbackResponse::text(200, "x");
  // The server sends headers and then stops, so the 0.5-second time-out has to cover the wait for
  // body data, not only the connect.
  stalled.hangAfterHeaders = true;
  server.route("/stalled", stalled);
  hvtest::TempDir dir;
  auto r = HttpClient().download(HttpRequest::get(server.url("/stalled"), 0.5), (dir / "f").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(hv::isHttpError(r.error(), HttpError::TimedOut)) << r.error().description;
  // The time-out leaves neither the destination nor a temporary file in the directory.
  EXPECT_TRUE(files::listDirectory(dir.path().string())->empty());
}

TEST(HttpClientTest, AsyncResultsArriveOnTheGivenLoopOrQueue) {
  LoopbackHttpServer server([](const RecordedRequest& r) { return LoopbackResponse::text(200, r.path()); });
  LoopbackResponse hang;
  hang.hang = true;
  server.route("/hang", hang);
  HttpClient client;
  // Callbacks aimed at this loop run on this thread and only while runUntil spins it, each wait
  // bounded by kHangGuardSeconds.
  hv::RunLoop& loop = hv::RunLoop::current();

  std::optional<hv::Result<hv::HttpResponse>> result;
  bool onLoopThread = false;
  auto task = client.sendAsync(HttpRequest::get(server.url("/async")), loop, [&](hv::Result<hv::HttpResponse> r) {
    onLoopThread = loop.isCurrent();
    result.emplace(std::move(r));
  });
  ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); }, hvtest::kHangGuardSeconds));
  EXPECT_TRUE(onLoopThread);
  EXPECT_TRUE(task->isFinished());
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->text(), "/async");

  std::optional<hv::Result<hv::HttpResponse>> cancelled;
  auto hanging = client.sendAsync(HttpRequest::get(server.url("/hang"), 30), loop,
                                  [&](hv::Result<hv::HttpResponse> r) { cancelled.emplace(std::move(r)); });
  // It is cancelled right after it starts, against a route that never answers with a 30-second
  // time-out; the callback must still run once, and it gets Cancelled.
  hanging->cancel();
  ASSERT_TRUE(loop.runUntil([&] { return cancelled.has_value(); }, hvtest::kHangGuardSeconds));
  ASSERT_FALSE(*cancelled);
  EXPECT_TRUE(hv::isHttpError(cancelled->error(), HttpError::Cancelled));

  // The callback runs on the queue's own thread, so its result is handed back through a promise
  // instead of by running the loop.
  auto queue = hv::DispatchQueue::createSerial("http-test");
  std::promise<std::pair<bool, std::string>> promise;
  client.sendAsync(HttpRequest::get(server.url("/queued")), queue, [&](hv::Result<hv::HttpResponse> r) {
    promise.set_value({queue->isCurrent(), r ? r->text() : r.error().description});
  });
  auto future = promise.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::duration<double>(hvtest::kHangGuardSeconds)), std::future_status::ready);
  auto [onQueue, text] = future.get();
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(text, "/queued");

  hvtest::TempDir dir;
  std::optional<hv::Result<hv::HttpResponse>> downloaded;
  // The handler answers with the request path, so the downloaded file must contain "/file".
  client.downloadAsync(HttpRequest::get(server.url("/file")), (dir / "file").string(), loop,
                       [&](hv::Result<hv::HttpResponse> r) { downloaded.emplace(std::move(r)); });
  ASSERT_TRUE(loop.runUntil([&] { return downloaded.has_value(); }, hvtest::kHangGuardSeconds));
  ASSERT_TRUE(*downloaded);
  EXPECT_EQ(*files::readText((dir / "file").string()), "/file");
}

}  // namespace
