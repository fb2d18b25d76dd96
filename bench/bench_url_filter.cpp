// The URL filter (HVDomainManager), three ways:
//  - its allow decision with white and black lists of 10, 1,000 and 10,000 configured names
//    each, beside a plain linear scan of the same stored patterns written here (white list by
//    host, then black list over the address);
//  - its own decision cost as a list grows, for each kind of entry (white-listed names,
//    black-listed names, "head*", "*tail", "*word*", and a deployment's mix): 10,000 entries
//    against 10, each side deciding 4,096 distinct addresses of the same shapes, half of them
//    caught by its list, in a shuffled order, so that the index is read the way varied
//    traffic reads it rather than from a warm corner;
//  - its building time for 100,000 entries against ten lists of 10,000 of the same kind:
//    1.0 when building is linear. Beside the processor time, the instructions of the same
//    builds counted under callgrind (this program run again under it, one side a run): the
//    count does not depend on the load or the caches, so it shows whether the work itself
//    grows faster than the list, where the time also shows a large list outgrowing the cache.
//    The allocator keeps what is freed during these rows (keepFreedMemory), and the page
//    faults a round are printed beside the time.
// Alternating rounds after a warm-up; prints each side's cost and the min / median / max of
// the ratios.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "alternating.h"
#include "browser/HVDomainManager.h"
#include "hv/strings.h"

