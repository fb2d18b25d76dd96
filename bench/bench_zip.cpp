// Zipping and unzipping a tree of about 57 MB in 1,981 files with the program's zip front,
// against `zip -6 -r -q` and `unzip -q` of the same tree. The files are text of mixed
// sizes (a few large, most small), made from a fixed seed so every run zips the same
// bytes. Alternating rounds after a warm-up; prints the min / median / max of program
// time / tool time for each.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/SSZipArchive.h"
#include "hv/files.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;
constexpr int kFiles = 1981;

// Words drawn with a skewed distribution compress about as well as logs and pages do.
void makeTree(const fs::path& root) {
  std::mt19937 random(32);
  const std::vector<std::string> words = {"the",        "request", "answer", "session", "window",
                                          "2026-12-13", "INFO",    "ERROR",  "process", "<div class=\"item\">",
                                          "</div>",     "value",   "=",      "{",       "}",
                                          "true",       "false",   "0x7f3a", "page",    "load",
                                          "finished"};
  std::geometric_distribution<size_t> pick(0.18);
  std::uniform_int_distribution<int> digit(0, 9);
  for (int i = 0; i < kFiles; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i % 37)) / ("e" + std::to_string(i % 5));
    fs::create_directories(folder);
    // 1 % of the files hold about a third of the bytes.
    const size_t size = i % 100 == 0 ? 950 * 1024 : 1024 + static_cast<size_t>(random() % (36 * 1024));
    std::string text;
    text.reserve(size + 64);
    while (text.size() < size) {
      text += words[std::min(pick(random), words.size() - 1)];
      text += digit(random) == 0 ? '\n' : ' ';
      if (digit(random) < 3) text += std::to_string(random() % 100000);
    }
    hv::files::WriteOptions options;
    (void)hv::files::writeFile((folder / ("f" + std::to_string(i) + ".txt")).string(), text, options);
  }
}

double seconds(const std::chrono::steady_clock::time_point& from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

double runTool(const std::vector<std::string>& argv, const fs::path& cwd) {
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
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "%s failed\n", argv[0].c_str());
  return seconds(start);
}

struct Sides {
  double (*ours)(const fs::path&);
  double (*tool)(const fs::path&);
};

double oursZip(const fs::path& work) {
  fs::remove(work / "ours.zip");
  const auto start = std::chrono::steady_clock::now();
  if (!SSZipArchive::createZipFileAtPathWithContentsOfDirectory((work / "ours.zip").string(), (work / "tree").string()))
    std::fprintf(stderr, "zip failed\n");
  return seconds(start);
}

double toolZip(const fs::path& work) {
  fs::remove(work / "tool.zip");
  return runTool({"zip", "-6", "-r", "-q", "../tool.zip", "."}, work / "tree");
}

double oursUnzip(const fs::path& work) {
  fs::remove_all(work / "out-ours");
  const auto start = std::chrono::steady_clock::now();
  if (!SSZipArchive::unzipFileAtPath((work / "tool.zip").string(), (work / "out-ours").string()))
    std::fprintf(stderr, "unzip failed\n");
  return seconds(start);
}

double toolUnzip(const fs::path& work) {
  fs::remove_all(work / "out-tool");
  fs::create_directories(work / "out-tool");
  return runTool({"unzip", "-q", "-o", "../tool.zip"}, work / "out-tool");
}

std::vector<double> measure(const fs::path& work, const Sides& sides) {
  (void)sides.ours(work);
  (void)sides.tool(work);
  std::vector<double> ratios;
  for (int r = 0; r < kRounds; ++r) {
    double ours = 0, tool = 0;
    if (r % 2 == 0) {
      ours = sides.ours(work);
      tool = sides.tool(work);
    } else {
      tool = sides.tool(work);
      ours = sides.ours(work);
    }
    ratios.push_back(ours / tool);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios;
}

}  // namespace

int main() {
  char folder[] = "/tmp/hv-bench-zip-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const fs::path work(folder);
  makeTree(work / "tree");
  uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(work / "tree"))
    if (e.is_regular_file()) bytes += e.file_size();
  std::printf("tree: %d files, %.1f MB; cores: %ld\n", kFiles, static_cast<double>(bytes) / 1e6,
              sysconf(_SC_NPROCESSORS_ONLN));
  // The unzip side reads the tool's archive, so both unpack the same bytes.
  (void)toolZip(work);
  const std::vector<double> zip = measure(work, {oursZip, toolZip});
  const std::vector<double> unzip = measure(work, {oursUnzip, toolUnzip});
  std::printf("archive sizes: ours %ju, zip -6 %ju bytes\n", static_cast<uintmax_t>(fs::file_size(work / "ours.zip")),
              static_cast<uintmax_t>(fs::file_size(work / "tool.zip")));
  std::printf("%-24s %8s %8s %8s   (%d alternating rounds)\n", "time / tool", "min", "median", "max", kRounds);
  std::printf("%-24s %8.2f %8.2f %8.2f\n", "zip / zip -6", zip.front(), zip[kRounds / 2], zip.back());
  std::printf("%-24s %8.2f %8.2f %8.2f\n", "unzip / unzip", unzip.front(), unzip[kRounds / 2], unzip.back());
  std::printf("SUMMARY|zip of the tree, time|%.2f|%.2f|%.2f|<= 0.7|zip -6\n", zip.front(), zip[kRounds / 2],
              zip.back());
  std::printf("SUMMARY|unzip of the archive, time|%.2f|%.2f|%.2f|<= 0.7|unzip\n", unzip.front(), unzip[kRounds / 2],
              unzip.back());
  fs::remove_all(work);
  return 0;
}
