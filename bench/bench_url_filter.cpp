// The URL filter's allow decision with white and black lists of 10, 1,000 and 10,000
// configured names each, beside a plain linear scan of the same stored patterns written
// here (white list by host, then black list over the address). The addresses mix a
// white-listed host, a black-listed page, a white-listed page and an unlisted host; the
// black list is what a deployment carries: blocked domains (stored as name and "*.name"),
// a few page prefixes and a few words anywhere. Alternating rounds after a warm-up; prints
// the decisions per second of each and the min / median / max of scan time / filter time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "browser/HVDomainManager.h"
#include "hv/strings.h"

namespace {

constexpr int kRounds = 7;

std::vector<std::string> whiteNames(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back("host" + std::to_string(i) + ".example.org");
  return out;
}

std::vector<std::string> blackNames(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    if (i % 100 == 1)
      out.push_back("https://host" + std::to_string(i) + ".example.org/private/*");
    else if (i % 1000 == 2)
      out.push_back("*cheat" + std::to_string(i) + "*");
    else
      out.push_back("ads" + std::to_string(i) + ".tracker" + std::to_string(i % 37) + ".net");
  }
  return out;
}

const std::vector<std::string> kAddresses = {
    "https://host7.example.org/delivery/start?item=42",   // allowed
    "https://host1.example.org/private/answers",          // black-listed page
    "https://www.host5.example.org/",                     // allowed, host with a sub-domain
    "https://exam.provider.test/delivery/start?item=42",  // not on the white list
    "https://ads3.tracker3.net",                          // not on the white list
};

// The stored patterns compared one by one, as a filter without an index would.
struct PlainScan {
  std::vector<std::string> white;
  std::vector<std::string> black;
  bool allow(const std::string& text) const {
    std::optional<hv::Url> url = hv::Url::parse(text);
    const std::string host = url && url->host() ? hv::lowered(*url->host()) : std::string();
    if (!hvHostMatchesDomainList(host, white)) return false;
    std::string subject = hv::lowered(text);
    if (!subject.empty() && subject.back() == '/') subject.pop_back();
    return !hvSubjectMatchesBlackList(subject, black);
  }
};

double seconds(const std::chrono::steady_clock::time_point& from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

template <typename Decide>
double round(int decisions, const Decide& decide) {
  size_t allowed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < decisions; ++i) allowed += decide(kAddresses[static_cast<size_t>(i) % kAddresses.size()]);
  const double s = seconds(start);
  if (allowed != static_cast<size_t>(decisions / 5 * 2)) std::fprintf(stderr, "unexpected decisions: %zu\n", allowed);
  return s;
}

}  // namespace

int main() {
  std::printf("cores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-8s %16s %16s %8s %8s %8s\n", "names", "filter ns/dec", "scan ns/dec", "min", "median", "max");
  std::vector<double> last;
  for (size_t count : {10, 1000, 10000}) {
    HVDomainManager filter;
    filter.setDomainsToWhitelist(whiteNames(count));
    filter.setDomainsToBlacklist(blackNames(count));
    const PlainScan scan{filter.whitelistDomains(), filter.blacklistDomains()};
    const auto viaFilter = [&](const std::string& a) { return filter.allowURL(a); };
    const auto viaScan = [&](const std::string& a) { return scan.allow(a); };
    // Enough decisions that a scan round lasts about 20 ms at any size.
    const int decisions = static_cast<int>(std::max<size_t>(500, 5000000 / (count * 8))) / 5 * 5;
    (void)round(decisions, viaFilter);
    (void)round(decisions, viaScan);
    std::vector<double> ratios, filterTimes, scanTimes;
    for (int r = 0; r < kRounds; ++r) {
      double f = 0, s = 0;
      if (r % 2 == 0) {
        f = round(decisions, viaFilter);
        s = round(decisions, viaScan);
      } else {
        s = round(decisions, viaScan);
        f = round(decisions, viaFilter);
      }
      filterTimes.push_back(f / decisions * 1e9);
      scanTimes.push_back(s / decisions * 1e9);
      ratios.push_back(s / f);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(filterTimes.begin(), filterTimes.end());
    std::sort(scanTimes.begin(), scanTimes.end());
    std::printf("%-8zu %16.0f %16.0f %8.1f %8.1f %8.1f\n", count, filterTimes[kRounds / 2], scanTimes[kRounds / 2],
                ratios.front(), ratios[kRounds / 2], ratios.back());
    last = ratios;
  }
  std::printf("(ratio: scan time / filter time, %d alternating rounds; goal >= 10 at 10,000 names)\n", kRounds);
  std::printf("SUMMARY|URL filter decision, 10,000 names, speed-up|%.1f|%.1f|%.1f|>= 10|linear scan\n", last.front(),
              last[kRounds / 2], last.back());
  return 0;
}