namespace {

constexpr int kRounds = 7;
constexpr size_t kAddresses = 4096;

double seconds(const std::chrono::steady_clock::time_point& from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

std::vector<double> sorted(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values;
}

void summary(const std::string& figure, const std::vector<double>& ratios, const char* goal, const std::string& peer) {
  std::printf("SUMMARY|%s|%.2f|%.2f|%.2f|%s|%s\n", figure.c_str(), ratios.front(), ratios[kRounds / 2], ratios.back(),
              goal, peer.c_str());
}

// ---- the lists and addresses

// Words that lists are made of come from a-m, the rest of an address from n-z (and the fixed
// parts hold no run of a-m letters long enough to be a word): an address is caught exactly
// when it was made to be.
class Words {
 public:
  explicit Words(unsigned seed) : random_(seed) {}
  std::string listed() { return word('a'); }
  std::string unlisted() { return word('n'); }
  size_t below(size_t n) { return random_() % n; }
  std::mt19937& random() { return random_; }

 private:
  std::string word(char first) {
    std::string out(6 + random_() % 5, first);
    for (char& c : out) c = static_cast<char>(first + random_() % 13);
    return out;
  }
  std::mt19937 random_;
};

struct Filter {
  std::vector<std::string> white;
  std::vector<std::string> black;
  std::vector<std::string> addresses;  // shuffled
  size_t allowed = 0;                  // how many of the addresses it must allow
};

// A kind of entry: its first `count` entries, and the addresses that go with them.
struct Kind {
  const char* name;
  std::function<Filter(size_t count)> make;
};

void finish(Filter& filter, Words& words) {
  std::shuffle(filter.addresses.begin(), filter.addresses.end(), words.random());
}

// Listed hosts and their sub-domains are allowed, others refused.
Filter whiteNames(size_t count) {
  Words words(11);
  Filter f;
  for (size_t i = 0; i < count; ++i) f.white.push_back(words.listed() + ".org");
  f.black = {"https://blocked.test/*", "*/setup.exe", "*qqqqqq*"};
  const char* subDomains[] = {"", "www.", "cdn.", "a.b."};
  for (size_t i = 0; i < kAddresses; ++i) {
    const std::string host = i % 2 ? words.unlisted() + ".org" : f.white[words.below(count)];
    f.addresses.push_back("https://" + std::string(subDomains[i % 4]) + host + "/" + words.unlisted() +
                          "?item=" + std::to_string(i));
  }
  f.allowed = kAddresses / 2;
  finish(f, words);
  return f;
}

// A black-listed name blocks the bare page of its sub-domains.
Filter blackNames(size_t count) {
  Words words(12);
  Filter f;
  f.white = {"*"};
  for (size_t i = 0; i < count; ++i) f.black.push_back(words.listed() + ".net");
  for (size_t i = 0; i < kAddresses; ++i) {
    const std::string& listed = f.black[words.below(count)];
    if (i % 2 == 0)
      f.addresses.push_back("https://www." + listed + "/");
    else if (i % 4 == 1)
      f.addresses.push_back("https://www." + listed + "/" + words.unlisted());
    else
      f.addresses.push_back("https://www." + words.unlisted() + ".net/");
  }
  f.allowed = kAddresses / 2;
  finish(f, words);
  return f;
}

// "head*": pages under a folder of a site.
Filter heads(size_t count) {
  Words words(13);
  Filter f;
  f.white = {"*"};
  std::vector<std::string> sites;
  for (size_t i = 0; i < count; ++i) {
    sites.push_back("https://" + words.listed() + ".org/");
    f.black.push_back(sites.back() + words.listed() + "/*");
  }
  for (size_t i = 0; i < kAddresses; ++i) {
    const size_t n = words.below(count);
    if (i % 2 == 0) {
      const std::string& entry = f.black[n];
      f.addresses.push_back(entry.substr(0, entry.size() - 1) + words.unlisted());
    } else {
      // Half of these share the site of an entry, so the walk goes deep before it fails.
      f.addresses.push_back((i % 4 == 1 ? sites[n] : "https://" + words.unlisted() + ".org/") + words.unlisted() + "/" +
                            words.unlisted());
    }
  }
  f.allowed = kAddresses / 2;
  finish(f, words);
  return f;
}

// "*tail": files of a name wherever they are.
Filter tails(size_t count) {
  Words words(14);
  Filter f;
  f.white = {"*"};
  for (size_t i = 0; i < count; ++i) f.black.push_back("*/" + words.listed() + ".zip");
  for (size_t i = 0; i < kAddresses; ++i) {
    const std::string base = "https://" + words.unlisted() + ".org/" + words.unlisted();
    f.addresses.push_back(i % 2 == 0 ? base + f.black[words.below(count)].substr(1)
                                     : base + "/" + words.unlisted() + ".zip");
  }
  f.allowed = kAddresses / 2;
  finish(f, words);
  return f;
}

// "*word*": a word anywhere in the address.
Filter middles(size_t count) {
  Words words(15);
  Filter f;
  f.white = {"*"};
  for (size_t i = 0; i < count; ++i) f.black.push_back("*" + words.listed() + "*");
  for (size_t i = 0; i < kAddresses; ++i) {
    std::string address = "https://" + words.unlisted() + ".org/" + words.unlisted() + "/";
    if (i % 2 == 0) {
      const std::string& entry = f.black[words.below(count)];
      address += entry.substr(1, entry.size() - 2) + "-";
    }
    f.addresses.push_back(address + words.unlisted() + "?page=" + std::to_string(i));
  }
  f.allowed = kAddresses / 2;
  finish(f, words);
  return f;
}

// What a deployment carries: allowed hosts, and a black list of blocked domains with a few
// folder prefixes and a few words anywhere. A quarter of the addresses are each: an allowed
// page, a black-listed folder, an allowed sub-domain, a host that is not on the white list.
Filter deployment(size_t count) {
  Words words(16);
  Filter f;
  std::vector<size_t> folders;
  for (size_t i = 0; i < count; ++i) {
    f.white.push_back(words.listed() + ".org");
    if (i % 100 == 1) {
      f.black.push_back("https://" + f.white[i] + "/private/*");
      folders.push_back(i);
    } else if (i % 1000 == 2) {
      f.black.push_back("*" + words.listed() + "*");
    } else {
      f.black.push_back(words.listed() + "." + words.listed() + ".net");
    }
  }
  for (size_t i = 0; i < kAddresses; ++i) {
    const std::string& host = f.white[words.below(count)];
    switch (i % 4) {
      case 0: f.addresses.push_back("https://" + host + "/delivery/start?item=" + std::to_string(i)); break;
      case 1:
        f.addresses.push_back("https://" + f.white[folders[words.below(folders.size())]] + "/private/" +
                              words.unlisted());
        break;
      case 2: f.addresses.push_back("https://www." + host + "/"); break;
      default: f.addresses.push_back("https://exam." + words.unlisted() + ".test/start"); break;
    }
  }
  f.allowed = kAddresses / 2;
  finish(f, words);
  return f;
}

HVDomainManager build(const Filter& f) {
  HVDomainManager filter;
  filter.setDomainsToWhitelist(f.white);
  filter.setDomainsToBlacklist(f.black);
  return filter;
}

// ---- decisions

// The addresses decided in turn, `decisions` of them; how long it took, and how many passed.
struct Round {
  double seconds;
  size_t allowed;
};

template <typename Decide>
Round round(const std::vector<std::string>& addresses, size_t decisions, const Decide& decide) {
  size_t allowed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < decisions; ++i) allowed += decide(addresses[i % addresses.size()]);
  return {seconds(start), allowed};
}

// Two deciders in alternating rounds over their own addresses: each one's median ns a
// decision, and the sorted ratios of a's time to b's. Each must allow what it was made to.
struct Comparison {
  double aNs = 0;
  double bNs = 0;
  std::vector<double> ratios;
};

template <typename A, typename B>
Comparison compare(size_t decisions, const Filter& fa, const A& a, const Filter& fb, const B& b) {
  const auto check = [&](const Round& r, const Filter& f) {
    const size_t expected = f.allowed * (decisions / f.addresses.size());
    if (decisions % f.addresses.size() == 0 && r.allowed != expected) {
      std::fprintf(stderr, "url_filter: %zu of %zu decisions allowed, %zu expected\n", r.allowed, decisions, expected);
      std::exit(1);
    }
  };
  check(round(fa.addresses, decisions, a), fa);  // warm-up
  check(round(fb.addresses, decisions, b), fb);
  std::vector<double> aNs, bNs;
  Comparison out;
  for (int r = 0; r < kRounds; ++r) {
    Round x{}, y{};
    inAlternatingOrder(
        r, [&] { x = round(fa.addresses, decisions, a); }, [&] { y = round(fb.addresses, decisions, b); });
    check(x, fa);
    check(y, fb);
    aNs.push_back(x.seconds / static_cast<double>(decisions) * 1e9);
    bNs.push_back(y.seconds / static_cast<double>(decisions) * 1e9);
    out.ratios.push_back(x.seconds / y.seconds);
  }
  out.ratios = sorted(out.ratios);
  out.aNs = sorted(aNs)[kRounds / 2];
  out.bNs = sorted(bNs)[kRounds / 2];
  return out;
}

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

std::vector<double> speedUpOverScan() {
  std::printf("%-8s %16s %16s %8s %8s %8s\n", "names", "filter ns/dec", "scan ns/dec", "min", "median", "max");
  std::vector<double> ratios;
  for (size_t count : {10, 1000, 10000}) {
    const Filter f = deployment(count);
    const HVDomainManager filter = build(f);
    const PlainScan scan{filter.whitelistDomains(), filter.blacklistDomains()};
    // Whole passes over the addresses, enough that a scan round lasts about 20 ms at any size.
    const size_t passes = std::max<size_t>(1, 5000000 / (count * 8) / kAddresses);
    const Comparison c = compare(
        passes * kAddresses, f, [&](const std::string& a) { return scan.allow(a); }, f,
        [&](const std::string& a) { return filter.allowURL(a); });
    std::printf("%-8zu %16.0f %16.0f %8.1f %8.1f %8.1f\n", count, c.bNs, c.aNs, c.ratios.front(), c.ratios[kRounds / 2],
                c.ratios.back());
    ratios = c.ratios;
  }
  std::printf("(ratio: scan time / filter time, %d alternating rounds; goal >= 10 at 10,000 names)\n\n", kRounds);
  return ratios;
}

std::vector<double> decisionCost(const Kind& kind) {
  const Filter small = kind.make(10);
  const Filter large = kind.make(10000);
  const HVDomainManager smallFilter = build(small);
  const HVDomainManager largeFilter = build(large);
  const Comparison c = compare(
      40 * kAddresses, large, [&](const std::string& a) { return largeFilter.allowURL(a); }, small,
      [&](const std::string& a) { return smallFilter.allowURL(a); });
  std::printf("%-22s 10: %6.0f ns/dec   10,000: %6.0f ns/dec   ratio %.2f %.2f %.2f\n", kind.name, c.bNs, c.aNs,
              c.ratios.front(), c.ratios[kRounds / 2], c.ratios.back());
  return c.ratios;
}

// ---- building

// The processor time of this thread: on a busy machine a longer run is interrupted more
// often, and wall time would count that against the larger list.
double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long pageFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// Left to itself, the allocator hands the memory of a large list back to the system when it
// is freed and takes it anew (a page fault a page) the next round, while ten small lists
// reuse theirs: the large side would pay the system's page faults each round and the small
// one none. Kept, neither side pays them after the first round.
void keepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, -1);
}

