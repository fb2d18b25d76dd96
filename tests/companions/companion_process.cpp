/*
 * Implements the process-test helpers declared in the header: paths into the build folder, text
 * reads that first flush buffered log writes so a test sees what was just logged, and the search
 * for companion processes. processesRunning walks the process table and keeps only live processes
 * of this user with the given executable whose environment carries this test's HOME. killAll, fed
 * that list, therefore ends only this test's own children and never those of a shard running
 * beside it.
 */
#include "companions/companion_process.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hv/clock.h"
#include "hv/files.h"
#include "hv/log_write_buffer.h"
#include "hv/paths.h"
#include "hv/process_table.h"
#include "hv/run_loop.h"
#include "support/build_paths.h"

namespace hvtest {

std::string builtBundle() { return std::string(HV_BUILD_DIR) + "/Halvane.app"; }

std::string standInBrowserExecutable() {
  return std::string(HV_BUILD_DIR) + "/tests/stand-in/Halvane.app/Contents/MacOS/Halvane";
}

// Puts a real clock in place for the length of this call, so the bound counts wall time even where
// a test otherwise runs on a virtual clock.
bool waitUntil(const std::function<bool()>& done, double seconds) {
  hv::ScopedClock realTime(std::make_shared<hv::RealClock>());
  return hv::RunLoop::current().runUntil(done, seconds);
}

std::string readText(const std::string& path) {
  // Flushing first makes text logged just before this call visible in the file; a missing or
  // unreadable file reads as an empty string.
  hv::LogWriteBuffer::flushAll();
  hv::Result<std::string> text = hv::files::readText(path);
  return text.ok() ? *text : std::string();
}

bool contains(const std::string& path, const std::string& text) {
  return readText(path).find(text) != std::string::npos;
}

std::string logsOf(const std::string& folder) {
  std::string all;
  const std::string dir = hv::Paths::join(hv::Paths::logs(), folder);
  hv::Result<std::vector<std::string>> names = hv::files::listDirectory(dir);
  // A missing logs folder gives empty text; the files are joined in the order listDirectory gives
  // them, with nothing between them.
  if (!names.ok()) return all;
  for (const std::string& name : *names) all += readText(hv::Paths::join(dir, name));
  return all;
}

void writePlist(const std::string& path, const hv::Value& value) {
  (void)hv::files::createDirectory(hv::files::parentOf(path), 0755, true);
  (void)hv::files::writeFile(path, value.toXMLPropertyList());
}

namespace {

// Whether `pid` runs with this test's home: the test programs run side by side in shards, each
// test in a home of its own, and one must never see (or end) another's companions.
bool runsInThisHome(pid_t pid) {
  const char* home = std::getenv("HOME");
  // Without a HOME of its own the test cannot tell homes apart, so it claims no process.
  if (!home) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string wanted = std::string("HOME=") + home;
  // environ holds NUL-separated NAME=value entries, each compared whole with HOME=<home>, so a
  // home that is only a prefix of another never matches; e.g. "A=1\0HOME=/t\0" compares "A=1",
  // then "HOME=/t". A process that has ended or cannot be read gives empty text and so false.
  for (size_t start = 0; start < environment.size();) {
    size_t end = environment.find('\0', start);
    // The last entry may lack its closing NUL; it then runs to the end of the text.
    if (end == std::string::npos) end = environment.size();
    if (environment.compare(start, end - start, wanted) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::vector<pid_t> processesRunning(const std::string& executablePath) {
  std::vector<pid_t> pids;
  for (const hv::ProcessEntry& entry : hv::ProcessTable::all())
    if (entry.uid == ::getuid() && entry.state != 'Z' && entry.executablePath == executablePath &&
        runsInThisHome(entry.pid))
      pids.push_back(entry.pid);
  return pids;
}

void killAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
}

}  // namespace hvtest
