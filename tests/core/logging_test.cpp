/*
 * Tests the app's logging from start-up to shutdown: the initial file, the single direct file,
 * rolling files that roll by size or age and get zipped with a signature line, the line formats,
 * the escaping of outside values, logging from several threads, and how failures are reported. The
 * LoggingTest fixture puts every test on a virtual clock and resets MLog and the captured system
 * log before each test. Its TearDown switches logging off and resets everything again, so no
 * logger carries over into the next test. Tests pick a mode through settings: useLocalSettings
 * gives one direct file, and useRemoteSettings with rollingConfig gives rolling files. Readers
 * flush the shared write buffers first, so lines still held in memory are counted.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/CompressingLogFileManager.h"
#include "core/HVLoggingManager.h"
#include "core/MLog.h"
#include "core/MyCustomFormatter.h"
#include "core/SSZipArchive.h"
#include "core/settings_fixture.h"
#include "hv/clock.h"
#include "hv/date_format.h"
#include "hv/files.h"
#include "hv/log_write_buffer.h"
#include "hv/paths.h"
#include "hv/rolling_file_logger.h"
#include "hv/run_loop.h"
#include "hv/system_log.h"
#include "hv/user_defaults.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace {

// Flushes every write buffer first, because lines can sit in memory before they reach disk. Then
// it splits on '\n': a trailing newline adds no empty last line, while blank lines in the middle
// are kept. A missing file gives an empty vector.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  hv::LogWriteBuffer::flushAll();
  auto text = hv::files::readText(path);
  if (!text) return lines;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Used only in failure messages, so an unreadable file shows as "<missing>" rather than failing
// the test again.
std::string fileText(const std::string& path) {
  hv::LogWriteBuffer::flushAll();
  auto text = hv::files::readText(path);
  return text ? text.value() : std::string("<missing>");
}

class LoggingTest : public settingstest::SettingsFixture {
 protected:
  // Shared with the ScopedClock, so advancing it moves the time that the loggers and their timers
  // see.
  std::shared_ptr<hv::VirtualClock> clock = std::make_shared<hv::VirtualClock>();
  // Optional so the scope can start after the base SetUp and end before the base TearDown, inside
  // the settings fixture's lifetime.
  std::optional<hv::ScopedClock> scopedClock;

  void SetUp() override {
    SettingsFixture::SetUp();
    scopedClock.emplace(clock);
    MLog::resetForTesting();
    hv::SystemLog::clearCaptured();
  }

  // Logging goes off and MLog is reset while the virtual clock is still installed, so any last
  // writes or timers still run on it.
  void TearDown() override {
    HVLoggingManager::logManager().disableLogging();
    MLog::resetForTesting();
    HVJavaScriptAccessible::setJSAccessible(nullptr);
    scopedClock.reset();
    SettingsFixture::TearDown();
  }

  // Offline: the bundle's settings file alone.
  void useLocalSettings(hv::Dictionary local = {}) {
    // HVSettings is reset after the file is written, so the values just written are the ones it
    // reads next.
    writeSettings(local);
    HVSettings::resetSettings();
  }

  // Adds the multiple-files switch to the given logger properties and wraps them, with
  // LoggingEnabled, into the top-level settings dictionary.
  static hv::Dictionary rollingConfig(hv::Dictionary properties) {
    properties.set("FileLogger_Mac_WriteMultipleLogFiles", true);
    return hv::Dictionary{{"LoggingEnabled", true}, {"Properties", hv::Value(std::move(properties))}};
  }

  static std::string logs() { return hv::Paths::logs(); }
  static std::string rollingFolder() { return hv::LogFileManager::defaultLogsDirectory(); }

  // The ".log" files of the rolling folder, newest first.
  static std::vector<std::string> rollingLogFiles() {
    // Zip archives are left out, so callers get only plain text files they can read line by line.
    std::vector<std::string> paths;
    for (const auto& info : hv::LogFileManager().sortedLogFileInfos())
      if (!compressor::isCompressed(info)) paths.push_back(info.filePath);
    return paths;
  }

  // Appends each level's number to its line, so a test can tell which levels got through the
  // filter: error gives 1 and verbose gives 31, as the direct test below checks.
  static void logEveryLevel(const std::string& text) {
    for (int32_t level : {MLogLevelError, MLogLevelWarning, MLogLevelInfo, MLogLevelDebug, MLogLevelVerbose})
      HVLOG(level, "{} {}", text, level);
  }
};

TEST_F(LoggingTest, InitialFileThenDirectFileTakeEveryLevelAsDirectLines) {
  useLocalSettings({{"Properties", hv::Value(hv::Dictionary{{"FileLogger_Mac_LogLevel", 3}})}});
  HVLoggingManager& manager = HVLoggingManager::logManager();

  // Sets up the init file before any settings have been read.
  std::string init = MLog::setInitialLogPath();
  EXPECT_EQ(init, logs() + "/ORN HV Init.log");
  EXPECT_EQ(MLog::initFilePath(), init);
  // The argument carries printf and Objective-C format signs; the expected line shows them written
  // out as given.
  HVLOG_INFO("starting {}", "100%d %@ 50%");
  manager.disableInitialLogging();
  // This line falls between the two phases, so neither file gets it: the init file keeps 1 line
  // and the direct file later holds only the 5 level lines.
  HVLOG_INFO("between the phases");

  std::vector<std::string> initLines = readLines(init);
  ASSERT_EQ(initLines.size(), 1u) << fileText(init);
  // The virtual clock starts at 1.7e9 seconds.
  std::regex direct(R"(2023-11-14 22:13:20 \+0000 - 7 logging_test\.cpp:\d+ starting 100%d %@ 50%)");
  EXPECT_TRUE(std::regex_match(initLines[0], direct)) << initLines[0];

  // Offline the settings read as logging on with one file: every level is written,
  // verbose included, whatever the configured level.
  manager.enableLogging();
  EXPECT_TRUE(manager.loggingEnabled());
  EXPECT_FALSE(MLog::multipleLogFiles());
  logEveryLevel("direct");
  std::string directPath = logs() + "/Halvane.log";
  EXPECT_EQ(manager.logFilePath(), directPath);
  std::vector<std::string> lines = readLines(directPath);
  ASSERT_EQ(lines.size(), 5u) << fileText(directPath);
  EXPECT_NE(lines[0].find(" - 1 logging_test.cpp:"), std::string::npos);
  EXPECT_NE(lines[4].find(" - 31 logging_test.cpp:"), std::string::npos);
  EXPECT_NE(lines[4].find(" direct 31"), std::string::npos);
  // Direct logging leaves the init file alone.
  EXPECT_EQ(readLines(init).size(), 1u);

  // Appended across runs, never truncated by opening.
  manager.disableLogging();
  // Dropped because logging is off, so the file grows from 5 lines to 6 with "again" alone.
  HVLOG_ERROR("while disabled");
  manager.enableLogging();
  HVLOG_INFO("again");
  lines = readLines(directPath);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[5].find(" again"), std::string::npos);
}

// With no MLogMinLevel user default, start-up uses level 7. The second call shows that a stored 15
// replaces it.
TEST_F(LoggingTest, StartUpTakesTheMinimumLevelFromTheUserDefault) {
  HVLoggingManager::setUpInitialLogging();
  EXPECT_EQ(MLog::logMinLevel(), 7);
  EXPECT_TRUE(hv::files::exists(logs() + "/ORN HV Init.log"));

  ASSERT_TRUE(hv::UserDefaults::standard().setInteger("MLogMinLevel", 15));
  HVLoggingManager::setUpInitialLogging();
  EXPECT_EQ(MLog::logMinLevel(), 15);
}

TEST_F(LoggingTest, ClearEmptiesWhileEnabledAndDeletesWhileDisabled) {
  useLocalSettings();
  HVLoggingManager& manager = HVLoggingManager::logManager();
  manager.enableLogging();
  HVLOG_INFO("before clearing");
  ASSERT_NE(manager.logFileContents().value_or("").find("before clearing"), std::string::npos);

  // While enabled, clearing empties the file but keeps it: the contents are the empty string, not
  // nullopt, and the next line becomes line one.
  manager.clearLogFile();
  EXPECT_EQ(manager.logFileContents(), std::string());
  HVLOG_INFO("after clearing");
  std::vector<std::string> lines = readLines(manager.logFilePath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("after clearing"), std::string::npos);

  manager.disableLogging();
  // Once disabled, clearing removes the file, so its contents read as nullopt.
  manager.clearLogFile();
  EXPECT_FALSE(hv::files::exists(manager.logFilePath()));
  EXPECT_EQ(manager.logFileContents(), std::nullopt);
}

TEST_F(LoggingTest, SettingsLevelGivesMinimumLevel) {
  struct Case {
    int64_t settingsLevel;
    int32_t minimumLevel;
  };
  // Settings levels 0 to 3 map to 15, 7, 3 and 1. Levels 4 to 6 fall back to 7. Level 7, negative
  // levels and large levels all give 31. For example, level 2 gives 3, which lets only error (1)
  // and warning (3) through.
  const Case cases[] = {{0, 15}, {1, 7}, {2, 3}, {3, 1}, {4, 7}, {5, 7}, {6, 7}, {7, 31}, {-1, 31}, {100, 31}};
  for (const Case& c : cases) {
    useLocalSettings({{"Properties", hv::Value(hv::Dictionary{{"FileLogger_Mac_LogLevel", c.settingsLevel}})}});
    HVLoggingManager::logManager().enableLogging();
    EXPECT_EQ(MLog::logMinLevel(), c.minimumLevel) << "settings level " << c.settingsLevel;
  }
  HVLoggingManager::logManager().disableLogging();
  // Turning logging off opens the filter back up to every level.
  EXPECT_EQ(MLog::logMinLevel(), 31);
}

TEST_F(LoggingTest, RollingModeFiltersByLevelAndFormatsLines) {
  useRemoteSettings(rollingConfig({{"FileLogger_Mac_LogLevel", 2}, {"FileLogger_Mac_MaximumNumberOfLogFiles", 3}}));
  HVLoggingManager& manager = HVLoggingManager::logManager();
  manager.enableLogging();
  ASSERT_TRUE(MLog::multipleLogFiles());
  // Settings level 2 gives a minimum of 3, so of the five lines only E at 1 and W at 3 are kept.
  EXPECT_EQ(MLog::logMinLevel(), 3);

  logEveryLevel("rolling 100%d %@");
  std::vector<std::string> files = rollingLogFiles();
  ASSERT_EQ(files.size(), 1u);
  std::vector<std::string> lines = readLines(files[0]);
  ASSERT_EQ(lines.size(), 2u) << fileText(files[0]);
  std::regex formatted(
      R"(([EW]) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| logging_test : \w+ : \d+ - rolling 100%d %@ (\d+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, formatted)) << lines[0];
  EXPECT_EQ(m[1], "E");
  EXPECT_EQ(m[2], "1");
  ASSERT_TRUE(std::regex_match(lines[1], m, formatted)) << lines[1];
  EXPECT_EQ(m[1], "W");
  // The system log follows the same filter: warning at 3 appears there, and info at 7 does not.
  EXPECT_TRUE(hv::SystemLog::capturedContains("rolling 100%d %@ 3"));
  EXPECT_FALSE(hv::SystemLog::capturedContains("rolling 100%d %@ 7"));
  // Nothing goes to a direct file in rolling mode.
  EXPECT_FALSE(hv::files::exists(manager.logFilePath()));

  // Rolling mode stays on when logging is switched off, now at every level.
  manager.disableLogging();
  // Rolling mode stays chosen, but the filter now passes verbose lines, so a third line starting
  // "V " appears.
  EXPECT_TRUE(MLog::multipleLogFiles());
  HVLOG_VERBOSE("verbose after disabling");
  lines = readLines(rollingLogFiles().at(0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].substr(0, 2), "V ");

  // Setting it up again never leaves two loggers writing: each line is written once.
  manager.enableLogging();
  HVLOG_ERROR("after the second set-up");
  std::string all;
  for (const auto& path : rollingLogFiles()) all += fileText(path);
  // A first and last match at the same place means the line appears exactly once across all
  // rolling files. The next check makes sure it appears at all.
  EXPECT_EQ(all.find("after the second set-up"), all.rfind("after the second set-up"));
  EXPECT_NE(all.find("after the second set-up"), std::string::npos);
}

// The rolling lines' date is worked out once per second: it must read as the full pattern
// would, at second and millisecond edges, before 1970, and after a change of zone.
TEST(MyCustomFormatterTest, DatesMatchThePatternAcrossSecondsAndZones) {
  // The full pattern is the reference that each formatted date must equal.
  const hv::DatePattern pattern("yyyy-MM-dd HH:mm:ss.SSS");
  // The times sit just after a second begins, just before one ends (including one microsecond
  // short of the next second), half a second in, just after the next second, before 1970 and at 0.
  const double times[] = {1709622489.0,
                          1709622489.0004,
                          1709622489.9995,
                          1709622489.999999,
                          1709622490.001,
                          1709622489.5,
                          -1.5,
                          -0.0004,
                          0};
  MyCustomFormatter formatter;
  const char* previous = std::getenv("TZ");
  // The current TZ is saved so it can be restored, or unset, once the zones have been tried.
  const std::optional<std::string> previousZone = previous ? std::optional<std::string>(previous) : std::nullopt;
  // Three zones: one with no offset, one with a half-hour offset, and one with daylight-saving
  // rules.
  for (const char* zone : {"UTC0", "IST-5:30", "EST5EDT,M3.2.0,M11.1.0"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    for (double when : times)
      EXPECT_EQ(formatter.stringFromDate(when), pattern.format(when, hv::TimeZone::Local)) << zone << " " << when;
  }
  if (previousZone)
    ::setenv("TZ", previousZone->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// Values from outside (a launch link, a settings value) cannot start a forged line, put
// raw control bytes into a log, or make one line of any length: in the direct file, the
// rolling files and the system log alike.
TEST_F(LoggingTest, OutsideValuesStayOnOneEscapedLineOfBoundedLength) {
  using namespace std::string_literals;
  // The "s" suffix keeps the embedded NUL and "tail" in the std::string; built from a plain char
  // pointer, the string would stop at the NUL.
  const std::string forged = "halvane://h/p\r\n2023-11-14 22:13:20 +0000 - 1 forged.cpp:1 forged\0tail"s;
  // 8u << 20 is 8,388,608 bytes, far above the 64 KiB line limit checked below.
  const std::string huge(8u << 20, 'v');
  auto check = [&](const std::vector<std::string>& lines) {
    // Exactly two lines means the CR LF in the link started no new line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("halvane://h/p\\r\\n2023-11-14"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("forged\\0tail"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find('\0'), std::string::npos);
    EXPECT_EQ(lines[0].find('\r'), std::string::npos);
    EXPECT_LT(lines[1].size(), 64u * 1024);
    EXPECT_NE(lines[1].find("vvvv"), std::string::npos);
    // Formatted only as far as the line holds, with the whole message's size in the note.
    EXPECT_NE(lines[1].find("[cut, " + std::to_string(huge.size() + 7) + " bytes in all]"), std::string::npos);
  };
  // Both values come from outside, so both must be escaped or cut.
  auto logBoth = [&] {
    HVLOG_ERROR("url: {}", forged);
    HVLOG_ERROR("value: {}", huge);
  };

  useLocalSettings();
  HVLoggingManager::logManager().enableLogging();
  logBoth();
  check(readLines(HVLoggingManager::logManager().logFilePath()));

  HVLoggingManager::logManager().disableLogging();
  // Switches from direct to rolling mode: logging goes off, MLog is reset, rolling settings are
  // applied and logging is switched back on.
  MLog::resetForTesting();
  useRemoteSettings(rollingConfig({{"FileLogger_Mac_LogLevel", 2}}));
  HVLoggingManager::logManager().enableLogging();
  // Cleared after logging is switched on, so the captured system log holds only the two lines that
  // check expects.
  hv::SystemLog::clearCaptured();
  logBoth();
  check(readLines(rollingLogFiles().at(0)));
  check(hv::SystemLog::captured());
}

// A folder manager that records what the logger tells it.
class RecordingFileManager : public hv::LogFileManager {
 public:
  using hv::LogFileManager::LogFileManager;
  // Each archived path, with its wasRolled flag, in the order the logger reported them.
  std::vector<std::pair<std::string, bool>> archived;
  void didArchiveLogFile(const std::string& path, bool wasRolled) override { archived.emplace_back(path, wasRolled); }
};

// An info-level message holding only its text, for driving a RollingFileLogger directly.
hv::LogMessage message(std::string text) {
  hv::LogMessage m;
  m.message = std::move(text);
  m.level = MLogLevelInfo;
  m.flag = hv::LogFlagInfo;
  return m;
}

TEST_F(LoggingTest, RollsBySizeAndKeepsTheNewestArchives) {
  auto manager = std::make_shared<RecordingFileManager>((dir / "sized").string());
  manager->setMaximumNumberOfLogFiles(2);
  auto logger = std::make_shared<hv::RollingFileLogger>(manager);
  // The clock stands still in this test, so only file size decides when a file rolls.
  logger->setRollingFrequency(0);
  logger->setMaximumFileSize(100);
  // 60-byte lines: every second line fills a file (the clock stands still, so the
  // files share one time stamp and differ by their sequence number).
  for (int i = 0; i < 10; ++i) logger->logMessage(message(fmt::format("{:02} {:-<56}", i, "")));

  EXPECT_EQ(manager->archived.size(), 5u);
  for (const auto& [path, wasRolled] : manager->archived) EXPECT_TRUE(wasRolled);
  std::vector<hv::LogFileInfo> infos = manager->sortedLogFileInfos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].filePath, manager->archived[4].first);
  EXPECT_EQ(infos[1].filePath, manager->archived[3].first);
  EXPECT_EQ(readLines(infos[0].filePath).at(0).substr(0, 2), "08");
  EXPECT_EQ(readLines(infos[1].filePath).at(1).substr(0, 2), "07");
  for (const auto& info : infos) EXPECT_TRUE(info.isArchived);
}

TEST_F(LoggingTest, RollsByAgeOnWriteAndWhenIdle) {
  auto manager = std::make_shared<RecordingFileManager>((dir / "aged").string());
  auto logger = std::make_shared<hv::RollingFileLogger>(manager);
  // A file rolls once it is 60 seconds old, and a size limit of 0 keeps size out of it.
  logger->setRollingFrequency(60);
  logger->setMaximumFileSize(0);

  logger->logMessage(message("a"));
  clock->advance(30);
  logger->logMessage(message("b"));
  // At 30 seconds the file is not old enough yet.
  EXPECT_TRUE(manager->archived.empty());
  clock->advance(31);
  // At 61 seconds the file is over age, so writing "c" first rolls the file that holds "a" and
  // "b".
  logger->logMessage(message("c"));
  ASSERT_EQ(manager->archived.size(), 1u);
  EXPECT_TRUE(manager->archived[0].second);
  EXPECT_EQ(readLines(manager->archived[0].first), (std::vector<std::string>{"a", "b"}));

  std::vector<hv::LogFileInfo> infos = manager->sortedLogFileInfos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_FALSE(infos[0].isArchived);  // the file being written comes first
  EXPECT_EQ(readLines(infos[0].filePath), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(infos[1].isArchived);

  // With no further message the timer rolls the file once it is old enough.
  ASSERT_TRUE(hv::RunLoop::current().runUntil([&] { return !logger->currentLogFilePath(); }, 600));
  // The idle roll archives the file that was being written, the one holding "c".
  ASSERT_EQ(manager->archived.size(), 2u);
  EXPECT_EQ(manager->archived[1].first, infos[0].filePath);
  EXPECT_TRUE(manager->sortedLogFileInfos().at(0).isArchived);
}

TEST_F(LoggingTest, RolledFilesAreZippedWithTheirSignatureLine) {
  hv::Dictionary config = rollingConfig({{"FileLogger_Mac_LogLevel", 0},
                                         {"FileLogger_Mac_FileZipping", true},
                                         {"FileLogger_Mac_MaximumFileSizeInBytes", 400},
                                         {"FileLogger_Mac_MaximumNumberOfLogFiles", 10}});
  // These four values form the signature's "xa:P1-Staging-I1-C1" field. "Staging" is not the
  // all-capitals form, so it gives e:3.
  config.set("Programid", "P1");
  config.set("Environment", "Staging");
  config.set("Institutionid", "I1");
  config.set("Candidateid", "C1");
  useRemoteSettings(config);
  auto page = std::make_shared<HVJavaScriptAccessible>();
  // A "null" result shows in the signature as r:MACOSXDHV, as the regex below expects.
  page->setResultID("null");
  HVJavaScriptAccessible::setJSAccessible(page);

  // A rolled file left unzipped by an earlier run is zipped by the first search.
  std::string folder = rollingFolder();
  // Named like a rolled file from a past run, with an old time stamp, so the first search of the
  // folder treats it as an archive to zip.
  std::string leftover = folder + "/" + hv::LogFileManager::processName() + " 2020-01-01--00-00-00-000.log";
  settingstest::SettingsFixture::writeFile(leftover, "from the last run\n");

  HVLoggingManager::logManager().enableLogging();
  HVLOG_INFO("first file");
  ASSERT_TRUE(hv::RunLoop::current().runUntil(
      [&] { return hv::files::exists(leftover + ".zip") && !hv::files::exists(leftover); }, 60));

  std::vector<std::string> files = rollingLogFiles();
  ASSERT_EQ(files.size(), 1u);
  std::string first = files[0];
  // Changed before filling, so the file that starts after the roll carries r:0.
  page->setResultID("0");
  while (hv::LogFileManager::isActiveLogFile(first)) HVLOG_INFO("filling {:-<80}", "");
  HVLOG_INFO("second file");
  ASSERT_TRUE(hv::RunLoop::current().runUntil(
      [&] { return hv::files::exists(first + ".zip") && !hv::files::exists(first); }, 60));

  hvtest::TempDir out;
  ASSERT_TRUE(SSZipArchive::unzipFileAtPath(first + ".zip", out.path().string()));
  auto entries = hv::files::listDirectory(out.path().string());
  ASSERT_TRUE(entries.ok());
  std::string name = first.substr(first.find_last_of('/') + 1);
  // The zip holds exactly one entry, named like the log file it replaces.
  ASSERT_EQ(*entries, std::vector<std::string>{name});
  std::vector<std::string> lines = readLines((out / name).string());
  ASSERT_GE(lines.size(), 2u);
  std::regex signature(
      R"(#orn#xa:P1-Staging-I1-C1 d:\d\d-\d\d-\d{4} t:\d\d:\d\d tz:\(UTC\+05:30\) loc:\S+ hvv:3\.1\.0 )"
      R"(osv:\d+\.\d+\.\d+ r:MACOSXDHV e:3 guid:([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}))");
  std::smatch firstMatch;
  ASSERT_TRUE(std::regex_match(lines[0], firstMatch, signature)) << lines[0];
  EXPECT_NE(fileText((out / name).string()).find("first file"), std::string::npos);

  // The next file names the page's result and carries the same guid.
  std::vector<std::string> current = readLines(rollingLogFiles().at(0));
  ASSERT_FALSE(current.empty());
  // Only the result field should differ. The comparison starts at " tz:", past the date and time,
  // and so also shows that the guid is the same.
  std::string expected = std::regex_replace(lines[0], std::regex("r:MACOSXDHV"), "r:0");
  EXPECT_EQ(current[0].substr(current[0].find(" tz:")), expected.substr(expected.find(" tz:")));
}

TEST_F(LoggingTest, ThreadsLoggingWhileFilesRollLoseAndMixNoLine) {
  // A 2000-byte file limit with 600 lines forces many rolls while the threads are still writing.
  useRemoteSettings(rollingConfig({{"FileLogger_Mac_LogLevel", 0}, {"FileLogger_Mac_MaximumFileSizeInBytes", 2000}}));
  HVLoggingManager::logManager().enableLogging();
  constexpr int kThreads = 4;
  constexpr int kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) HVLOG_INFO("thread {} line {} end", t, i);
    });
  for (auto& thread : threads) thread.join();

  std::vector<std::string> files = rollingLogFiles();
  EXPECT_GT(files.size(), 10u);
  std::set<std::string> seen;
  // The regex must match the whole line, so a line that mixes the text of two threads, or a cut
  // line, fails to match.
  std::regex line(R"(I [-0-9 :.]{23} \| logging_test : \S+ : \d+ - (thread \d line \d+) end)");
  for (const auto& path : files)
    for (const auto& text : readLines(path)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, line)) << text;
      // A second insert of the same thread and line pair would mean a line was written twice.
      EXPECT_TRUE(seen.insert(m[1]).second) << "twice: " << text;
    }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(LoggingTest, SignatureFieldRules) {
  // Only the exact all-capitals names map to 1 and 2; any other case, or no value, gives 3.
  EXPECT_EQ(CompressingLogFileManager::environmentId(hv::Value("PRODUCTION")), "1");
  EXPECT_EQ(CompressingLogFileManager::environmentId(hv::Value("STAGING")), "2");
  EXPECT_EQ(CompressingLogFileManager::environmentId(hv::Value("Staging")), "3");
  EXPECT_EQ(CompressingLogFileManager::environmentId(hv::Value()), "3");
  // The same zone text that the signature regex expects in its tz field.
  EXPECT_EQ(CompressingLogFileManager::timezone(), "(UTC+05:30)");

  hv::LogFileInfo info{"/logs/a.log", true, 0};
  EXPECT_FALSE(compressor::isCompressed(info));
  EXPECT_EQ(compressor::tempFilePathByAppendingPathExtension(info, "zip"), "/logs/a.log.zip");
  EXPECT_EQ(compressor::fileNameByAppendingPathExtension(info, "zip"), "a.log.zip");
  hv::LogFileInfo zipped{"/logs/a.log.zip", true, 0};
  EXPECT_TRUE(compressor::isCompressed(zipped));
  // A name that already ends in .zip gets no second extension.
  EXPECT_EQ(compressor::fileNameByAppendingPathExtension(zipped, "zip"), "a.log.zip");
  // An info with no path has no temporary path.
  EXPECT_EQ(compressor::tempFilePathByAppendingPathExtension(hv::LogFileInfo{}, "zip"), std::nullopt);
}

TEST_F(LoggingTest, UnwritableLogFolderIsReportedWithItsCause) {
  // A file where the log folder belongs: nothing can be created below it.
  ASSERT_TRUE(hv::files::createDirectory(hv::Paths::library()).ok());
  // A plain file sits where the logs folder belongs, so creating the folder or anything under it
  // fails.
  settingstest::SettingsFixture::writeFile(logs(), "not a folder");
  hv::Status refused = hv::files::createDirectory(logs());
  ASSERT_FALSE(refused.ok());
  // Keeps the part after the last ": " in the error, the system's cause, which the captured stderr
  // must repeat.
  std::string cause = refused.error().description.substr(refused.error().description.rfind(": ") + 2);

  testing::internal::CaptureStderr();
  MLog::setInitialLogPath();
  HVLOG_INFO("nowhere to go");
  useLocalSettings();
  HVLoggingManager::logManager().enableLogging();
  HVLOG_INFO("still nowhere");
  std::string phaseTwo = testing::internal::GetCapturedStderr();
  EXPECT_NE(phaseTwo.find("Cannot create the log folder"), std::string::npos) << phaseTwo;
  // Both the folder and the file failures are reported, and each names the cause found above.
  EXPECT_NE(phaseTwo.find("Cannot create the log file"), std::string::npos) << phaseTwo;
  EXPECT_NE(phaseTwo.find(cause), std::string::npos) << phaseTwo;

  // Rolling mode with zipping must fail too, and report the rolling folder along with the cause.
  useRemoteSettings(rollingConfig({{"FileLogger_Mac_LogLevel", 0}, {"FileLogger_Mac_FileZipping", true}}));
  testing::internal::CaptureStderr();
  HVLoggingManager::logManager().enableLogging();
  HVLOG_ERROR("to the system log only");
  HVLOG_ERROR("and again");
  std::string phaseThree = testing::internal::GetCapturedStderr();
  EXPECT_NE(phaseThree.find(rollingFolder()), std::string::npos) << phaseThree;
  EXPECT_NE(phaseThree.find("Not a directory"), std::string::npos) << phaseThree;
  // The lines still reach the system log even though no file can hold them.
  EXPECT_TRUE(hv::SystemLog::capturedContains("to the system log only"));
  EXPECT_TRUE(hv::SystemLog::capturedContains("and again"));
}

}  // namespace