// The filters of one side of the building rows: ten lists of 10,000 entries or one of 100,000.
std::vector<Filter> buildingSide(const Kind& kind, bool large) {
  std::vector<Filter> side;
  if (large)
    side.push_back(kind.make(100000));
  else
    for (unsigned i = 0; i < 10; ++i) side.push_back(kind.make(10000));
  return side;
}

// Run under callgrind by instructionsOf: builds one side with the count on.
int countBuilding(const Kind& kind, bool large) {
  const std::vector<Filter> side = buildingSide(kind, large);
  std::vector<HVDomainManager> built;
  built.reserve(side.size());
  CALLGRIND_TOGGLE_COLLECT;
  for (const Filter& f : side) built.push_back(build(f));
  CALLGRIND_TOGGLE_COLLECT;
  return built.back().blacklistDomains().empty() ? 1 : 0;
}

// The instructions that building one side of kind `k` takes, from a run of this program
// under callgrind.
double instructionsOf(size_t k, bool large) {
  char out[] = "/tmp/hv-bench-url-filter-XXXXXX";
  const int fd = mkstemp(out);
  if (fd < 0) {
    std::perror("url_filter: mkstemp");
    std::exit(1);
  }
  close(fd);
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
    std::perror("url_filter: /proc/self/exe");
    std::exit(1);
  }
  const std::string command = std::string("valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file=") +
                              out + " " + self + " --count-building " + std::to_string(k) +
                              (large ? " large" : " small") + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream file(out);
  double total = 0;
  for (std::string line; std::getline(file, line);)
    if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0)
      total = std::atof(line.c_str() + line.find(':') + 1);
  unlink(out);
  if (status != 0 || total <= 0) {
    std::fprintf(stderr, "url_filter: counting instructions under callgrind failed (%s)\n", command.c_str());
    std::exit(1);
  }
  return total;
}

