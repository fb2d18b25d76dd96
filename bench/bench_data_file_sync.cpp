// A 200 MB data file synchronised from the loopback fake of the provider's service (a
// direct transfer: chunked range requests on worker threads, written at their offsets),
// against the curl tool fetching the same bytes in one request from the same machine.
// Prints each time and, for the syncs, the ratio to curl's time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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
#include "services/HVDataFileService.h"
#include "services/HVPageSession.h"
#include "support/loopback_http_server.h"

namespace {

constexpr size_t kPayloadBytes = 200u << 20;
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
    hvtest::LoopbackResponse response;
    response.body = *payload;
    whole->route("/whole.bin", response);
  }
  ~Bench() {
    fake->stop();
    whole->stop();
    (void)hv::files::removeIfExists(root);  // a temporary folder: best effort
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

void BM_CurlOneRequest(benchmark::State& state) {
  Bench& b = bench();
  std::string command = "curl -s -o '" + b.root + "/curl.bin' " + b.whole->url("/whole.bin");
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  b.curlSeconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadBytes));
}

void BM_DataFileSync(benchmark::State& state) {
  Bench& b = bench();
  // The program's own progress window (a record on the simulated desktop).
  DataFileSyncState sync;
  HVDataFileService service(HVDataFileServiceHost(), sync);
  service.setBaseUrl(b.fake->plainBaseUrl() + "/Mac/GetConfiguration.aspx");
  service.setWorkerCountOverride(static_cast<int>(state.range(0)));
  double total = 0;
  for (auto _ : state) {
    hvtest::DataFileAnswer answer = hvtest::DataFileAnswer::directFile("exam.bin", "", 0);
    answer.sharedPayload = b.payload;
    b.fake->dataFiles().planAnswers({answer});
    auto start = std::chrono::steady_clock::now();
    if (!service.downloadDataFilesAsync("Bench")) state.SkipWithError("the sync failed");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadBytes));
  if (b.curlSeconds > 0) state.counters["ratio_to_curl"] = seconds / b.curlSeconds;
}

}  // namespace

BENCHMARK(BM_CurlOneRequest)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataFileSync)
    ->ArgName("workers")
    ->Arg(4)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  hv::installSimulatedDesktopServices();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
