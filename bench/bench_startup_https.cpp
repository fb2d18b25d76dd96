// The start-up's two HTTPS exchanges, as whole processes: this program's HTTP client
// (system CA bundle plus the service's CA, as the program trusts them) against curl doing
// the same two requests with the same CAs in one run. Alternating rounds after a warm-up;
// prints min / median / max of each and of the ratio.
//   bench_startup_https            runs the loopback TLS service and the rounds
//   bench_startup_https --client CA URL...   one client run (what a round starts)
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "hv/http_client.h"
#include "program_vs_curl.h"
#include "support/loopback_http_server.h"
#include "support/test_certificates.h"

namespace {

constexpr int kRounds = 9;

int runClient(int argc, char** argv) {
  hv::HttpClient& client = hv::HttpClient::shared();
  client.addExtraCaFile(argv[2]);
  for (int i = 3; i < argc; ++i) {
    auto reply = client.get(argv[i]);
    if (!reply || reply->status != 200) {
      std::fprintf(stderr, "%s: %s\n", argv[i], reply ? "bad status" : reply.error().description.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--client") return runClient(argc, argv);

  const hvtest::TestCertificates& certs = hvtest::TestCertificates::shared();
  hvtest::LoopbackHttpServer service(
      [](const hvtest::RecordedRequest&) { return hvtest::LoopbackResponse::text(200, "{\"ok\":true}"); }, certs);
  const std::string first = service.url("/configuration"), second = service.url("/register");

  // curl trusts exactly what the program trusts: the system bundle and the service's CA.
  const std::string curlCa = (std::filesystem::temp_directory_path() / "hv-bench-startup-ca.pem").string();
  benchcmp::writeCurlCaFile(curlCa, certs.caFile);
  const std::vector<std::string> ours{argv[0], "--client", certs.caFile, first, second};
  const std::vector<std::string> curl{"curl",      "-sf", "--cacert", curlCa,      "-o",
                                      "/dev/null", first, "-o",       "/dev/null", second};

  (void)benchcmp::timeProcess(ours);  // warm-up
  (void)benchcmp::timeProcess(curl);
  const benchcmp::Rounds rounds = benchcmp::alternate(
      kRounds, [&] { return benchcmp::timeProcess(ours); }, [&] { return benchcmp::timeProcess(curl); });
  if (rounds.failed) {
    std::fprintf(stderr, "a run failed (ours %.3f, curl %.3f)\n", rounds.failedOurs, rounds.failedCurl);
    return 1;
  }
  std::filesystem::remove(curlCa);
  benchcmp::print({"start-up exchanges", "two HTTPS exchanges a run", "program's client", "curl",
                   "start-up HTTPS exchanges, program / curl"},
                  rounds);
  return 0;
}
