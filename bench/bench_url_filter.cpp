// The URL filter's allow decision with white and black lists of 10, 1,000 and 10,000
// configured names each, beside a plain linear scan of the same stored patterns written
// here (white list by host, then black list over the address). The addresses mix a
// white-listed host, a black-listed page, a white-listed page and an unlisted host; the
// black list is what a deployment carries: blocked domains (stored as name and "*.name"),
// a few page prefixes and a few words anywhere. Then the filter against itself: its cost
// with 10,000 names of that mix, and with 10,000 "*word*" entries, each beside the same
// list of 10. Alternating rounds after a warm-up; prints the decisions' cost and the
// min / median / max of the ratios.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "alternating.h"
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

// Black-list words of 6 to 10 letters, none of which occurs in the addresses.
std::vector<std::string> wordEntries(size_t count) {
  std::mt19937 random(43);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string word(6 + random() % 5, 'a');
    for (char& c : word) c = static_cast<char>('a' + random() % 26);
    out.push_back("*" + word + "*");
  }
  return out;
}

double seconds(const std::chrono::steady_clock::time_point& from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

struct Round {
  double seconds;
  size_t allowed;
};

template <typename Decide>
Round round(int decisions, const Decide& decide) {
  size_t allowed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < decisions; ++i) allowed += decide(kAddresses[static_cast<size_t>(i) % kAddresses.size()]);
  return {seconds(start), allowed};
}

// Two ways to decide, in alternating rounds: each one's median ns a decision, and the
// sorted ratios of a's time to b's. Both must give the same decisions.
struct Comparison {
  double aNs = 0;
  double bNs = 0;
  std::vector<double> ratios;
};

template <typename A, typename B>
Comparison compare(int decisions, const A& a, const B& b) {
  const auto check = [](const Round& x, const Round& y) {
    if (x.allowed != y.allowed) {
      std::fprintf(stderr, "url_filter: the two sides decided differently (%zu and %zu allowed)\n", x.allowed,
                   y.allowed);
      std::exit(1);
    }
  };
  check(round(decisions, a), round(decisions, b));
  std::vector<double> aNs, bNs;
  Comparison out;
  for (int r = 0; r < kRounds; ++r) {
    Round x{}, y{};
    inAlternatingOrder(
        r, [&] { x = round(decisions, a); }, [&] { y = round(decisions, b); });
    check(x, y);
    aNs.push_back(x.seconds / decisions * 1e9);
    bNs.push_back(y.seconds / decisions * 1e9);
    out.ratios.push_back(x.seconds / y.seconds);
  }
  std::sort(out.ratios.begin(), out.ratios.end());
  std::sort(aNs.begin(), aNs.end());
  std::sort(bNs.begin(), bNs.end());
  out.aNs = aNs[kRounds / 2];
  out.bNs = bNs[kRounds / 2];
  return out;
}

void summary(const char* figure, const std::vector<double>& ratios, const char* goal, const char* peer) {
  std::printf("SUMMARY|%s|%.2f|%.2f|%.2f|%s|%s\n", figure, ratios.front(), ratios[kRounds / 2], ratios.back(), goal,
              peer);
}

HVDomainManager makeFilter(const std::vector<std::string>& white, const std::vector<std::string>& black) {
  HVDomainManager filter;
  filter.setDomainsToWhitelist(white);
  filter.setDomainsToBlacklist(black);
  return filter;
}

}  // namespace

int main() {
  std::printf("cores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-8s %16s %16s %8s %8s %8s\n", "names", "filter ns/dec", "scan ns/dec", "min", "median", "max");
  std::vector<double> speedUp;
  for (size_t count : {10, 1000, 10000}) {
    const HVDomainManager filter = makeFilter(whiteNames(count), blackNames(count));
    const PlainScan scan{filter.whitelistDomains(), filter.blacklistDomains()};
    const auto viaFilter = [&](const std::string& a) { return filter.allowURL(a); };
    const auto viaScan = [&](const std::string& a) { return scan.allow(a); };
    // Enough decisions that a scan round lasts about 20 ms at any size.
    const int decisions = static_cast<int>(std::max<size_t>(500, 5000000 / (count * 8))) / 5 * 5;
    const Comparison c = compare(decisions, viaScan, viaFilter);
    std::printf("%-8zu %16.0f %16.0f %8.1f %8.1f %8.1f\n", count, c.bNs, c.aNs, c.ratios.front(), c.ratios[kRounds / 2],
                c.ratios.back());
    speedUp = c.ratios;
  }
  std::printf("(ratio: scan time / filter time, %d alternating rounds; goal >= 10 at 10,000 names)\n\n", kRounds);

  // The filter's own cost as its lists grow: 10,000 entries against 10 of the same kind.
  constexpr int kDecisions = 200000;
  const auto flatness = [&](const char* label, const std::vector<std::string>& white10,
                            const std::vector<std::string>& black10, const std::vector<std::string>& white10000,
                            const std::vector<std::string>& black10000) {
    const HVDomainManager small = makeFilter(white10, black10);
    const HVDomainManager large = makeFilter(white10000, black10000);
    const Comparison c = compare(
        kDecisions, [&](const std::string& a) { return large.allowURL(a); },
        [&](const std::string& a) { return small.allowURL(a); });
    std::printf("%-34s 10: %6.0f ns/dec   10,000: %6.0f ns/dec   ratio %.2f %.2f %.2f\n", label, c.bNs, c.aNs,
                c.ratios.front(), c.ratios[kRounds / 2], c.ratios.back());
    return c.ratios;
  };
  const std::vector<double> mixed =
      flatness("mixed lists", whiteNames(10), blackNames(10), whiteNames(10000), blackNames(10000));
  const std::vector<double> words =
      flatness("\"*word*\" black list", whiteNames(10), wordEntries(10), whiteNames(10), wordEntries(10000));
  std::printf("(ratio: cost with 10,000 entries / cost with 10, %d alternating rounds; goal <= 2)\n", kRounds);

  summary("URL filter decision, 10,000 names, speed-up", speedUp, ">= 10", "linear scan");
  summary("URL filter decision, 10,000 names, cost", mixed, "<= 2", "10 names");
  summary("URL filter decision, 10,000 *word* entries, cost", words, "<= 2", "10 *word* entries");
  return 0;
}
