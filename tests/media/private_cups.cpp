/*
 * Runs a private cupsd for a test and drives it through libcups and lpadmin. The constructor
 * builds the folder tree, writes both configuration files so every writable path lies under the
 * temporary folder, starts cupsd in the foreground, points this process and its later children at
 * it, and polls until its port accepts connections. Printers are added and made default through
 * lpadmin aimed at the same address. A job to a PDF printer lands as a file under out/, which
 * waitForPrinted polls for, reads and deletes. The destructor stops cupsd and clears the server
 * setting.
 */
#include "media/private_cups.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hv/files.h"
#include "support/build_paths.h"
#include "support/loopback_ports.h"
#include "support/wait_bounds.h"

namespace mediatest {
namespace {

// Overwrites the file. A file that cannot be opened leaves the stream failed, and nothing reports
// it.
void writeText(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// Polls a condition that depends on another process (real time, bounded).
bool waitFor(const std::function<bool()>& done, double seconds) {
  // Polls every 20 ms until the deadline, so 20 seconds allows about 1000 tries.
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that turns true during the final sleep still
  // counts, and a zero timeout still tests once.
  return done();
}

}  // namespace

PrivateCups::PrivateCups() {
  namespace fs = std::filesystem;
  const fs::path& root = folder_.path();
  // The recursive walk on the next line reaches these subfolders but never root itself, so root
  // gets its own call after it.
  for (const char* sub : {"spool", "cache", "state", "log", "tmp", "out"}) fs::create_directories(root / sub);
  // cupsd drops to the lp user for filters: they must reach the spool.
  for (const auto& entry : fs::recursive_directory_iterator(root)) fs::permissions(entry.path(), fs::perms(0755));
  fs::permissions(root, fs::perms(0755));
  // Taken before any configuration is written, because both the Listen line and server() are built
  // from it.
  port_ = hvtest::closedLoopbackPort();
  // Listens on loopback only, with no browsing, web interface or authentication, so lpadmin and
  // libcups can reach it without credentials.
  writeText(root / "cupsd.conf", "Listen 127.0.0.1:" + std::to_string(port_) +
                                     "\nLogLevel warn\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                                     "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                     "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
  std::string r = root.string();
  writeText(root / "cups-files.conf", "ServerRoot " + r + "\nRequestRoot " + r + "/spool\nCacheDir " + r +
                                          "/cache\nStateDir " + r + "/state\nTempDir " + r + "/tmp\nErrorLog " + r +
                                          "/log/error_log\nAccessLog " + r + "/log/access_log\nPageLog " + r +
                                          "/log/page_log\nServerBin /usr/lib/cups\nDataDir /usr/share/cups\n"
                                          "FileDevice Yes\nSandboxing Relaxed\n");
  // -f keeps cupsd in the foreground so it stays the tracked child that the destructor ends.
  cupsd_ =
      hvtest::ChildProcess::start("/usr/sbin/cupsd", {"-f", "-c", r + "/cupsd.conf", "-s", r + "/cups-files.conf"});
  // The variable reaches libcups in processes started later. cupsSetServer switches this process's
  // own default at once.
  setenv("CUPS_SERVER", server().c_str(), 1);
  cupsSetServer(server().c_str());
  // Each attempt opens a blocking connection with a 200 ms timeout and closes it straight away.
  // started_ stays false if the child never started or the port stays closed for 20 seconds.
  started_ = cupsd_ && waitFor(
                           [this] {
                             http_t* http = httpConnect2("127.0.0.1", port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1,
                                                         200, nullptr);
                             if (http) httpClose(http);
                             return http != nullptr;
                           },
                           20);
  // EXPECT, not ASSERT, because a constructor cannot return early from the test. Callers check
  // started().
  EXPECT_TRUE(started_) << "private cupsd did not start";
}

PrivateCups::~PrivateCups() {
  cupsd_.reset();  // ended and reaped by its pid
  // Undoes both settings made at startup, so later tests are not pointed at a server that is gone.
  unsetenv("CUPS_SERVER");
  cupsSetServer(nullptr);
}

std::string PrivateCups::server() const { return "127.0.0.1:" + std::to_string(port_); }

bool PrivateCups::runAdmin(const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {"-h", server()};
  all.insert(all.end(), arguments.begin(), arguments.end());
  auto admin = hvtest::ChildProcess::start("/usr/sbin/lpadmin", all);
  // False when lpadmin fails to start, does not exit within the hang guard, or exits non-zero.
  auto status = admin ? admin->waitForExit(hvtest::kHangGuardSeconds) : std::nullopt;
  return status && *status == 0;
}

bool PrivateCups::addPdfPrinter(const std::string& name) {
  // -E enables the printer and lets it accept jobs. The PPD is read from the source tree.
  return runAdmin({"-p", name, "-E", "-v", "file://" + printedFile(name), "-P",
                   std::string(HV_SOURCE_DIR) + "/tests/fixtures/printing/pdf-file-printer.ppd"});
}

bool PrivateCups::setDefault(const std::string& name) { return runAdmin({"-d", name}); }

std::string PrivateCups::printedFile(const std::string& name) const {
  return (folder_.path() / "out" / (name + ".pdf")).string();
}

hv::Data PrivateCups::waitForPrinted(const std::string& name) {
  bool idle = waitFor(
      [&] {
        cups_job_t* jobs = nullptr;
        // All users' active jobs for this printer. The printer counts as idle only when none
        // remain and the output file exists, so a job that has been queued but not yet written is
        // not taken as done.
        int active = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, name.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
        cupsFreeJobs(active, jobs);
        return active == 0 && hv::files::exists(printedFile(name));
      },
      30);
  EXPECT_TRUE(idle) << "the print job did not finish";
  auto bytes = hv::files::readFile(printedFile(name));
  (void)hv::files::removeIfExists(printedFile(name));
  // Empty data when the file could not be read, for example after a timeout.
  return bytes.ok() ? *bytes : hv::Data{};
}

}  // namespace mediatest
