#include <gtest/gtest.h>

#include <thread>

#include "hv/crash_reporter.h"
#include "hv/files.h"
#include "hv/log_write_buffer.h"
#include "hv/system_log.h"
#include "support/temp_home.h"

namespace {

namespace files = hv::files;

TEST(SystemLogTest, WritesLinesUnderTheHomeAndCapturesThem) {
  hvtest::TempHome home;
  hv::SystemLog::clearCaptured();
  hv::SystemLog::write("Using WKWebView");
  hv::SystemLog::log("The URL is using HTTP: {}", "http://h/x");
  // Outside text as an argument is never read as a format.
  hv::SystemLog::log("{}", "100% {not a field}");

  EXPECT_EQ(hv::SystemLog::path(), (home / "Library/Logs/system.log").string());
  EXPECT_EQ(hv::SystemLog::captured(),
            (std::vector<std::string>{"Using WKWebView", "The URL is using HTTP: http://h/x", "100% {not a field}"}));
  EXPECT_TRUE(hv::SystemLog::capturedContains("using HTTP"));
  EXPECT_FALSE(hv::SystemLog::capturedContains("absent"));

  hv::LogWriteBuffer::flushAll();
  auto text = files::readText(hv::SystemLog::path());
  ASSERT_TRUE(text);
  std::string expectedTail = "[" + std::to_string(::getpid()) + "] Using WKWebView\n";
  EXPECT_NE(text->find(expectedTail), std::string::npos);
  EXPECT_NE(text->find("100% {not a field}\n"), std::string::npos);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 3);
}

TEST(SystemLogTest, ConcurrentWritersKeepLinesWhole) {
  hvtest::TempHome home;
  hv::SystemLog::clearCaptured();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) hv::SystemLog::log("writer {} line {} {}", t, i, std::string(200, 'x'));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(hv::SystemLog::captured().size(), 400u);
  hv::LogWriteBuffer::flushAll();
  auto text = files::readText(hv::SystemLog::path());
  ASSERT_TRUE(text);
  size_t lines = 0, start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(text->data() + start, end - start);
    EXPECT_EQ(line.substr(line.size() - 200), std::string(200, 'x'));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 400u);
}

// The newest messages are kept in the order written once the kept number is passed, and
// a new home (the tests change it) gets its own file at once.
TEST(SystemLogTest, CapturesTheNewestInOrderAndFollowsTheHome) {
  hvtest::TempHome first;
  hv::SystemLog::clearCaptured();
  for (int i = 0; i < 10005; ++i) hv::SystemLog::log("message {}", i);
  std::vector<std::string> kept = hv::SystemLog::captured();
  ASSERT_EQ(kept.size(), 10000u);
  EXPECT_EQ(kept.front(), "message 5");
  EXPECT_EQ(kept.back(), "message 10004");

  {
    hvtest::TempHome second;
    hv::SystemLog::write("in the second home");
    hv::LogWriteBuffer::flushAll();
    auto text = files::readText((second / "Library/Logs/system.log").string());
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("] in the second home\n"), std::string::npos);
  }
  hv::SystemLog::write("back in the first home");
  hv::LogWriteBuffer::flushAll();
  auto text = files::readText((first / "Library/Logs/system.log").string());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("] back in the first home\n"), std::string::npos);
  EXPECT_EQ(text->find("in the second home"), std::string::npos);
}

TEST(CrashReporterTest, RecordsReportsLocallyWithoutTheKey) {
  hvtest::TempHome home;
  auto reporter = std::make_shared<hv::CrashReporter>();
  hv::CrashReporter::setShared(reporter);
  hv::CrashReporter& client = hv::CrashReporter::sharedWithApiKey("Qm7Tz2LwXc9Rb4Ke8Np1Vd");
  EXPECT_EQ(&client, reporter.get());
  client.setCrashReportingApiEndpoint("https://logs.example/hv-logs/entries");
  client.enableCrashReporting();
  client.setCustomData(hv::Dictionary{{"program", hv::Value("P1")}});
  EXPECT_TRUE(client.hasApiKey());
  EXPECT_TRUE(client.isCrashReportingEnabled());
  EXPECT_EQ(client.crashReportingApiEndpoint(), "https://logs.example/hv-logs/entries");

  client.sendException("Settings", "Disabling", {""}, hv::Dictionary{{"Method", hv::Value("_disableHotKey")}});
  auto reports = client.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].name, "Settings");
  EXPECT_EQ(reports[0].reason, "Disabling");
  EXPECT_EQ(reports[0].tags, std::vector<std::string>{""});
  EXPECT_EQ(*reports[0].customData.get("Method").asString(), "_disableHotKey");
  EXPECT_EQ(*reports[0].sharedCustomData.get("program").asString(), "P1");

  auto text = files::readText(hv::CrashReporter::reportFilePath());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("_disableHotKey"), std::string::npos);
  EXPECT_NE(text->find("Disabling"), std::string::npos);
  EXPECT_EQ(text->find("Qm7Tz2LwXc9Rb4Ke8Np1Vd"), std::string::npos);
  EXPECT_EQ(files::attributes(hv::CrashReporter::reportFilePath())->mode, 0600u);

  client.clearReports();
  EXPECT_TRUE(client.reports().empty());
  hv::CrashReporter::setShared(nullptr);
  EXPECT_NE(&hv::CrashReporter::shared(), reporter.get());
}

}  // namespace
