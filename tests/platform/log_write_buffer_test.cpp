#include "hv/log_write_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "hv/files.h"
#include "support/temp_home.h"

namespace {

std::string textOf(const std::string& path) {
  auto text = hv::files::readText(path);
  return text ? *text : std::string("<missing>");
}

class LogWriteBufferTest : public testing::Test {
 protected:
  hvtest::TempDir dir;
  std::string path = (dir.path() / "lines.log").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

  void TearDown() override { ::close(fd); }
};

TEST_F(LogWriteBufferTest, ErrorLinesAndFlushesWriteWhatWaitsInOrder) {
  hv::LogWriteBuffer buffer;
  buffer.attach(fd);
  ASSERT_TRUE(buffer.append("one\n", false));
  ASSERT_TRUE(buffer.append("two\n", false));
  // (Whether they still wait here depends on the real-time timer: not checked.)
  ASSERT_TRUE(buffer.append("error\n", true));
  EXPECT_EQ(textOf(path), "one\ntwo\nerror\n");

  ASSERT_TRUE(buffer.append("three\n", false));
  hv::LogWriteBuffer::flushAll();
  EXPECT_EQ(textOf(path), "one\ntwo\nerror\nthree\n");

  // Detaching (before the owner closes its file) writes what waits; later lines go nowhere.
  ASSERT_TRUE(buffer.append("four\n", false));
  buffer.detach();
  EXPECT_FALSE(buffer.append("lost\n", false));
  EXPECT_EQ(textOf(path), "one\ntwo\nerror\nthree\nfour\n");
}

// A line that was still waiting reaches the file when the process ends, normally or by a crash.
// The forked child of a death test keeps what the parent's other threads allocated, without
// the threads that hold it: the leak checker would report it and change the exit status.
bool leakCheckOff = false;

TEST_F(LogWriteBufferTest, WaitingLinesSurviveExitAndFatalSignals) {
  struct Case {
    const char* name;
    void (*end)();
    bool crash;  // else exit code 3
  };
  const Case cases[] = {
      {"exit", [] { std::exit(3); }, false},
      {"abort", [] { std::abort(); }, true},
      {"segfault", [] { std::raise(SIGSEGV); }, true},
  };
  // A forked child shares the file with the test (a re-executed one would make its own).
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const Case& c : cases) {
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    auto run = [&] {
      leakCheckOff = true;
      static hv::LogWriteBuffer* buffer = new hv::LogWriteBuffer;
      buffer->attach(fd);
      (void)buffer->append(std::string("before ") + c.name + "\n", false);
      c.end();
    };
    // Under the address sanitizer its own handler (which ours hands on to) ends the process.
    auto crashed = [&](int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0); };
    if (c.crash) {
      EXPECT_EXIT(run(), crashed, "") << c.name;
    } else {
      EXPECT_EXIT(run(), testing::ExitedWithCode(3), "") << c.name;
    }
    EXPECT_EQ(textOf(path), std::string("before ") + c.name + "\n") << c.name;
  }
}

}  // namespace

// Asked by the leak checker at exit; only the death test's child turns it off.
extern "C" int __lsan_is_turned_off() { return leakCheckOff ? 1 : 0; }
