// Zipping and unzipping two trees of mixed files with the program's zip front, against
// `zip -6 -r -q` and `unzip -q` of the same tree. The files are of four kinds, as a
// test's folders hold them: random bytes (recordings, images: nothing to gain), base64
// text, zero-filled blocks and text from a small vocabulary; their sizes are log-normal
// (most small, a few large). A fixed seed makes every run zip the same bytes. Alternating
// rounds after a warm-up; prints the min / median / max of program / tool for wall time
// and for CPU time (user + system of the process and all its threads).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "alternating.h"
#include "core/SSZipArchive.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;

struct Tree {
  const char* name;
  int files;
  double medianBytes;  // of the log-normal sizes
  size_t largestBytes;
  int repeats;  // runs a measurement takes, so that one lasts long enough to time
};

constexpr Tree kTrees[] = {
    {"small", 300, 3000, 512 * 1024, 10},
    {"medium", 2000, 9000, 4 * 1024 * 1024, 1},
};

std::string randomBytes(std::mt19937& random, size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

std::string base64Text(std::mt19937& random, size_t size) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(size, '\n');
  for (size_t i = 0; i < size; ++i)
    if (i % 77 != 76) out[i] = kDigits[random() % 64];
  return out;
}

// Words drawn with a skewed distribution compress about as well as logs and pages do.
std::string vocabularyText(std::mt19937& random, size_t size) {
  static const std::vector<std::string> kWords = {"the",        "request", "answer", "session", "window",
                                                  "2026-12-13", "INFO",    "ERROR",  "process", "<div class=\"item\">",
                                                  "</div>",     "value",   "=",      "{",       "}",
                                                  "true",       "false",   "0x7f3a", "page",    "load",
                                                  "finished"};
  std::geometric_distribution<size_t> pick(0.18);
  std::string text;
  text.reserve(size + 64);
  while (text.size() < size) {
    text += kWords[std::min(pick(random), kWords.size() - 1)];
    text += random() % 10 == 0 ? '\n' : ' ';
    if (random() % 10 < 3) text += std::to_string(random() % 100000);
  }
  text.resize(size);
  return text;
}

void makeTree(const fs::path& root, const Tree& tree) {
  std::mt19937 random(43);
  std::lognormal_distribution<double> sizes(std::log(tree.medianBytes), 1.6);
  for (int i = 0; i < tree.files; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i % 23)) / ("e" + std::to_string(i % 4));
    fs::create_directories(folder);
    const size_t size = std::min(tree.largestBytes, static_cast<size_t>(sizes(random)));
    std::string bytes;
    switch (i % 4) {
      case 0: bytes = randomBytes(random, size); break;
      case 1: bytes = base64Text(random, size); break;
      case 2: bytes.assign(size, '\0'); break;
      default: bytes = vocabularyText(random, size); break;
    }
    std::ofstream file(folder / ("f" + std::to_string(i) + ".dat"), std::ios::binary);
    if (!file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !file.flush()) {
      std::fprintf(stderr, "zip: cannot write the tree\n");
      std::exit(1);
    }
  }
}

struct Cost {
  double wall = 0;
  double cpu = 0;  // user + system seconds
};

double cpuSeconds(const rusage& usage) {
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

double since(const std::chrono::steady_clock::time_point& from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

[[noreturn]] void failed(const char* what) {
  std::fprintf(stderr, "zip: %s failed\n", what);
  std::exit(1);
}

Cost runTool(const std::vector<std::string>& argv, const fs::path& cwd) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    failed(argv[0].c_str());
  return {since(start), cpuSeconds(usage)};
}

// The program's side runs in this process: its CPU is what the process (all threads, those
// that ended included) spent during the call.
template <typename Call>
Cost runOurs(const Call& call, const char* what) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  if (!call()) failed(what);
  const double wall = since(start);
  getrusage(RUSAGE_SELF, &after);
  return {wall, cpuSeconds(after) - cpuSeconds(before)};
}

Cost oursZip(const fs::path& work) {
  fs::remove(work / "ours.zip");
  return runOurs(
      [&] {
        return SSZipArchive::createZipFileAtPathWithContentsOfDirectory((work / "ours.zip").string(),
                                                                        (work / "tree").string());
      },
      "the program's zip");
}

