/*
 * Tests how the process list is built and read: the page's XML listing with its active, blacklist
 * and whitelist flags, the kernel records of real children with awkward names, names and flags
 * merged in from the simulated desktop, NBProcess name and ownership rules, parsing of stat lines,
 * and which pids signalOwnProcess accepts. The fixture tests start real children through the
 * fixture's children and change settings through setting(). The two plain TEST cases use only the
 * process types and a local NamedProcesses.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "core/HVSettings.h"
#include "hv/process_table.h"
#include "hv/sim/desktop.h"
#include "lockdown/process_manager_fixture.h"
#include "scripting/HVJavaScriptAccessible.h"

namespace lockdowntest {
namespace {

using ProcessListTest = ProcessManagerFixture;

// The page's process list: one line per process with the activity, block and allow flags.
TEST_F(ProcessListTest, ThePagesProcessListMarksActiveBlockedAndAllowedProcesses) {
  // Each list mixes an exact name with a trailing-star pattern. The second child matches both star
  // patterns, while the third matches only the blocked one.
  setting("ProcessesToQuitOnLaunch", list({"Tom&Jerry", "zoom*"}));
  setting("PermittedApplications", list({"lockdown_tests", "zoomhelp*"}));
  const pid_t blocked = children.start("Tom&Jerry");
  const pid_t allowed = children.start("zoomhelper");
  const pid_t stopped = children.start("zoomother");
  ::kill(stopped, SIGSTOP);
  // The child is confirmed stopped before the list is read, so its active flag is 0 and does not
  // depend on how quickly the signal lands.
  ASSERT_TRUE(children.waitUntilStopped(stopped));
  // The expected user column is the name the shared process info gives for the real uid.
  const std::string user = *NBProcessInfo::sharedProcessInfo().getUsernameForUID(::getuid());
  const std::string xml = HVJavaScriptAccessible().getProcessesAsXML();
  // rfind from position 0 checks only the prefix, so this asserts that the document opens with the
  // tag and a CRLF.
  EXPECT_EQ(xml.rfind("<Processes>\r\n", 0), 0u);
  EXPECT_TRUE(xml.ends_with("\r\n</Processes>\r\n"));
  // Builds the exact line expected for one process. The application attribute is always expected
  // as 0 in this test.
  auto line = [](pid_t pid, const char* name, const char* active, const char* blacklist, const char* whitelist,
                 const std::string& user) {
    return fmt::format(
        "<Process id=\"{}\" name=\"{}\" active=\"{}\" application=\"0\" blacklist=\"{}\" "
        "whitelist=\"{}\" user=\"{}\" />\r\n",
        pid, name, active, blacklist, whitelist, user);
  };
  // The ampersand must appear escaped as &amp; inside the attribute. On failure the whole XML is
  // printed.
  EXPECT_NE(xml.find(line(blocked, "Tom&amp;Jerry", "1", "1", "0", user)), std::string::npos) << xml;
  // Allowed wins over blocked; a stopped process is not active.
  EXPECT_NE(xml.find(line(allowed, "zoomhelper", "1", "0", "1", user)), std::string::npos);
  // The third child matches the blocked pattern but not the permitted one, so blacklist is 1.
  // Because it is stopped, active is 0.
  EXPECT_NE(xml.find(line(stopped, "zoomother", "0", "1", "0", user)), std::string::npos);
}

TEST_F(ProcessListTest, RealProcessesAreListedWithTheirKernelNamesUsersAndStates) {
  // Names that break naive parsing: parentheses and blanks, quotes, markup, a line break,
  // and one past the kernel's 15 bytes.
  const std::vector<std::string> names{"a) b (c", "q\"'uote", "<b>&amp;", "line\nbreak", "averyveryverylongname"};
  std::vector<pid_t> pids;
  for (const std::string& name : names) pids.push_back(children.start(name));
  ::kill(pids[0], SIGSTOP);
  ASSERT_TRUE(children.waitUntilStopped(pids[0]));

  // One snapshot is taken, and each child is looked up in it with the fixture's find.
  std::vector<NBProcess> list = NBProcessInfo::sharedProcessInfo().allProcesses();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    std::optional<NBProcess> p = find(list, pids[i]);
    ASSERT_TRUE(p);
    // The kernel keeps 15 bytes of a name. The first four names are shorter and stay whole, while
    // "averyveryverylongname" becomes "averyveryverylo".
    EXPECT_EQ(p->name, names[i].substr(0, 15));
    // With no workspace entry, the application name equals the kernel name.
    EXPECT_EQ(p->appName, p->name);
    EXPECT_EQ(p->uid, ::geteuid());
    EXPECT_EQ(p->user, hv::ProcessTable::userName(::geteuid()));
    EXPECT_TRUE(p->isOwnedByCurrentUser());
    EXPECT_TRUE(p->isBackgroundOnly);  // not a workspace application
    // Only the first child was sent SIGSTOP.
    EXPECT_EQ(p->processState, i == 0 ? NBProcessStateStopped : NBProcessStateRunning);
  }
  // Process 1 is there too, owned by the system.
  std::optional<NBProcess> init = find(list, 1);
  ASSERT_TRUE(init);
  EXPECT_TRUE(init->isOwnedBySystemUser());
}

TEST_F(ProcessListTest, TheWorkspaceGivesNamesBundlesAndTheForegroundFlag) {
  // A kernel name cut at 15 bytes takes the workspace's longer name that begins with it;
  // another workspace name becomes the display name.
  pid_t cut = startApplication("Microsoft Teams Helper");
  // This real child gets a workspace entry, added next, whose name is unrelated to its kernel
  // name.
  pid_t other = children.start("teamsd");
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"Teams", "com.example.teams", other});
  // An application that only the simulation runs, and an agent without a Dock icon.
  hv::SimDesktop::shared().addRunningApplication(hv::SimApplication{"Notes", "com.apple.Notes", 1999001});
  // Pids 1999001 and 1999002 are listed only by the simulated desktop. Setting regular to false
  // makes this entry the agent case.
  hv::SimApplication agent{"Helper Agent", "com.example.agent", 1999002};
  agent.regular = false;
  hv::SimDesktop::shared().addRunningApplication(agent);

  std::vector<NBProcess> list = NBProcessInfo::sharedProcessInfo().allProcesses();
  ASSERT_TRUE(find(list, cut));
  // The child's kernel name is its first 15 bytes, yet the record carries the full workspace name.
  // As a regular workspace application it is not background-only.
  EXPECT_EQ(find(list, cut)->name, "Microsoft Teams Helper");
  EXPECT_FALSE(find(list, cut)->isBackgroundOnly);
  ASSERT_TRUE(find(list, other));
  EXPECT_EQ(find(list, other)->name, "teamsd");
  // The workspace name does not begin with "teamsd", so name keeps the kernel name and only
  // displayName takes the workspace name.
  EXPECT_EQ(find(list, other)->displayName(), "Teams");
  ASSERT_TRUE(find(list, 1999001));
  EXPECT_EQ(find(list, 1999001)->name, "Notes");
  // An entry with no process behind it is still reported as running.
  EXPECT_EQ(find(list, 1999001)->processState, NBProcessStateRunning);
  EXPECT_FALSE(find(list, 1999001)->isBackgroundOnly);
  ASSERT_TRUE(find(list, 1999002));
  // agent.regular is false, so this entry is background-only.
  EXPECT_TRUE(find(list, 1999002)->isBackgroundOnly);

  // Once asked to quit, an application counts as background-only even with windows.
  hv::SimDesktop::shared().addWindow(hv::SimWindow{1999001, hv::Rect{0, 0, 800, 600}, 0});
  // Adding the name to the dynamic exclude list turns the flag on, even though an 800x600 window
  // was just given to that pid.
  NBProcessInfo::sharedProcessInfo().addAppToDynamicExcludeList("Notes");
  EXPECT_TRUE(find(NBProcessInfo::sharedProcessInfo().allProcesses(), 1999001)->isBackgroundOnly);
}

TEST(NBProcessTest, NameRulesOwnershipAndEquality) {
  struct Case {
    const char* kernel;
    const char* workspace;
    const char* name;
    const char* displayName;
  };
  // Each case sets a workspace name on a record built from a kernel name. A longer name that
  // begins with the kernel name replaces it. An unrelated name only becomes the display name. A
  // LaunchCFMApp kernel name is replaced outright.
  for (const Case& c :
       {Case{"Microsoft Team", "Microsoft Teams", "Microsoft Teams", "Microsoft Teams"},
        Case{"teamsd", "Teams", "teamsd", "Teams"}, Case{"LaunchCFMApp", "Old App", "Old App", "Old App"},
        Case{"Safari", "Safari", "Safari", "Safari"}}) {
    // The third constructor argument is the pid.
    NBProcess p{c.kernel, c.kernel, 10};
    p.setName(c.workspace);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.displayName(), c.displayName);
  }
  NBProcess system{"daemon", "daemon", 1};
  // A uid of 499 counts as system-owned and 500 does not, so the boundary lies between them.
  system.uid = 499;
  EXPECT_TRUE(system.isOwnedBySystemUser());
  system.uid = 500;
  EXPECT_FALSE(system.isOwnedBySystemUser());
  // Equality looks only at the pid: different names with the same pid 7 compare equal. The
  // fixture's byPid relies on this.
  EXPECT_EQ((NBProcess{"a", "a", 7}), (NBProcess{"b", "b", 7}));
}

TEST(ProcessTableTest, StatLinesParseWhateverTheNameHolds) {
  struct Case {
    const char* stat;
    bool parses;
    const char* command;
    char state;
    pid_t parent;
  };
  // The cases require the command to run up to the last ')', so "42 (a) b (c) T 7 1" yields "a) b
  // (c" with state T and parent 7. A missing parenthesis, a non-numeric pid, a missing parent
  // field or an empty line must fail to parse.
  for (const Case& c :
       {Case{"42 (sleep) S 7 42 42 0", true, "sleep", 'S', 7}, Case{"42 (a) b (c) T 7 1", true, "a) b (c", 'T', 7},
        Case{"42 (line\nbreak) R 1 1", true, "line\nbreak", 'R', 1}, Case{"42 () Z 3 3", true, "", 'Z', 3},
        Case{"42 sleep S 7", false, "", 0, 0}, Case{"x (sleep) S 7", false, "", 0, 0},
        Case{"42 (sleep) S", false, "", 0, 0}, Case{"", false, "", 0, 0}}) {
    SCOPED_TRACE(c.stat);
    std::optional<hv::ProcessEntry> e = hv::ProcessTable::parseStat(c.stat);
    ASSERT_EQ(e.has_value(), c.parses);
    // A rejected line has no fields to compare.
    if (!e) continue;
    EXPECT_EQ(e->pid, 42);
    EXPECT_EQ(e->command, c.command);
    EXPECT_EQ(e->state, c.state);
    EXPECT_EQ(e->parentPid, c.parent);
  }
}

TEST(ProcessTableTest, SignalsReachOnlyOurOwnProcesses) {
  NamedProcesses children;
  pid_t mine = children.start("hvmine");
  // startOrphan gives a process that isDescendantOfSelf rejects, unlike start.
  pid_t orphan = children.startOrphan("hvnotmine");
  EXPECT_TRUE(hv::ProcessTable::isDescendantOfSelf(mine));
  EXPECT_FALSE(hv::ProcessTable::isDescendantOfSelf(orphan));
  // Pid 0, init, this process, its parent and the orphan are all refused.
  for (pid_t refused : {pid_t(0), pid_t(1), ::getpid(), ::getppid(), orphan})
    EXPECT_FALSE(hv::ProcessTable::signalOwnProcess(refused, SIGSTOP).ok()) << refused;
  // In these tests state() returns 'T' for stopped and '\0' for no process. The orphan is neither:
  // no refused call reached it.
  EXPECT_NE(NamedProcesses::state(orphan), 'T');
  EXPECT_NE(NamedProcesses::state(orphan), '\0');
  EXPECT_TRUE(hv::ProcessTable::signalOwnProcess(mine, SIGKILL).ok());
  // The kill is confirmed before the same pid is tried again.
  EXPECT_TRUE(children.waitUntilKilled(mine));
  // A pid that has gone is refused, not mistaken for another process.
  EXPECT_FALSE(hv::ProcessTable::signalOwnProcess(mine, SIGKILL).ok());
}

}  // namespace
}  // namespace lockdowntest
