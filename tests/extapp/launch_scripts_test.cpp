/*
 * Tests running a shell script from the fixture's folder through HVLaunchScripts::launchScript.
 * Each test checks three outcomes: the returned bool, the error code written into the caller's
 * string, and the JSON reports the fixture's fake records in sentCEPReports. Scripts are written
 * with a chosen file mode and leave their traces under the fixture's home, which the script sees
 * as $HOME. The last test checks cutErrorCode on its own, with a table of messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "extapp/extapp_fixture.h"

namespace extapptest {
namespace {

using HVLaunchScripts::cutErrorCode;

class LaunchScriptsTest : public ExtAppFixture {
 protected:
  // Writes the body as script.sh with the given mode, 0755 by default, then launches it by name
  // from the context built for dir.
  bool run(const std::string& body, std::string& errorCode, mode_t mode = 0755) {
    writeScript(dir / "script.sh", body, mode);
    return HVLaunchScripts::launchScript(contextFor(dir.path()), "script.sh", errorCode, false);
  }
};

TEST_F(LaunchScriptsTest, ScriptGetsLanguageAndVersionAsArgumentsAndSucceedsQuietly) {
  // The code starts out as "stale", so the empty check below proves that a success clears it
  // instead of leaving it as it was.
  std::string code = "stale";
  EXPECT_TRUE(run("printf '%s|%s' \"$1\" \"$2\" > \"$HOME/args\"", code));
  EXPECT_EQ(code, "");
  hv::Result<std::string> args = hv::files::readText((home / "args").string());
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, "ENU|2024");
  EXPECT_TRUE(fake->sentCEPReports().empty());
}

TEST_F(LaunchScriptsTest, FailingScriptGivesItsErrorCodeAndReportsItsFilledJSON) {
  std::string code;
  // The JSON goes to stderr after a log line, and the exit status is 3. The expected code, E42,
  // comes from the object's ErrorCode and not from the exit status. The posted report is that
  // object with %ENV% and %VIRTUALMACHINE% filled in as PROD and No.
  EXPECT_FALSE(run(R"(echo 'starting' >&2
echo '{"errorjson":[{"ErrorCode":"E42","ERRORMSG":"no prefs","env":"%ENV%","vm":"%VIRTUALMACHINE%"}]}' >&2
exit 3)",
                   code));
  EXPECT_EQ(code, "E42");
  std::vector<hvtest::ReceivedCEPReport> reports = fake->sentCEPReports();
  ASSERT_EQ(reports.size(), 1u);
  hv::Result<hv::Value> posted = hv::Value::fromJSON(reports[0].json);
  ASSERT_TRUE(posted.ok()) << reports[0].json;
  const hv::Value& first = (*posted)["errorjson"][0];
  EXPECT_EQ(first["env"], hv::Value("PROD"));
  EXPECT_EQ(first["vm"], hv::Value("No"));
  EXPECT_EQ(first["others"], hv::Value("starting\n"));  // the log line before the object
}

TEST_F(LaunchScriptsTest, SucceedingScriptThatPrintsJSONIsReportedAndStillSucceeds) {
  std::string code;
  EXPECT_TRUE(run(R"(echo '{"status":"warned"}')", code));
  ASSERT_EQ(fake->sentCEPReports().size(), 1u);
  EXPECT_EQ(fake->sentCEPReports()[0].json, R"({"status":"warned"})");
}

TEST_F(LaunchScriptsTest, PlainTextFailureGivesItsCodeButIsNotReported) {
  std::string code;
  EXPECT_FALSE(run("echo 'failed ErrorCode: 42 - prefs locked' >&2; exit 1", code));
  // The code is the text between "ErrorCode:" and the "-", so " 42 " keeps both surrounding
  // blanks. No report is sent because the message holds no JSON.
  EXPECT_EQ(code, " 42 ");  // blanks kept
  EXPECT_TRUE(fake->sentCEPReports().empty());
}

TEST_F(LaunchScriptsTest, UnsafeOrMissingScriptsAreNotRun) {
  std::string code;
  // The modes 0777 and 0775 both leave the script writable by others than its owner. Neither
  // script runs, as the missing "ran" file shows.
  EXPECT_FALSE(run("touch \"$HOME/ran\"", code, 0777));  // writable by others
  EXPECT_FALSE(run("touch \"$HOME/ran\"", code, 0775));  // writable by the group
  EXPECT_FALSE(std::filesystem::exists(home / "ran"));
  EXPECT_FALSE(HVLaunchScripts::launchScript(contextFor(dir.path()), "missing.sh", code, false));
  // Not executable is fine: bash reads it.
  EXPECT_TRUE(run("touch \"$HOME/ran\"", code, 0644));
  EXPECT_TRUE(std::filesystem::exists(home / "ran"));
}

TEST_F(LaunchScriptsTest, HangingScriptIsStoppedAndCountsAsFailure) {
  writeScript(dir / "hang.sh", "sleep 30");
  HVScriptContext context = contextFor(dir.path());
  // A timeout of 0.5 is far shorter than the script's sleep 30, so the run must be cut off and
  // counted as a failure.
  context.timeout = 0.5;
  std::string code;
  EXPECT_FALSE(HVLaunchScripts::launchScript(context, "hang.sh", code, false));
}

TEST_F(LaunchScriptsTest, HugeOutputIsBounded) {
  std::string code;
  // The script writes 8000000 'x' bytes to stdout. The run must still succeed, and the output is
  // not posted because it is not JSON.
  EXPECT_TRUE(run("head -c 8000000 /dev/zero | tr '\\0' 'x'", code));
  EXPECT_TRUE(fake->sentCEPReports().empty());  // not JSON
}

TEST(LaunchScriptErrorCode, CutsBetweenItsMarkers) {
  struct Case {
    std::string message;
    bool json;
    std::optional<std::string> code;
  } cases[] = {
      {R"({"ErrorCode":"E1","ERRORMSG":"x"})", true, "E1"},
      {R"({"errorcode":"E2", "more":1, "errormsg":"x"})", true, "E2"},
      {R"({"ErrorCode":"E3"})", true, std::nullopt},
      {"errorcode:7-x", false, "7"},
      {"ErrorCode: \"9\", extra - end", false, " 9"},
      {"no code here", false, std::nullopt},
  };
  // In JSON form the key is matched without regard to case, and a message with no ERRORMSG after
  // the code gives no code at all (case E3). In plain form the code is cut after "errorcode:" and
  // any blank after the colon is kept.
  for (const Case& c : cases) EXPECT_EQ(cutErrorCode(c.message, c.json), c.code) << c.message;
}

}  // namespace
}  // namespace extapptest