Cost toolZip(const fs::path& work) {
  fs::remove(work / "tool.zip");
  return runTool({"zip", "-6", "-r", "-q", "../tool.zip", "."}, work / "tree");
}

Cost oursUnzip(const fs::path& work) {
  fs::remove_all(work / "out-ours");
  return runOurs(
      [&] { return SSZipArchive::unzipFileAtPath((work / "tool.zip").string(), (work / "out-ours").string()); },
      "the program's unzip");
}

Cost toolUnzip(const fs::path& work) {
  fs::remove_all(work / "out-tool");
  fs::create_directories(work / "out-tool");
  return runTool({"unzip", "-q", "-o", "../tool.zip"}, work / "out-tool");
}

struct Ratios {
  std::vector<double> wall;
  std::vector<double> cpu;
};

using Side = Cost (*)(const fs::path&);

// `repeats` runs of one side, their costs added.
Cost repeated(Side side, const fs::path& work, int repeats) {
  Cost total;
  for (int i = 0; i < repeats; ++i) {
    const Cost c = side(work);
    total.wall += c.wall;
    total.cpu += c.cpu;
  }
  return total;
}

Ratios measure(const fs::path& work, int repeats, Side ours, Side tool) {
  (void)ours(work);
  (void)tool(work);
  Ratios ratios;
  for (int r = 0; r < kRounds; ++r) {
    Cost o, t;
    inAlternatingOrder(
        r, [&] { o = repeated(ours, work, repeats); }, [&] { t = repeated(tool, work, repeats); });
    ratios.wall.push_back(o.wall / t.wall);
    ratios.cpu.push_back(o.cpu / t.cpu);
  }
  std::sort(ratios.wall.begin(), ratios.wall.end());
  std::sort(ratios.cpu.begin(), ratios.cpu.end());
  return ratios;
}

void row(const std::string& label, const std::vector<double>& r) {
  std::printf("%-30s %8.2f %8.2f %8.2f\n", label.c_str(), r.front(), r[kRounds / 2], r.back());
}

void summary(const std::string& figure, const std::vector<double>& r, const char* goal, const char* peer) {
  std::printf("SUMMARY|%s|%.2f|%.2f|%.2f|%s|%s\n", figure.c_str(), r.front(), r[kRounds / 2], r.back(), goal, peer);
}

}  // namespace

int main() {
  std::printf("cores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  for (const Tree& tree : kTrees) {
    char folder[] = "/tmp/hv-bench-zip-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const fs::path work(folder);
    makeTree(work / "tree", tree);
    uintmax_t bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(work / "tree"))
      if (e.is_regular_file()) bytes += e.file_size();
    // The unzip side reads the tool's archive, so both unpack the same bytes.
    (void)toolZip(work);
    const Ratios zip = measure(work, tree.repeats, oursZip, toolZip);
    const Ratios unzip = measure(work, tree.repeats, oursUnzip, toolUnzip);
    std::printf("\n%s tree: %d files, %.1f MB; archives: ours %ju, zip -6 %ju bytes\n", tree.name, tree.files,
                static_cast<double>(bytes) / 1e6, static_cast<uintmax_t>(fs::file_size(work / "ours.zip")),
                static_cast<uintmax_t>(fs::file_size(work / "tool.zip")));
    std::printf("%-30s %8s %8s %8s   (%d alternating rounds)\n", "program / tool", "min", "median", "max", kRounds);
    row("zip / zip -6, wall", zip.wall);
    row("zip / zip -6, CPU", zip.cpu);
    row("unzip / unzip, wall", unzip.wall);
    row("unzip / unzip, CPU", unzip.cpu);
    const std::string name = tree.name;
    summary("zip of the " + name + " mixed tree, time", zip.wall, "<= 0.7", "zip -6");
    summary("zip of the " + name + " mixed tree, CPU", zip.cpu, "<= 1.0", "zip -6");
    summary("unzip of the " + name + " mixed tree, time", unzip.wall, "<= 0.7", "unzip");
    summary("unzip of the " + name + " mixed tree, CPU", unzip.cpu, "<= 1.0", "unzip");
    fs::remove_all(work);
  }
  return 0;
}
