// The page object's data family answered by the page services.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data_file_doubles.h"
#include "hv/dispatch.h"
#include "hv/run_loop.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "scripting/HVPromptCommandBridge.h"
#include "services/HVApplicationBackups.h"
#include "services/HVCommandChannel.h"
#include "services/HVPagePrintingDataServices.h"
#include "services/HVPageSession.h"
#include "services_fixture.h"
#include "support/file_lease.h"
#include "support/wait_bounds.h"

namespace servicestest {
namespace {

namespace fs = std::filesystem;

// The channel's replies go nowhere: REST:: sends none.
struct SilentSocket : HVChannelSocket {
  void send(const std::string&) override {}
  void close(uint16_t, const std::string&) override {}
};

class PageDataServices : public ServicesFixture {
 protected:
  // Runs the main loop until the call's work is done; false when it never is.
  static bool finished(const std::function<void(std::function<void()> done)>& call) {
    auto done = std::make_shared<bool>(false);
    call([done] { *done = true; });
    return hv::RunLoop::main().runUntil([done] { return *done; }, hvtest::kHangGuardSeconds);
  }
};

TEST_F(PageDataServices, PageNamesReachTheServices) {
  HVPagePrintingDataServices services(unwatchedDataFileHost(), HVPageSession::current());
  services.setKeyValue("appVersion", "2.0");
  EXPECT_EQ(services.getKeyValue("appVersion"), "2.0");
  services.storageSet("k", "v");
  services.storageSet("u", "undefined");
  EXPECT_EQ(services.storageGetLength(), 1);
  EXPECT_EQ(services.storageGetKey("0"), "k");
  EXPECT_EQ(services.storageGetValue("k"), "v");
  EXPECT_TRUE(services.store("a.txt", "text"));
  EXPECT_EQ(services.retrieve("a.txt"), "text");
  EXPECT_EQ(services.retrieve("../a.txt"), "");
  services.setCandidateID("");
  EXPECT_EQ(services.getCandidateID(), "0");

  services.setBaseUrl(baseUrl());
  fake->dataFiles().planAnswers({hvtest::DataFileAnswer::notModified()});
  EXPECT_EQ(services.downloadDataFilesAsync("Unit"), 1);
  services.setBaseUrl("https://127.0.0.1:1/Mac/GetConfiguration.aspx");
  EXPECT_EQ(services.downloadDataFilesAsync("Unit"), 0);
}

TEST_F(PageDataServices, BackupAndRestoreCallsKeepRealArchives) {
  useSettings(hv::Dictionary{{"BackupPasswordConstant", "fifteen-chars!!"}});
  HVPagePrintingDataServices services(unwatchedDataFileHost(), HVPageSession::current());
  const std::string work = home.path().string() + "/W";
  writeText(work + "/sub/answer.txt", "draft");
  ASSERT_TRUE(finished([&](auto done) { services.backupDataFile("DF", "", work + "/sub/answer.txt", work, done); }));
  const std::string restored = HVCommandChannel::workingFolder() + "R";
  ASSERT_TRUE(finished([&](auto done) { services.restoreDataFiles("DF", "~/Applications/ORN/Exam Files/R", done); }));
  EXPECT_EQ(readText(restored + "/sub/answer.txt"), "draft");
  EXPECT_EQ(readText(restored + "/_.bak-manifest"), "sub/::sub/answer.txt");
}

// The page's restore writes into the application's working folder only, and follows no link
// the application put on the way there below the home folder: nothing lands where one leads.
TEST_F(PageDataServices, ARestoreWritesNowhereButInTheWorkingFolder) {
  useSettings(hv::Dictionary{{"BackupPasswordConstant", "fifteen-chars!!"}});
  HVPagePrintingDataServices services(unwatchedDataFileHost(), HVPageSession::current());
  const fs::path top = home.path();
  writeText((top / "W/answer.txt").string(), "draft");
  ASSERT_TRUE(
      finished([&](auto done) { services.backupDataFile("DF", "", (top / "W/answer.txt").string(), "", done); }));
  struct Row {
    const char* linked;  // made a link to "elsewhere", beneath the home folder; none: no link
    const char* path;    // the page's folder
  };
  const Row rows[] = {{"Applications/ORN", "~/Applications/ORN/Exam Files/form"},
                      {"Applications/ORN/Exam Files", "~/Applications/ORN/Exam Files/form"},
                      {nullptr, "~/elsewhere/Exam Files/form"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.linked ? row.linked : row.path);
    fs::remove_all(top / "Applications");
    fs::remove_all(top / "elsewhere");
    fs::create_directories(top / "elsewhere/Exam Files");
    if (row.linked) {
      fs::create_directories((top / row.linked).parent_path());
      fs::create_directory_symlink(top / "elsewhere", top / row.linked);
    }
    ASSERT_TRUE(finished([&](auto done) { services.restoreDataFiles("DF", row.path, done); }));
    EXPECT_FALSE(fs::exists(top / "elsewhere/Exam Files/form"));
    EXPECT_FALSE(fs::exists(top / "elsewhere/form"));
  }
}

// The page's backup calls while their file work is held: a restore waiting for its folder's
// turn, which the application's REST:: holds, or a backup reading its working file. Each is held
// by a lease on the file it opens (the REST:: opens the backup's info archive once it has the
// turn). The main loop goes on meanwhile; each prompt gets its answer (null) once its work is
// done, in the order the page asked.
TEST_F(PageDataServices, BackupCallsWaitingForTheirFilesLeaveTheMainLoopRunning) {
  useSettings(hv::Dictionary{{"BackupPasswordConstant", "fifteen-chars!!"}});
  auto services = std::make_shared<HVPagePrintingDataServices>(unwatchedDataFileHost(), HVPageSession::current());
  auto page = std::make_shared<HVJavaScriptAccessible>();
  HVPageServices wired = page->services();
  wired.data = services;
  page->setServices(wired);
  const std::string frame = "https://exam.allowed.test/page";
  page->setDomainManager([frame](const std::string& url) { return url == frame; });
  const std::string working = HVCommandChannel::workingFolder() + "R";
  const std::string other = HVCommandChannel::workingFolder() + "O/other.txt";
  writeText(working + "/answer.txt", "draft");
  writeText(other, "other");
  ASSERT_TRUE(finished([&](auto done) { services->backupDataFile("DF", "", working + "/answer.txt", "", done); }));
  writeText(working + "/answer.txt", "changed");
  HVCommandChannel& channel = HVPageSession::current().channel;
  auto socket = std::make_shared<SilentSocket>();
  channel.webSocketDidOpen(socket);

  struct Row {
    const char* name;
    std::string leased;
    std::string channelCommand;  // empty: none
    std::string call, arguments;
    std::function<void()> check;
  };
  const Row rows[] = {
      {"a restore waiting for its folder's turn", HVApplicationBackups::getBackupRootPath("DF") + ".bak-info.zip",
       "REST::DF::" + working, "RestoreFiles", "DF$$" + working,
       [&] {
         EXPECT_EQ(readText(working + "/answer.txt"), "draft");
         EXPECT_EQ(readText(working + "/_.bak-manifest"), "answer.txt");
       }},
      {"a backup reading its working file", working + "/answer.txt", "", "BackupFiles",
       "DF3$$$$" + working + "/answer.txt$$",
       [&] { EXPECT_TRUE(fs::exists(HVApplicationBackups::getBackupRootPath("DF3") + "answer.txt.zip")); }},
  };
  // A lease's holder hears of its break by SIGIO, which would end the test.
  struct sigaction ignored {
  }, kept{};
  ignored.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGIO, &ignored, &kept), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(HVApplicationBackups::getBackupRootPath("DF2"));
    hvtest::FileLease lease(row.leased);
    ASSERT_TRUE(lease.held()) << lease.error();
    if (!row.channelCommand.empty()) {
      channel.didReceiveMessage(socket, row.channelCommand);
      EXPECT_TRUE(hvtest::pollUntil([&] { return lease.broken(); }));
    }
    // The held call, then a backup that waits for nothing but its turn after it.
    std::vector<std::pair<std::string, std::optional<std::string>>> answers;
    for (const auto& [call, arguments] :
         {std::pair(row.call, row.arguments), std::pair(std::string("BackupFiles"), "DF2$$$$" + other + "$$")})
      EXPECT_TRUE(HVPromptCommandBridge::answer(
          *page, {"external:" + call, arguments, frame},
          [&answers, call](std::optional<std::string> text) { answers.emplace_back(call, std::move(text)); }));
    bool ticked = false, ran = false;
    std::shared_ptr<hv::Timer> timer = hv::RunLoop::main().scheduleTimer(0, false, [&](hv::Timer&) { ticked = true; });
    hv::DispatchQueue::main()->async([&] { ran = true; });
    EXPECT_TRUE(hv::RunLoop::main().runUntil([&] { return ticked && ran; }, hvtest::kHangGuardSeconds));
    EXPECT_TRUE(answers.empty()) << "answered while its work was held";

    lease.release();
    ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return answers.size() == 2; }, hvtest::kHangGuardSeconds));
    using Answer = std::pair<std::string, std::optional<std::string>>;
    EXPECT_EQ(answers, (std::vector<Answer>{{row.call, std::nullopt}, {"BackupFiles", std::nullopt}}))
        << "each prompt() returns null, in the order asked";
    row.check();
    EXPECT_TRUE(fs::exists(HVApplicationBackups::getBackupRootPath("DF2") + "other.txt.zip"));
    EXPECT_TRUE(hv::RunLoop::main().runUntil([&] { return !channel.isHoldingEvents(); }, hvtest::kHangGuardSeconds));
  }
  HVPageSession::current().reset();
}

}  // namespace
}  // namespace servicestest
