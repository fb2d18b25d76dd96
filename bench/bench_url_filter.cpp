// The URL filter's allow decision for white lists of 10, 1,000 and 10,000 configured names,
// beside a plain linear scan of the same stored patterns written here. The address asked
// for matches no entry, so both walk their whole list (the filter's worst case), and the
// black list holds one entry. Reports decisions per second; the complexity fit shows how
// the cost grows with the list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "browser/HVDomainManager.h"

namespace {

std::vector<std::string> names(int64_t count) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out.push_back("host" + std::to_string(i) + ".example.org");
  return out;
}

const char* kAddress = "https://exam.provider.test/delivery/start?item=42";

void FilterAllowDecision(benchmark::State& state) {
  HVDomainManager filter;
  filter.setDomainsToWhitelist(names(state.range(0)));
  filter.setDomainsToBlacklist({"*.blocked.test"});
  const hv::URLRequest request(kAddress);
  for (auto _ : state) benchmark::DoNotOptimize(filter.allowFollowingLinkWithRequest(request));
  state.SetItemsProcessed(state.iterations());
  state.SetComplexityN(state.range(0));
}

// The same stored patterns (name and "*.name") and host, compared one by one.
void PlainLinearScan(benchmark::State& state) {
  std::vector<std::string> patterns;
  for (const std::string& n : names(state.range(0))) {
    patterns.push_back(n);
    patterns.push_back("*." + n);
  }
  const std::string host = "exam.provider.test";
  for (auto _ : state) {
    bool found = false;
    for (const std::string& p : patterns) {
      if (p.size() > 2 && p[0] == '*' && p[1] == '.') {
        const size_t tail = p.size() - 1;
        if (host.size() >= tail && host.compare(host.size() - tail, tail, p, 1, tail) == 0) found = true;
      } else if (p == host) {
        found = true;
      }
      if (found) break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetComplexityN(state.range(0));
}

BENCHMARK(FilterAllowDecision)->Arg(10)->Arg(1000)->Arg(10000)->Complexity();
BENCHMARK(PlainLinearScan)->Arg(10)->Arg(1000)->Arg(10000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
