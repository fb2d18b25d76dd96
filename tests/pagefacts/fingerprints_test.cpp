#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hv/code_signing.h"
#include "hv/process_table.h"
#include "services/HVPageSession.h"
#include "services/HVSystemPageServices.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "support/wait_bounds.h"

namespace {

std::string sha256sumOf(const std::string& path) {
  std::string command = "sha256sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {};
  char buffer[128] = {};
  std::string out = fgets(buffer, sizeof buffer, pipe) ? buffer : "";
  pclose(pipe);
  return out.substr(0, 64);
}

// A copy of `sleep` under a name of its own, so that the process table has exactly it.
class FingerprintTest : public ::testing::Test {
 protected:
  hvtest::TempDir dir;
  HVSystemPageServices services{HVPageSession::current()};
  // Unique per test process: tests run in parallel.
  const std::string name = "hvfp-" + std::to_string(getpid());
  std::string program;
  std::unique_ptr<hvtest::ChildProcess> child;

  void SetUp() override {
    program = (dir / name).string();
    std::filesystem::copy_file("/bin/sleep", program);
    chmod(program.c_str(), 0755);
    // Lives until the fixture ends it: a busy machine may take any time over the test.
    child = hvtest::ChildProcess::start(program, {"infinity"});
    ASSERT_TRUE(child);
    // The child shows its own executable once it has replaced the fork.
    ASSERT_TRUE(hvtest::pollUntil([&] {
      auto entry = hv::ProcessTable::find(child->pid());
      return entry && entry->name == name;
    })) << "child never showed its executable";
  }
  void TearDown() override { hv::CodeSigning::shared().reset(); }
};

TEST_F(FingerprintTest, HashOfARunningProgramIsTheSha256OfItsFile) {
  std::string expected = sha256sumOf(program);
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(services.getProcessHash(name), expected);
  EXPECT_EQ(services.getProcessHash("hvfp-no-such-program"), std::nullopt);
}

TEST_F(FingerprintTest, HashOfAFileThatCannotBeReadIsEmpty) {
  std::filesystem::remove(program);  // the running process keeps its old path
  EXPECT_EQ(services.getProcessHash(name), "");
}

TEST_F(FingerprintTest, CodeDirectoryHashChoosesBySignatureAndNeverReadsPastAShortHash) {
  EXPECT_EQ(services.getProcessCandidateCDHashFull("hvfp-no-such-program"), std::nullopt);
  EXPECT_EQ(services.getProcessCandidateCDHashFull(name), "");  // not signed

  hv::Data first(32, 0x11), second(40, 0xab), shortHash(20, 0xcd);
  struct Case {
    std::optional<std::vector<hv::Data>> hashes;
    std::string answer;
  } cases[] = {
      {std::vector<hv::Data>{first}, std::string(64, '1')},
      {std::vector<hv::Data>{first, second}, ""},
      {std::vector<hv::Data>{first, second, first}, ""},
      {std::vector<hv::Data>{}, ""},
      {std::vector<hv::Data>{shortHash}, ""},
      {std::nullopt, ""},
  };
  for (int i = 0; i < 32; ++i) cases[1].answer += "ab";  // the second, cut to 32 bytes
  for (const Case& c : cases) {
    hv::CodeSigning::shared().setSigningInformation(program, {c.hashes});
    EXPECT_EQ(services.getProcessCandidateCDHashFull(name), c.answer) << (c.hashes ? c.hashes->size() : 99);
  }
}

}  // namespace
