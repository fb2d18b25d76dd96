// The whole program's start-up: a copy of the bundle launched against the loopback fake of
// the provider's service (over TLS, trusting its CA as the tests do) on the simulated
// desktop, timed from the launch to the configuration applied: the engine choice the
// start-up writes to the system log right after it ("Using WebView" / "Using WKWebView").
// Beside it, curl doing the same two exchanges (the network check and the signed
// configuration request the program sent) with the same CAs. Alternating rounds after a
// warm-up; prints min / median / max of each and of the ratio.
//   bench_startup_launch [bundle]        (default build/bench/Halvane.app)
//   bench_startup_launch bundle --keep   one launch; its home (logs) is kept and named
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bundle_copy.h"
#include "program_vs_curl.h"
#include "support/test_certificates.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 7;
constexpr double kLaunchTimeout = 30;

using benchbundle::wallNow;

// Ends a child this benchmark started: its normal shut-down first, then for good.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The time of the marker line in the system log: the engine choice.
std::optional<double> markerTime(const std::string& systemLog) {
  const std::vector<double> times = benchbundle::logLineTimes(systemLog, [](const std::string& line) {
    return line.ends_with("] Using WebView") || line.ends_with("] Using WKWebView");
  });
  if (times.empty()) return std::nullopt;
  return times.front();
}

struct Launch {
  std::string executable;
  std::string caFile;
  std::string work;
  int count = 0;
  bool keepHome = false;
};

// Seconds from the launch to the configuration applied; negative when it never came.
double launchRound(Launch& launch) {
  const std::string home = launch.work + "/home-" + std::to_string(launch.count++);
  fs::create_directories(home + "/Library/Logs");
  const char* path = std::getenv("PATH");
  // No display: the simulated desktop. TZ=UTC so the log's times read back exactly.
  const std::vector<std::string> env{"HOME=" + home, "HV_EXTRA_CA_FILE=" + launch.caFile, "TZ=UTC",
                                     std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
  const double start = wallNow();
  pid_t pid = benchbundle::spawn({launch.executable}, env);
  if (pid < 0) return -1;
  const std::string systemLog = home + "/Library/Logs/system.log";
  std::optional<double> marker;
  // Log lines reach the file within a tenth of a second; the line carries its own time.
  while (!(marker = markerTime(systemLog)) && wallNow() - start < kLaunchTimeout) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop(pid);
  std::error_code ignored;  // a companion of the program may still be tidying its folder
  if (launch.keepHome)
    std::printf("home kept: %s\n", home.c_str());
  else
    fs::remove_all(home, ignored);
  return marker ? *marker - start : -1;
}

double curlRound(const std::vector<std::string>& args) {
  const double start = wallNow();
  pid_t pid =
      benchbundle::spawn(args, {std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")});
  if (pid < 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = wallNow() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "startup_launch: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = argc > 1 ? argv[1] : "build/bench/Halvane.app";
  const benchbundle::BundleCopy copy = benchbundle::copyBundle(source, "startup-launch");
  if (!copy.error.empty()) return fail(copy.error);
  const std::string work = copy.work;
  const hvtest::TestCertificates& certs = hvtest::TestCertificates::shared();
  hvtest::FakeProviderService service(copy.secrets, certs);
  service.setConfiguration(hv::Dictionary{{"HomePage", service.baseUrl() + "/exam/start"},
                                          {"RemoteErrorURL", service.errorReportUrl()},
                                          {"LoggingEnabled", true},
                                          {"AutomaticallyCheckForUpdates", false},
                                          {"LogLevel", 1}});
  if (std::string failed = benchbundle::pointAtService(copy, service); !failed.empty()) return fail(failed);

  Launch launch{copy.executable(), certs.caFile, work};
  if (argc > 2 && std::string(argv[2]) == "--keep") {
    launch.keepHome = true;
    const double seconds = launchRound(launch);
    std::printf("launch to configuration applied: %.1f ms\n", seconds * 1000);
    return seconds < 0;
  }
  if (launchRound(launch) < 0) return fail("the program did not apply its configuration (warm-up)");

  // curl sends what the program sent, trusting what the program trusts.
  const std::vector<std::string> curl = benchcmp::curlOfStartExchanges(service, certs.caFile, work + "/curl-ca.pem");
  if (curl.empty()) return fail("the program did not send both exchanges");
  if (curlRound(curl) < 0) return fail("curl failed (warm-up)");

  const benchcmp::Rounds rounds = benchcmp::alternate(
      kRounds, [&] { return launchRound(launch); }, [&] { return curlRound(curl); });
  if (rounds.failed) return fail("a round failed");
  std::error_code ignored;
  fs::remove_all(work, ignored);

  benchcmp::print({"start-up", "launch to configuration applied", "program launch", "curl, the same two exchanges",
                   "launch to configuration applied / curl"},
                  rounds);
  return 0;
}