// Ratios of the time of building one list of 100,000 entries to that of building ten lists
// of 10,000 (each its own filter): 1.0 when the time per entry does not grow with the list.
// The ten filters stay alive until the time is taken, as the one does: both sides hold the
// same amount of memory at once (and reuse it, keepFreedMemory).
std::vector<double> buildingCost(const Kind& kind) {
  const std::vector<Filter> small = buildingSide(kind, false);
  const Filter large = buildingSide(kind, true).front();
  long faults = 0;
  const auto timeOf = [&faults](const std::vector<const Filter*>& filters) {
    std::vector<HVDomainManager> built;
    built.reserve(filters.size());
    const long faultsBefore = pageFaults();
    const double start = cpuSeconds();
    for (const Filter* f : filters) built.push_back(build(*f));
    const double s = cpuSeconds() - start;
    faults = pageFaults() - faultsBefore;
    // Read, so that the building is not left out.
    if (built.back().blacklistDomains().empty()) std::exit(1);
    return s;
  };
  std::vector<const Filter*> smallSide;
  for (const Filter& f : small) smallSide.push_back(&f);
  const std::vector<const Filter*> largeSide{&large};
  (void)timeOf(smallSide);
  (void)timeOf(largeSide);
  std::vector<double> ratios, smallMs, largeMs, smallFaults, largeFaults;
  for (int r = 0; r < kRounds; ++r) {
    double a = 0, b = 0;
    inAlternatingOrder(
        r,
        [&] {
          a = timeOf(largeSide);
          largeFaults.push_back(static_cast<double>(faults));
        },
        [&] {
          b = timeOf(smallSide);
          smallFaults.push_back(static_cast<double>(faults));
        });
    largeMs.push_back(a * 1e3);
    smallMs.push_back(b * 1e3 / 10);
    ratios.push_back(a / b);
  }
  std::printf("%-22s 10,000: %8.1f ms   100,000: %8.1f ms   ratio %.2f %.2f %.2f   page faults %.0f / %.0f", kind.name,
              sorted(smallMs)[kRounds / 2], sorted(largeMs)[kRounds / 2], sorted(ratios).front(),
              sorted(ratios)[kRounds / 2], sorted(ratios).back(), sorted(largeFaults)[kRounds / 2],
              sorted(smallFaults)[kRounds / 2]);
  return sorted(ratios);
}

}  // namespace

