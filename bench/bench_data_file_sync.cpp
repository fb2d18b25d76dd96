// A 200 MB data file synchronised from the loopback fake of the provider's service (a
// direct transfer: chunked range requests on worker threads, written at their offsets),
// against the curl tool fetching the same bytes in one request from the same machine, with
// 4 (the default), 1 and 8 workers. Alternating rounds after a warm-up; prints min / median
// / max of each time and of sync / curl.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/HVServiceWiring.h"
#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "fixtures/fake_service/fake_data_files.h"
#include "fixtures/fake_service/fake_provider_service.h"
#include "hv/bundle.h"
#include "hv/crypto.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/sim/desktop.h"
#include "program_vs_curl.h"
#include "services/HVDataFileService.h"
#include "services/HVPageSession.h"
#include "support/loopback_http_server.h"

namespace {

constexpr size_t kPayloadBytes = 200u << 20;
constexpr int kRounds = 7;
constexpr const char* kSecret = "Rk4vTq9WmZ2pXs7LcN3bHy8GdF5jQa1UeV6tKo0MwPr2SxYn4C";
constexpr const char* kSalt = "bench-request-salt";

void check(const hv::Status& status) {
  if (!status) {
    std::fprintf(stderr, "set-up failed: %s\n", status.error().description.c_str());
    std::exit(1);
  }
}

struct Bench {
  std::string root;
  std::shared_ptr<const std::string> payload;
  std::unique_ptr<hvtest::FakeProviderService> fake;
  std::unique_ptr<hvtest::LoopbackHttpServer> whole;
  double curlSeconds = 0;

  Bench() {
    root = *hv::files::createTemporaryDirectory("hv-bench-datafiles-");
    ::setenv("HOME", (root + "/home").c_str(), 1);
    check(hv::files::createDirectory(root + "/home"));
    hv::Paths::setSystemRoot(root + "/system");
    std::string bundle = root + "/Halvane.app";
    hv::Dictionary info{{"CFBundleExecutable", "Halvane"}, {"CFBundleShortVersionString", "3.1.0"}};
    check(hv::files::writeFile(bundle + "/Contents/Info.plist", hv::Value(info).toXMLPropertyList(),
                               {.createParents = true}));
    hv::Dictionary settings{
        {"ServiceSharedSecret", kSecret}, {"StringHashSalt", kSalt}, {"Environment", "QAT"}, {"Programid", "PRG1"}};
    check(hv::files::writeFile(bundle + "/Contents/Resources/Settings.plist", hv::Value(settings).toXMLPropertyList(),
                               {.createParents = true}));
    hv::Bundle::setMainBundlePath(bundle);
    HVSettings::resetSettings();

    std::optional<hv::Data> bytes = hv::crypto::randomBytes(kPayloadBytes);
    payload = std::make_shared<const std::string>(bytes->begin(), bytes->end());
    fake = std::make_unique<hvtest::FakeProviderService>(hvtest::FakeProviderService::Secrets{kSecret, "cep", "salt"});
    fake->dataFiles().setSalt(kSalt);
    whole = std::make_unique<hvtest::LoopbackHttpServer>();
    // curl's server reads the file in pieces (from the page cache): a copy of the whole
    // payload per request would cost it seconds of page faults before the first byte.
    check(hv::files::writeFile(root + "/whole.bin", *payload));
    hvtest::LoopbackResponse response;
    response.bodyFile = root + "/whole.bin";
    response.bodyFileLength = kPayloadBytes;
    whole->route("/whole.bin", response);
  }
  ~Bench() {
    fake->stop();
    whole->stop();
    (void)hv::files::removeIfExists(root);  // a temporary folder: best effort
  }
};

// Wall-clock seconds of one sync of the whole file; negative when it failed.
double syncRound(Bench& b, HVDataFileService& service) {
  hvtest::DataFileAnswer answer = hvtest::DataFileAnswer::directFile("exam.bin", "", 0);
  answer.sharedPayload = b.payload;
  b.fake->dataFiles().planAnswers({answer});
  const auto start = std::chrono::steady_clock::now();
  const bool synced = service.downloadDataFilesAsync("Bench");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return synced ? seconds : -1;
}

}  // namespace

int main() {
  hv::installSimulatedDesktopServices();
  Bench b;
  const std::vector<std::string> curl{"curl", "-sf", "-o", b.root + "/curl.bin", b.whole->url("/whole.bin")};
  // The program's own progress window (a record on the simulated desktop).
  DataFileSyncState sync;
  HVDataFileService service(HVDataFileServiceHost(), sync);
  service.setBaseUrl(b.fake->plainBaseUrl() + "/Mac/GetConfiguration.aspx");
  if (benchcmp::timeProcess(curl) < 0 || syncRound(b, service) < 0) {  // warm-up
    std::fprintf(stderr, "data_file_sync: the warm-up failed\n");
    return 1;
  }
  // The default worker count first: it is the figure with a goal.
  for (int workers : {4, 1, 8}) {
    service.setWorkerCountOverride(workers);
    const benchcmp::Rounds rounds = benchcmp::alternate(
        kRounds, [&] { return syncRound(b, service); }, [&] { return benchcmp::timeProcess(curl); });
    if (rounds.failed) {
      std::fprintf(stderr, "data_file_sync: a round failed (sync %.3f, curl %.3f)\n", rounds.failedOurs,
                   rounds.failedCurl);
      return 1;
    }
    const std::string title = "200 MB, " + std::to_string(workers) + " workers";
    benchcmp::print({title.c_str(), "one whole file", "sync", "curl, one request",
                     workers == 4 ? "data-file sync 200 MB, 4 workers / curl" : nullptr},
                    rounds);
  }
  return 0;
}
