// The whole program idle in a test, against a bare WebKitGTK window on the same page.
// The program is a copy of the bundle started as a person starts it, on the display, with
// its configuration from the loopback fake of the provider's service (home page: PAGE,
// the WKWebView engine, updates off); its page clock calls the page's setTickCount ten times a second. The bare
// window (webkit_minimal, full screen) loads PAGE#own-clock, where the page runs the same
// clock itself. Each side is measured over SECONDS once its page has loaded and settled:
// CPU (user + system) of all its processes (the browser, the web engine's web and network
// processes, the monitor its launch agent starts) and their memory (PSS). Pairs alternate
// which side goes first; prints each run by process, then the ratios' SUMMARY lines.
// First, and in each of those pairs, the start: from the launch to the first finished load
// of its page (once its log says it finished its page, the time of the last finished
// navigation the system log shows: that log has milliseconds), against a peer
// doing the same work: curl sending the two HTTPS exchanges the program sent at its start
// (the network check and the configuration), then the bare window to its first finished load.
//   bench_idle_program BUNDLE BARE PAGE [SECONDS] [PAIRS] [--keep]   (--keep: the program's
//                                      homes, with their logs, are kept and named)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alternating.h"
#include "bundle_copy.h"
#include "process_tree_usage.h"
#include "program_vs_curl.h"
#include "support/test_certificates.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kLoadTimeout = 90;
constexpr double kSettleSeconds = 3;
constexpr double kStopTimeout = 20;
constexpr int kStartPairs = 5;  // start-only pairs before the idle ones
constexpr const char* kFirstLoad = "finished loading page, was main/alternate page: yes";

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

bool waitFor(double seconds, const std::function<bool()>& done) {
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Ends the processes of a run this benchmark started: the root through its normal
// shut-down, then whatever of the run is left (a companion started outside the tree).
void stopRun(pid_t root, const std::vector<std::string>& folders) {
  ::kill(root, SIGTERM);
  if (!waitFor(kStopTimeout, [&] { return waitpid(root, nullptr, WNOHANG) == root; })) {
    ::kill(root, SIGKILL);
    waitpid(root, nullptr, 0);
  }
  std::vector<int> left;
  waitFor(5, [&] { return (left = benchidle::runProcesses(benchidle::snapshot(), -1, folders)).empty(); });
  for (int pid : left) ::kill(pid, SIGKILL);
}

struct Run {
  std::vector<benchidle::ProcessUsage> processes;
  double cpuPercent = 0;         // of one core, all processes
  double memoryMiB = 0;          // all processes
  double startSeconds = 0;       // from the launch to the first finished load
  double configuredSeconds = 0;  // program: to its configuration applied; bare: curl's exchanges
};

Run measure(pid_t root, const std::vector<std::string>& folders, double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(kSettleSeconds));
  const benchidle::Snapshot before = benchidle::snapshot();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const benchidle::Snapshot after = benchidle::snapshot();
  Run run;
  run.processes = benchidle::usageBetween(before, after, benchidle::runProcesses(after, root, folders));
  for (const auto& p : run.processes) {
    run.cpuPercent += p.cpuSeconds * 100 / seconds;
    run.memoryMiB += p.memoryMiB;
  }
  return run;
}

struct Program {
  std::string executable, bundle, work, caFile, display;
  int count = 0;
  bool keepHomes = false;
};

struct Bare {
  std::string executable, page, display;
  std::vector<std::string> curl;  // the program's start exchanges, sent before the window starts
};