const Kind kinds[] = {
    {"white-listed names", whiteNames}, {"black-listed names", blackNames}, {"\"head*\" entries", heads},
    {"\"*tail\" entries", tails},       {"\"*word*\" entries", middles},    {"deployment mix", deployment},
};

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--count-building")
    return countBuilding(kinds[std::strtoul(argv[2], nullptr, 10) % std::size(kinds)], std::string(argv[3]) == "large");
  std::printf("cores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  const std::vector<double> speedUp = speedUpOverScan();

  std::vector<std::vector<double>> decisions;
  for (const Kind& kind : kinds) decisions.push_back(decisionCost(kind));
  std::printf(
      "(ratio: cost with 10,000 entries / cost with 10, %zu addresses each, %d alternating rounds; goal <= 2)\n\n",
      kAddresses, kRounds);

  keepFreedMemory();
  std::vector<std::vector<double>> building;
  std::vector<double> instructionRatios;
  for (size_t k = 0; k < std::size(kinds); ++k) {
    building.push_back(buildingCost(kinds[k]));
    instructionRatios.push_back(instructionsOf(k, true) / instructionsOf(k, false));
    std::printf("   instructions %.2f\n", instructionRatios.back());
  }
  std::printf(
      "(ratio: processor time building 100,000 / building 10,000 ten times, %d alternating rounds; "
      "goal <= 1.5;\n page faults: median a round, 100,000 / ten 10,000;\n"
      " instructions: the same ratio of instructions counted under callgrind, 1.0 when the work is linear)\n",
      kRounds);

  summary("URL filter decision, 10,000 names, speed-up", speedUp, ">= 10", "linear scan");
  for (size_t k = 0; k < std::size(kinds); ++k)
    summary(std::string("URL filter decision, 10,000 ") + kinds[k].name, decisions[k], "<= 2",
            std::string("10 ") + kinds[k].name);
  for (size_t k = 0; k < std::size(kinds); ++k) {
    summary(std::string("URL filter build, 100,000 ") + kinds[k].name, building[k], "<= 1.5",
            std::string("10 x 10,000"));
    summary(std::string("URL filter build instructions, 100,000 ") + kinds[k].name,
            std::vector<double>(kRounds, instructionRatios[k]), "<= 1.5", std::string("10 x 10,000"));
  }
  return 0;
}
