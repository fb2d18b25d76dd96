// File work against links in the middle of a path and a restore ended half way.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channels/channels_fixture.h"
#include "hv/files.h"
#include "hv/run_loop.h"
#include "services/HVApplicationBackups.h"
#include "support/child_process.h"
#include "support/wait_bounds.h"

namespace channeltest {
namespace {

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  hv::Result<std::string> text = hv::files::readText(path);
  return text ? *text : std::string("<unreadable>");
}

class FileWorkFaultsTest : public ChannelsFixture {
 protected:
  HVCommandChannel& channel = HVPageSession::current().channel;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
  std::string W;
  std::string root;

  void SetUp() override {
    ChannelsFixture::SetUp();
    W = HVCommandChannel::workingFolder();
    fs::create_directories(W);
    root = HVApplicationBackups::getBackupRootPath("df");
    fs::remove_all(root);
    channel.webSocketDidOpen(socket);
  }
  void command(const std::string& text) { channel.didReceiveMessage(socket, text); }
  bool drained() {
    return hv::RunLoop::main().runUntil([&] { return !channel.isHoldingEvents(); }, hvtest::kHangGuardSeconds);
  }
  std::vector<std::string> rootNames() {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(root, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // W/f.txt ("top") backed up, W/deep/f.txt ("deep") beside it, and W/lnk a link to
  // W/deep/inner, so that W/lnk/.. is W/deep as the system walks it.
  bool backedUpBesideALink() {
    fs::create_directories(W + "/deep/inner");
    servicetest::writeText(W + "/f.txt", "top");
    servicetest::writeText(W + "/deep/f.txt", "deep");
    fs::create_directory_symlink(W + "/deep/inner", W + "/lnk");
    command("BAK::df::p::" + W + "/f.txt");
    return drained();
  }
  static std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v) s += x + ",";
    return s;
  }
};

// A link in the middle of a path: the name backed up and the file read must agree.
TEST_F(FileWorkFaultsTest, LinkInTheMiddleOfAPath) {
  ASSERT_TRUE(backedUpBesideALink());
  command("BAK::df::p::" + W + "/lnk/../f.txt");
  ASSERT_TRUE(drained());
  std::cout << "root: " << joined(rootNames()) << "\n";
  servicetest::writeText(W + "/f.txt", "changed");
  command("REST::df::" + W);
  ASSERT_TRUE(drained());
  EXPECT_EQ(readAll(W + "/f.txt"), "top") << "W/f.txt restored from another file";
  EXPECT_EQ(readAll(W + "/deep/f.txt"), "deep");
}

// A restore into a folder named through a link and "..": the folder written is the one named
// or none.
TEST_F(FileWorkFaultsTest, RestoreThroughALinkMidPathIsRefused) {
  ASSERT_TRUE(backedUpBesideALink());
  command("REST::df::" + W + "/lnk/..");
  ASSERT_TRUE(drained());
  EXPECT_EQ(readAll(W + "/deep/f.txt"), "deep") << "restored into the folder the link leads to";
  EXPECT_FALSE(fs::exists(W + "/deep/" + HVApplicationBackups::kManifestName));
}

// A restore stopped half way, then killed -9: its temporary stays while its process lives and
// goes with the next restore, which lists it nowhere; the application's own files named like
// such temporaries (of an ended process, of another program's, of this one) are its files.
TEST_F(FileWorkFaultsTest, KilledDuringRestore) {
  {
    std::ofstream out(W + "/r.bin", std::ios::binary);
    std::string chunk(1 << 20, 'r');
    for (int i = 0; i < 768; ++i) out.write(chunk.data(), chunk.size());
  }
  // Backed up without the channel: its first file work comes after the kill.
  HVApplicationBackups::backupDataFile("df", "", W + "/r.bin", "");
  servicetest::writeText(W + "/r.bin", "working");
  std::unique_ptr<hvtest::ChildProcess> ended = hvtest::ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(ended && ended->waitForExit(hvtest::kHangGuardSeconds));
  std::unique_ptr<hvtest::ChildProcess> other = hvtest::ChildProcess::start("/bin/sleep", {"600"});
  ASSERT_TRUE(other);
  const std::vector<std::string> alike = {".hvunzip-" + std::to_string(ended->pid()) + "-0",
                                          "sub/.hvunzip-" + std::to_string(ended->pid()) + "-0",
                                          ".hvunzip-" + std::to_string(other->pid()) + "-1",
                                          ".hvunzip-" + std::to_string(::getpid()) + "-999999", ".hvunzip-notes"};
  fs::create_directories(W + "/sub");
  for (const std::string& name : alike) servicetest::writeText(W + "/" + name, "mine");
  const std::string lastList = W + "/" + HVApplicationBackups::kManifestName;
  servicetest::writeText(lastList, "the last restore's list");
  const std::string working = W;
  pid_t child = ::fork();
  if (child == 0) {
    HVApplicationBackups::restoreDataFiles("df", working);
    ::_exit(0);
  }
  std::string left;
  hvtest::pollUntil([&] {
    for (auto& e : fs::directory_iterator(W))
      if (e.path().filename().string().starts_with(".hvunzip-") && fs::file_size(e.path()) > (1 << 20))
        left = e.path().filename().string();
    return !left.empty();
  });
  ::kill(child, SIGSTOP);
  int status = 0;
  ::waitpid(child, &status, WUNTRACED);
  ASSERT_FALSE(left.empty());
  ASSERT_TRUE(fs::exists(W + "/" + left)) << "the restore ended before it was stopped";
  EXPECT_EQ(readAll(W + "/r.bin"), "working");
  EXPECT_FALSE(fs::exists(lastList)) << "a restore ended half way would leave the last one's list as its own";

  servicetest::writeText(W + "/f.txt", "top");
  command("BAK::df::p::" + W + "/f.txt");
  ASSERT_TRUE(drained());
  EXPECT_TRUE(fs::exists(W + "/" + left)) << "a live restore's temporary removed";
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  // What a restore killed while it wrote its list leaves.
  const std::string halfList = "." + std::string(HVApplicationBackups::kManifestName) + ".tmp-Ab12Cd";
  servicetest::writeText(W + "/" + halfList, "half a list");

  command("REST::df::" + W);
  ASSERT_TRUE(drained());
  EXPECT_FALSE(fs::exists(W + "/" + left)) << "the killed restore's temporary stays";
  EXPECT_EQ(fs::file_size(W + "/r.bin"), 768u << 20);
  const std::string manifest = readAll(W + "/" + HVApplicationBackups::kManifestName);
  EXPECT_EQ(manifest.find(left), std::string::npos) << manifest.substr(0, 300);
  EXPECT_FALSE(fs::exists(W + "/" + halfList)) << "a half-written list reads as the application's file";
  EXPECT_EQ(manifest.find(halfList), std::string::npos) << manifest.substr(0, 300);
  for (const std::string& name : alike) {
    EXPECT_EQ(readAll(W + "/" + name), "mine") << name;
    EXPECT_NE(manifest.find(name), std::string::npos) << name << " not listed: " << manifest.substr(0, 300);
  }
}

// The expiry check removes the ".bak-info" it unpacked. The application may have made a folder
// of that name and turn a folder in it into a link to elsewhere at the first name removed in
// it: nothing it leads to may go.
TEST_F(FileWorkFaultsTest, TheExpiryCheckRemovesNothingThroughAFolderSwappedForALink) {
  servicetest::writeText(W + "/f.txt", "top");
  command("BAK::df::p::" + W + "/f.txt");
  ASSERT_TRUE(drained());
  ASSERT_TRUE(fs::exists(root + ".bak-info.zip"));
  const fs::path info = fs::path(root) / ".bak-info";
  const fs::path inner = info / "d";
  const fs::path victims = dir / "victims";
  fs::create_directories(inner);
  fs::create_directories(victims);
  constexpr size_t kNames = 2000;  // enough that the removal is still among them at the swap
  for (size_t i = 0; i < kNames; ++i) {
    servicetest::writeText((inner / ("n" + std::to_string(i))).string(), "app");
    servicetest::writeText((victims / ("n" + std::to_string(i))).string(), "elsewhere");
  }
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, inner.c_str(), IN_DELETE), 0);
  std::atomic<bool> stop{false};
  std::atomic<bool> swapped{false};
  std::thread swapper([&] {
    pollfd event{watch, POLLIN, 0};
    while (!stop && ::poll(&event, 1, 20) == 0) {
    }
    if (stop) return;
    std::error_code ec;
    fs::rename(inner, info / "d.real", ec);
    if (!ec) fs::create_directory_symlink(victims, inner, ec);
    swapped = !ec;
  });
  command("REST::df::" + W);
  const bool done = drained();
  stop = true;
  swapper.join();
  ::close(watch);
  ASSERT_TRUE(done);
  ASSERT_TRUE(swapped) << "the restore removed nothing in the application's folder";
  size_t left = 0;
  for (auto& e : fs::directory_iterator(victims)) left += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, kNames) << "files the link leads to were removed";
}

