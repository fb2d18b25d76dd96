// The program timed against curl doing the same exchanges: the CAs both trust, the
// alternating rounds and the min / median / max table with its SUMMARY line.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "alternating.h"
#include "fixtures/fake_service/fake_provider_service.h"

extern char** environ;

namespace benchcmp {

// Wall-clock seconds of one child process; negative when it failed.
inline double timeProcess(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

inline std::string systemCaBundle() {
  for (const char* path : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"})
    if (std::filesystem::exists(path)) return path;
  return {};
}

// Writes what the program trusts, the system bundle and the service's CA, for curl's --cacert.
inline void writeCurlCaFile(const std::string& path, const std::string& serviceCaFile) {
  std::ofstream out(path);
  std::ifstream system(systemCaBundle());
  out << system.rdbuf() << "\n";
  std::ifstream ca(serviceCaFile);
  out << ca.rdbuf();
}

// curl sending what the program sent `service` at its start (the network check and the
// signed configuration request), trusting what the program trusts (its CAs written to
// `caCopy`); empty when the program did not send both.
inline std::vector<std::string> curlOfStartExchanges(const hvtest::FakeProviderService& service,
                                                     const std::string& serviceCaFile, const std::string& caCopy) {
  std::optional<hvtest::ServiceRequest> check, configuration;
  for (const hvtest::ServiceRequest& r : service.requests()) {
    if (!check && r.path == hvtest::FakeProviderService::kNetworkCheckPath) check = r;
    if (!configuration && r.path == hvtest::FakeProviderService::kConfigurationPath) configuration = r;
  }
  if (!check || !configuration) return {};
  writeCurlCaFile(caCopy, serviceCaFile);
  const std::string base = service.baseUrl();
  const std::string checkUrl = base + check->path + (check->query.empty() ? "" : "?" + check->query);
  const std::string configUrl = base + configuration->path + "?" + configuration->query;
  return {"curl",   "-sf",    "--cacert", caCopy,     "-o",   "/dev/null", check->method == "HEAD" ? "-I" : "-G",
          checkUrl, "--next", "-sf",      "--cacert", caCopy, "-o",        "/dev/null",
          configUrl};
}

struct Rounds {
  std::vector<double> ours, curl, ratios;
  // The pair of the round that failed (a negative time), when one did.
  double failedOurs = 0, failedCurl = 0;
  bool failed = false;
};

// Seconds of each side per round; the side that goes first alternates so neither always
// runs on a warmer machine. Stops at the first failed round.
template <class Ours, class Curl>
Rounds alternate(int rounds, Ours ours, Curl curl) {
  Rounds result;
  for (int round = 0; round < rounds; ++round) {
    double a = 0, b = 0;
    inAlternatingOrder(
        round, [&] { a = ours(); }, [&] { b = curl(); });
    if (a < 0 || b < 0) {
      result.failed = true;
      result.failedOurs = a;
      result.failedCurl = b;
      return result;
    }
    result.ours.push_back(a);
    result.curl.push_back(b);
    result.ratios.push_back(a / b);
  }
  return result;
}

inline void show(const char* name, std::vector<double> values, const char* unit, double scale) {
  std::sort(values.begin(), values.end());
  std::printf("%-34s %9.2f %9.2f %9.2f %s\n", name, values.front() * scale, values[values.size() / 2] * scale,
              values.back() * scale, unit);
}

struct Labels {
  const char* title;    // the table's first column head
  const char* measure;  // what one round times
  const char* ours;
  const char* curl;
  const char* summary;  // the SUMMARY line's name; none for a figure without a goal
};

inline void print(const Labels& labels, Rounds rounds) {
  std::printf("%-34s %9s %9s %9s   (%s, %zu rounds, %ld cores)\n", labels.title, "min", "median", "max", labels.measure,
              rounds.ratios.size(), sysconf(_SC_NPROCESSORS_ONLN));
  show(labels.ours, rounds.ours, "ms", 1000);
  show(labels.curl, rounds.curl, "ms", 1000);
  show("ratio program / curl", rounds.ratios, "", 1);
  if (!labels.summary) return;
  std::sort(rounds.ratios.begin(), rounds.ratios.end());
  std::printf("SUMMARY|%s|%.2f|%.2f|%.2f|<= 1.3\n", labels.summary, rounds.ratios.front(),
              rounds.ratios[rounds.ratios.size() / 2], rounds.ratios.back());
}

}  // namespace benchcmp