bool logsSay(const std::string& folder, const std::string& text) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A run of the whole program: its start, then (`seconds` > 0) its idle figures.
std::optional<Run> programRun(Program& program, double seconds) {
  const std::string home = program.work + "/home-" + std::to_string(program.count++);
  fs::create_directories(home + "/Library/Logs");
  // TZ=UTC: the log lines' times read back exactly.
  std::vector<std::string> env{"HOME=" + home, "HV_EXTRA_CA_FILE=" + program.caFile, "DISPLAY=" + program.display,
                               "PATH=" + envOr("PATH", "/usr/bin:/bin"), "TZ=UTC"};
  if (const char* sandbox = std::getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"))
    env.push_back(std::string("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=") + sandbox);
  const double launched = benchbundle::wallNow();
  const pid_t pid = benchbundle::spawn({program.executable}, env);
  if (pid < 0) return std::nullopt;
  // The monitor runs from its copy in the home, outside the browser's tree.
  const std::vector<std::string> folders{program.bundle + "/", home + "/"};
  const bool loaded = waitFor(kLoadTimeout, [&] {
    return waitpid(pid, nullptr, WNOHANG) == pid || logsSay(home + "/Library/Logs", kFirstLoad);
  });
  const std::string systemLog = home + "/Library/Logs/system.log";
  const std::vector<double> finished = benchbundle::logLineTimes(systemLog, [](const std::string& line) {
    return line.find("] WKWebView didFinishNavigation") != std::string::npos;
  });
  const std::vector<double> configured = benchbundle::logLineTimes(systemLog, [](const std::string& line) {
    return line.ends_with("] Using WebView") || line.ends_with("] Using WKWebView");
  });
  std::optional<Run> run;
  if (loaded && !finished.empty() && !configured.empty() && ::kill(pid, 0) == 0) {
    run = seconds > 0 ? measure(pid, folders, seconds) : Run{};
    run->startSeconds = finished.back() - launched;
    run->configuredSeconds = configured.front() - launched;
  }
  if (!run) std::fprintf(stderr, "idle: the program did not load its home page (logs in %s)\n", home.c_str());
  stopRun(pid, folders);
  if (program.keepHomes) {
    std::printf("home kept: %s\n", home.c_str());
  } else if (run) {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  return run;
}

// A run of the peer: curl's exchanges and the bare window's start, then (`seconds` > 0) its
// idle figures.
std::optional<Run> bareRun(const Bare& bare, double seconds) {
  const auto started = Clock::now();
  const double curlSeconds = benchcmp::timeProcess(bare.curl);
  if (curlSeconds < 0) return std::fprintf(stderr, "idle: curl's exchanges failed\n"), std::nullopt;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("DISPLAY=" + bare.display);
  const pid_t pid = benchbundle::spawn({bare.executable, bare.page + "#own-clock", "hold"}, env, out[1]);
  close(out[1]);
  if (pid < 0) return close(out[0]), std::nullopt;
  pollfd watch{out[0], POLLIN, 0};
  char said[16] = {};
  const bool loaded = poll(&watch, 1, static_cast<int>(kLoadTimeout * 1000)) == 1 && read(out[0], said, 6) == 6 &&
                      std::string(said, 6) == "loaded";
  const double startSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::optional<Run> run;
  if (loaded) {
    run = seconds > 0 ? measure(pid, {}, seconds) : Run{};
    run->startSeconds = startSeconds;
    run->configuredSeconds = curlSeconds;
  }
  if (!run) std::fprintf(stderr, "idle: the bare window did not load %s\n", bare.page.c_str());
  stopRun(pid, {});
  close(out[0]);
  return run;
}

// The role of a process, from its short name.
std::string role(const benchidle::ProcessUsage& p) {
  if (p.name.rfind("WebKitWebProces", 0) == 0) return "web process";
  if (p.name.rfind("WebKitNetworkPr", 0) == 0) return "network process";
  if (p.name.find("Monitor") != std::string::npos) return "monitor";
  if (p.name == "Halvane" || p.name == "webkit_minimal") return "browser process";
  return p.name;
}

// CPU seconds and MiB by role.
std::map<std::string, std::pair<double, double>> byRole(const Run& run) {
  std::map<std::string, std::pair<double, double>> roles;
  for (const auto& p : run.processes) {
    auto& [cpu, memory] = roles[role(p)];
    cpu += p.cpuSeconds;
    memory += p.memoryMiB;
  }
  return roles;
}

void show(const char* who, const Run& run) {
  std::printf("%-18s %8.2f %8.1f  ", who, run.cpuPercent, run.memoryMiB);
  for (const auto& [name, figures] : byRole(run))
    std::printf(" %s %.2fs/%.0fMiB;", name.c_str(), figures.first, figures.second);
  std::printf("\n");
  std::fflush(stdout);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void summary(const char* figure, std::vector<double> ratios, const char* goal = "<= 1.3",
             const char* peer = "bare WebKitGTK window, page clock") {
  std::sort(ratios.begin(), ratios.end());
  std::printf("SUMMARY|%s|%.2f|%.2f|%.2f|%s|%s\n", figure, ratios.front(), median(ratios), ratios.back(), goal, peer);
}

// The starts of both sides, pair by pair: the ratios, and where the time goes.
struct Starts {
  std::vector<double> program, configured, bare, curl, ratios;
  void add(const Run& ours, const Run& theirs) {
    program.push_back(ours.startSeconds);
    configured.push_back(ours.configuredSeconds);
    bare.push_back(theirs.startSeconds);
    curl.push_back(theirs.configuredSeconds);
    ratios.push_back(ours.startSeconds / theirs.startSeconds);
  }
  void show() const {
    std::printf(
        "start to first finished load, medians of %zu pairs: program %.0f ms (configuration applied at "
        "%.0f ms); peer %.0f ms (curl's two exchanges %.0f ms, then the bare window)\n",
        ratios.size(), median(program) * 1000, median(configured) * 1000, median(bare) * 1000, median(curl) * 1000);
  }
};

int fail(const std::string& why) {
  std::fprintf(stderr, "idle: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: bench_idle_program BUNDLE BARE PAGE [SECONDS] [PAIRS]");
  const fs::path source = argv[1];
  const std::string bare = argv[2], page = argv[3];
  const double seconds = argc > 4 ? std::atof(argv[4]) : 10;
  const int pairs = argc > 5 ? std::atoi(argv[5]) : 3;
  const std::string display = envOr("DISPLAY", "");
  if (display.empty()) return fail("no DISPLAY");
  const benchbundle::BundleCopy copy = benchbundle::copyBundle(source, "idle-program");
  if (!copy.error.empty()) return fail(copy.error);
  const hvtest::TestCertificates& certs = hvtest::TestCertificates::shared();
  hvtest::FakeProviderService service(copy.secrets, certs);
  // The WKWebView engine (any identifier but 6): its page object runs the page's clock.
  service.setConfiguration(hv::Dictionary{{"HomePage", page},
                                          {"HalvaneEngineId", int64_t{7}},
                                          {"RemoteErrorURL", service.errorReportUrl()},
                                          {"LoggingEnabled", true},
                                          {"AutomaticallyCheckForUpdates", false},
                                          {"LogLevel", 1}});
  if (std::string failed = benchbundle::pointAtService(copy, service); !failed.empty()) return fail(failed);

  Program program{copy.executable(), copy.bundle, copy.work, certs.caFile, display};
  program.keepHomes = argc > 6 && std::string(argv[6]) == "--keep";
  // A warm-up start, which also shows curl what the program sends at its start.
  if (!programRun(program, 0)) return fail("the program's warm-up start failed");
  const Bare peer{bare, page, display,
                  benchcmp::curlOfStartExchanges(service, certs.caFile, copy.work + "/curl-ca.pem")};
  if (peer.curl.empty()) return fail("the program did not send both start exchanges");
  if (!bareRun(peer, 0)) return fail("the peer's warm-up start failed");
  auto pairOfRuns = [&](int pair, double runSeconds, std::optional<Run>& ours, std::optional<Run>& theirs) {
    inAlternatingOrder(
        pair, [&] { ours = programRun(program, runSeconds); }, [&] { theirs = bareRun(peer, runSeconds); });
    return ours && theirs && theirs->startSeconds > 0;
  };
  Starts starts;
  for (int pair = 0; pair < kStartPairs; ++pair) {
    std::optional<Run> ours, theirs;
    if (!pairOfRuns(pair, 0, ours, theirs)) return fail("a start failed");
    starts.add(*ours, *theirs);
  }

  std::printf("idle, %.0f s a run              cpu %%  all MiB   by process: cpu seconds / PSS\n", seconds);
  std::vector<double> cpu, memory, browserCpu, webCpu;
  bool failed = false;
  for (int pair = 0; pair < pairs && !failed; ++pair) {
    std::optional<Run> ours, theirs;
    if (!pairOfRuns(pair, seconds, ours, theirs) || theirs->cpuPercent <= 0 || theirs->memoryMiB <= 0) {
      failed = true;
      break;
    }
    starts.add(*ours, *theirs);
    show("program", *ours);
    show("bare WebKitGTK", *theirs);
    cpu.push_back(ours->cpuPercent / theirs->cpuPercent);
    memory.push_back(ours->memoryMiB / theirs->memoryMiB);
    auto ourRoles = byRole(*ours), theirRoles = byRole(*theirs);
    auto ratio = [&](const char* name) {
      const double peer = theirRoles[name].first;
      return peer > 0 ? ourRoles[name].first / peer : 0;
    };
    browserCpu.push_back(ratio("browser process"));
    webCpu.push_back(ratio("web process"));
  }
  std::error_code ignored;
  if (!failed && !program.keepHomes) fs::remove_all(copy.work, ignored);
  if (failed) return fail("a run failed");
  starts.show();
  summary("start to first finished load, whole program", starts.ratios, "<= 1.2",
          "curl's start exchanges, then a bare window");
  summary("idle CPU in a test, whole program", cpu);
  summary("idle memory in a test, whole program", memory);
  summary("idle CPU in a test, browser process", browserCpu);
  summary("idle CPU in a test, web process", webCpu);
  return 0;
}