// Two working files whose names differ only in "/" against "-" ("a/b-c.txt", "a-b/c.txt")
// are two files: a backup of one must not replace the other's.
TEST_F(FileWorkFaultsTest, NamesDifferingOnlyBySlashOrDashKeepTheirBackups) {
  const std::vector<std::pair<std::string, std::string>> pairs = {{"a/b-c.txt", "a-b/c.txt"}, {"x-y.txt", "x/y.txt"}};
  for (const auto& [first, second] : pairs) {
    fs::remove_all(root);
    servicetest::writeText(W + "/" + first, "first");
    servicetest::writeText(W + "/" + second, "second");
    command("BAK::df::p::" + W + "/" + first + "::" + W);
    command("BAK::df::p::" + W + "/" + second + "::" + W);
    ASSERT_TRUE(drained());
    fs::remove(W + "/" + first);
    fs::remove(W + "/" + second);
    command("REST::df::" + W);
    ASSERT_TRUE(drained());
    EXPECT_EQ(readAll(W + "/" + first), "first") << first << " lost; backups: " << joined(rootNames());
    EXPECT_EQ(readAll(W + "/" + second), "second") << second;
  }
}

// The application's own file whose name has the form of an unpacking temporary of an
// ended run is still the application's file: a backup neither deletes it nor skips it, and
// the restore that brings it back keeps it.
TEST_F(FileWorkFaultsTest, AnApplicationFileNamedLikeAnUnpackTemporaryIsKept) {
  std::unique_ptr<hvtest::ChildProcess> ended = hvtest::ChildProcess::start("/bin/true", {});
  ASSERT_TRUE(ended && ended->waitForExit(hvtest::kHangGuardSeconds));
  const std::string name = ".hvunzip-" + std::to_string(ended->pid()) + "-7";
  servicetest::writeText(W + "/" + name, "mine");
  command("BAK::df::p::" + W + "/" + name);
  ASSERT_TRUE(drained());
  EXPECT_EQ(readAll(W + "/" + name), "mine") << "deleted by the backup";
  servicetest::writeText(W + "/" + name, "mine");
  command("BAK::df::p::" + W + "/" + name);
  ASSERT_TRUE(drained());
  fs::remove(W + "/" + name);
  command("REST::df::" + W);
  ASSERT_TRUE(drained());
  EXPECT_EQ(readAll(W + "/" + name), "mine") << "backups: " << joined(rootNames());
}

}  // namespace
}  // namespace channeltest
