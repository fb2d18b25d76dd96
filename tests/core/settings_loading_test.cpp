// Loading and layering of the settings: the file (plain and enciphered), the launch
// identity, the command line and the remote configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/HVServiceInterface.h"
#include "core/HVSettings.h"
#include "hv/crash_reporter.h"
#include "hv/paths.h"
#include "settings_fixture.h"

namespace settingstest {
namespace {

using LoadingTest = SettingsFixture;

// Local settings used in both file forms. The nested Properties and the shared secret check that
// both forms keep the one and set the other apart in the same way.
const hv::Dictionary kLocal{
    {"HomePage", "https://exam.example.test/start"},
    {"SecurityLevel", 2},
    {"Properties", hv::Dictionary{{"FileLogger_Mac_LogLevel", 2}}},
    {"ServiceSharedSecret", "shared-secret-of-the-test-0123456789abcdefghijklmn"},
};

TEST_F(LoadingTest, PlainAndEncipheredFilesGiveTheSameSettingsAndKeepSecretsApart) {
  for (bool enciphered : {false, true}) {
    SCOPED_TRACE(enciphered ? "enciphered" : "plain");
    // The enciphered pass writes its key and file over the plain file of the first pass, so each
    // pass reads only its own form.
    if (enciphered) {
      writeKeyResource(kTestKey);
      writeEncipheredSettings(kLocal);
    } else {
      writeSettings(kLocal);
    }
    // The constructor loads the file from the resource folder.
    HVSettings store;
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(store.homePage(), "https://exam.example.test/start");
    EXPECT_EQ(store.dictionary().get("SecurityLevel").intValue(), 2);
    // Secrets are kept apart from the dictionary the rest of the program reads.
    EXPECT_FALSE(store.dictionary().contains("ServiceSharedSecret"));
    // The secret comes back unchanged through shippedSecret under kSharedSecretKey.
    EXPECT_EQ(store.shippedSecret(HVSettings::kSharedSecretKey), kLocal.get("ServiceSharedSecret").description());
    // ... and stand in for an absent hash salt.
    EXPECT_EQ(store.saltValue().description(), kLocal.get("ServiceSharedSecret").description());
    EXPECT_TRUE(store.hasSettings());
  }
}

TEST_F(LoadingTest, UnreadableFilesLeaveAnEmptyStoreWithDefaults) {
  // Each case below is expected to leave the store empty and not loaded, with encValue still 1 and
  // no notification posted.
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"missing file", [] {}},
      {"garbage without a key", [this] { writeFile(resources + "/Settings.plist", "\x01\x02 not a plist"); }},
      {"enciphered with another key",
       [this] {
         // A key other than kTestKey, so the file written next cannot be read back.
         writeKeyResource("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
         writeEncipheredSettings(kLocal);
       }},
      {"enciphered without its key", [this] { writeEncipheredSettings(kLocal); }},
      {"a list, not a dictionary",
       [this] {
         writeFile(resources + "/Settings.plist", hv::Value(hv::Array{1, 2}).toXMLPropertyList());
       }},
      // Neither may hang the start or read without end.
      {"a link to an endless device",
       [this] { ASSERT_EQ(::symlink("/dev/zero", (resources + "/Settings.plist").c_str()), 0); }},
      {"a pipe without a writer", [this] { ASSERT_EQ(::mkfifo((resources + "/Settings.plist").c_str(), 0644), 0); }},
      {"larger than a settings file may be",
       [this] {
         writeFile(resources + "/Settings.plist", "<");
         // 1 << 30 makes a file of 1 GiB that takes little disk space, past any size a settings
         // file may have.
         ASSERT_EQ(::truncate((resources + "/Settings.plist").c_str(), 1LL << 30), 0);  // sparse
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the previous case are removed so each case starts from its own files only; a
    // failed remove of a missing file is ignored.
    std::remove((resources + "/Settings.plist").c_str());
    std::remove((resources + "/SettingsKey.plist").c_str());
    c.prepare();
    HVSettings store;
    EXPECT_FALSE(store.isLoaded());
    EXPECT_TRUE(store.dictionary().empty());
    EXPECT_FALSE(store.hasSettings());
    EXPECT_EQ(store.encValue().description(), "1");
    EXPECT_TRUE(posted.empty());
  }
}

TEST_F(LoadingTest, Format1IdentityConfiguresServiceAndSettings) {
  writeSettings({{"RemoteConfigURL", "https://config.example.test/cfg"}, {"AgentIdentifier", "agent-7"}});
  // The identity is trimmed of the spaces and tab around it and split on - into program,
  // environment, institution and candidate.
  setIdentity("  PRG-ENV-INST-CAND\t");
  // The user identity file is updated only when it exists.
  std::string identityFile = hv::Paths::applications() + "/ORN/Halvane.plist";
  // The file exists and holds an unrelated key, so the load updates it and must keep that key.
  writeFile(identityFile, hv::Value(hv::Dictionary{{"other", "kept"}}).toXMLPropertyList());
  internet = false;  // stop after the identity; no fetch

  HVSettings store;
  EXPECT_EQ(service->program(), "PRG");
  EXPECT_EQ(service->environment(), "ENV");
  EXPECT_EQ(service->institution(), "INST");
  EXPECT_EQ(service->candidate(), "CAND");
  EXPECT_EQ(service->agentIdentifier(), "agent-7");
  EXPECT_EQ(service->language(), "FRC");
  EXPECT_EQ(service->version(), "3.1.0");
  EXPECT_EQ(service->fingerPrint(), "5D1C2A3B-0000-4000-8000-00000000ABCD");
  EXPECT_EQ(service->configURL(), "https://config.example.test/cfg");
  // The dash form carries no fallback domain.
  EXPECT_EQ(service->fallBackDomain(), "");
  EXPECT_EQ(store.GUIDString(), "PRG-ENV-INST-CAND");
  EXPECT_EQ(store.language().description(), "FRC");
  EXPECT_EQ(store.currentGUIDSettings().get("Program").description(), "PRG");
  EXPECT_EQ(store.currentGUIDSettings().get("ConfigURL").description(), "https://config.example.test/cfg");
  // Institutioncode is set only from the command line, so it is missing here.
  EXPECT_FALSE(store.currentGUIDSettings().contains("Institutioncode"));

  // Reads the file back to show that the four identity fields were written beside the kept key.
  auto file = hv::Value::fromPropertyList(*hv::files::readFile(identityFile));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)["programId"].description(), "PRG");
  EXPECT_EQ((*file)["environment"].description(), "ENV");
  EXPECT_EQ((*file)["institutionId"].description(), "INST");
  EXPECT_EQ((*file)["candidateID"].description(), "CAND");
  EXPECT_EQ((*file)["other"].description(), "kept");
  EXPECT_TRUE(posted.empty());
}

TEST_F(LoadingTest, IdentityFileIsNeverCreated) {
  writeSettings({{"RemoteConfigURL", "https://config.example.test/cfg"}});
  setIdentity("PRG-ENV-INST-CAND");
  internet = false;
  HVSettings store;
  // The identity file is absent before the load and stays absent.
  EXPECT_FALSE(hv::files::exists(hv::Paths::applications() + "/ORN/Halvane.plist"));
}

TEST_F(LoadingTest, ProgramFromALaunchingLinkIsKept) {
  writeSettings({{"RemoteConfigURL", "https://config.example.test/cfg"}});
  setIdentity("PRG-ENV-INST-CAND");
  internet = false;
  // A program already set on the service, as by a launching link, is not overwritten by the
  // identity, and programID stays null; the other fields still come from the identity.
  service->setProgram("LINKPRG");
  HVSettings store;
  EXPECT_EQ(service->program(), "LINKPRG");
  EXPECT_TRUE(store.programID().isNull());
  EXPECT_EQ(service->environment(), "ENV");
}

TEST_F(LoadingTest, Format2IdentityTakesTheFallbackDomain) {
  writeSettings({{"RemoteConfigURL", "https://config.example.test/cfg"}});
  // This form separates eight fields with the separator written here with backslashes; fields
  // three, four, five and eight give program, environment, institution and candidate, and field
  // seven the fallback domain.
  setIdentity("a\\$\\$b\\$\\$PRG\\$\\$ENV\\$\\$INST\\$\\$x\\$\\$https://fallback.example.test\\$\\$CAND");
  internet = false;
  HVSettings store;
  EXPECT_EQ(service->program(), "PRG");
  EXPECT_EQ(service->environment(), "ENV");
  EXPECT_EQ(service->institution(), "INST");
  EXPECT_EQ(service->candidate(), "CAND");
  EXPECT_EQ(store.getFallbackDomain(), "https://fallback.example.test");
  // Offline with a fallback domain: its host is checked too.
  EXPECT_EQ(internetChecks, (std::vector<std::string>{"config.example.test", "fallback.example.test"}));
  EXPECT_TRUE(posted.empty());
}

TEST_F(LoadingTest, IdentityInNeitherFormPostsTheThreeFailuresInOrder) {
  // Five dash fields, the $$ separator without backslashes, a first field of bytes that are not
  // plain text, and no identity at all: each fits neither form.
  for (const char* identity : {"A-B-C-D-E", "a$$b$$c$$d$$e$$f$$g$$h", "\xff\xfe-b-c-d", ""}) {
    SCOPED_TRACE(identity);
    posted.clear();
    writeSettings({{"RemoteConfigURL", "https://config.example.test/cfg"}, {"HomePage", "https://h.test"}});
    if (*identity)
      setIdentity(identity);
    else
      (void)hv::files::removeXattr(bundle, "com.apple.application-instance");  // absent is what is wanted
    HVSettings store;
    // The three failures come in this order and set all three flags, while no fetch is made.
    ASSERT_EQ(postedNames(), (std::vector<std::string>{"HVSettingsExternalConfigFailed", "HVSettingsServerError",
                                                       "SecureConnectionFailed"}));
    EXPECT_EQ(posted[0].userInfo["ErrorTitle"].description(), "Configuration Error");
    EXPECT_EQ(posted[1].userInfo["ErrorTitle"].description(), "Server Error");
    EXPECT_EQ(posted[2].userInfo["ErrorTitle"].description(), "TLS Error");
    std::string tls = posted[2].userInfo["ErrorText"].description();
    EXPECT_NE(tls.find("connection to config.example.test due to"), std::string::npos);
    EXPECT_NE(tls.find("certificate.\r\nThis could be"), std::string::npos);
    EXPECT_TRUE(store.externalErrorOccured());
    EXPECT_TRUE(store.externalServerError());
    EXPECT_TRUE(store.externalhttpTLSError());
    EXPECT_EQ(store.serverError().get("ErrorText").description(),
              "We are currently experiencing connection issues. Please close the Halvane and try again later.");
    EXPECT_EQ(service->fetches, 0);
    // The local settings are not lost.
    EXPECT_EQ(store.homePage(), "https://h.test");
  }
}

TEST_F(LoadingTest, ShortConfigurationURLSkipsTheRemoteConfigurationSilently) {
  // A configuration URL too short to use skips the fetch without notifications or flags.
  writeSettings({{"RemoteConfigURL", "x"}, {"HomePage", "https://local.test"}});
  HVSettings store;  // no identity either: still silent
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(service->fetches, 0);
  EXPECT_EQ(store.homePage(), "https://local.test");
  EXPECT_FALSE(store.externalErrorOccured());
}

TEST_F(LoadingTest, RemoteConfigurationReplacesTheLocalSettingsWhole) {
  // Clears the shared crash reporter so that only the one set up by this load is checked.
  hv::CrashReporter::setShared(nullptr);
  hv::Dictionary remote{
      {"HomePage", "https://remote.test"},
      {"XmlId", "xml-1"},
      {"Properties", hv::Dictionary{{"RaygunAPIKey", "rg-key"}, {"RaygunEndPoint", "https://rg.test"}}}};
  auto store = loadRemote(remote, {{"HomePage", "https://local.test"},
                                   {"SecurityLevel", 2},
                                   {"WebSocketServerPort", 8500},
                                   {"RemoteErrorURL", "https://errors.local.test"}});
  EXPECT_TRUE(isExternalConfiguration);
  EXPECT_EQ(store->homePage(), "https://remote.test");
  // The remote dictionary replaces the local one whole, so the local SecurityLevel is gone.
  EXPECT_FALSE(store->dictionary().contains("SecurityLevel"));
  // The local command channel's port stays what the bundle ships.
  EXPECT_EQ(store->shippedValue("WebSocketServerPort"), hv::Value(8500));
  EXPECT_EQ(store->securityLevel(), 3u);  // the remote has none: default, online
  // The remote has no RemoteErrorURL, so the local one is used.
  EXPECT_EQ(store->errorURL().description(), "https://errors.local.test");
  EXPECT_EQ(service->Enc(), "1");
  EXPECT_EQ(service->Salt(), "Rk4vTq9WmZ2pXs7LcN3bHy8GdF5jQa1UeV6tKo0MwPr2SxYn4C")
      << "the shipped secret is the default salt";
  EXPECT_TRUE(posted.empty());

  hv::CrashReporter& reporter = hv::CrashReporter::shared();
  // The crash reporter is set up from the remote Properties keys, with the program and XmlId as
  // custom data.
  EXPECT_TRUE(reporter.hasApiKey());
  EXPECT_TRUE(reporter.isCrashReportingEnabled());
  EXPECT_EQ(reporter.crashReportingApiEndpoint(), "https://rg.test");
  EXPECT_EQ(reporter.customData().get("program").description(), "PRG");
  EXPECT_EQ(reporter.customData().get("XmlId").description(), "xml-1");
}

TEST_F(LoadingTest, RemoteErrorURLOfTheConfigurationWins) {
  auto store = loadRemote({{"HomePage", "https://remote.test"}, {"RemoteErrorURL", "https://errors.remote.test"}},
                          {{"RemoteErrorURL", "https://errors.local.test"}});
  EXPECT_EQ(store->errorURL().description(), "https://errors.remote.test");
}

TEST_F(LoadingTest, FailedFetchRaisesExactlyOneFlag) {
  struct Case {
    // With both errors only the server error is reported; with neither, the configuration failure
    // is.
    bool server, tls;
    const char* notification;
  } cases[] = {{true, false, "HVSettingsServerError"},
               {false, true, "SecureConnectionFailed"},
               {true, true, "HVSettingsServerError"},
               {false, false, "HVSettingsExternalConfigFailed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notification);
    posted.clear();
    // A fresh service for each case, so the answers of one case cannot carry into the next;
    // service points at it through the shared instance that owns it.
    HVServiceInterface::setSharedInstance(std::make_unique<FakeService>());
    service = static_cast<FakeService*>(&HVServiceInterface::sharedInstance());
    service->answerServerError = c.server;
    service->answerTLSError = c.tls;
    writeSettings({{"RemoteConfigURL", "https://config.example.test/cfg"}, {"HomePage", "https://local.test"}});
    setIdentity("PRG-ENV-INST-CAND");
    HVSettings failing;
    ASSERT_EQ(postedNames(), std::vector<std::string>{c.notification});
    // These notifications carry no user info.
    EXPECT_TRUE(posted[0].userInfo.isNull());
    EXPECT_EQ(failing.externalServerError(), std::string(c.notification) == "HVSettingsServerError");
    EXPECT_EQ(failing.externalhttpTLSError(), std::string(c.notification) == "SecureConnectionFailed");
    EXPECT_EQ(failing.externalErrorOccured(), std::string(c.notification) == "HVSettingsExternalConfigFailed");
    EXPECT_FALSE(isExternalConfiguration);
    EXPECT_EQ(failing.homePage(), "https://local.test");  // nothing of the local state is lost
  }
}

TEST_F(LoadingTest, NoInternetKeepsTheLocalSettingsWithoutFlags) {
  internet = false;
  auto store = loadRemote({{"HomePage", "https://remote.test"}}, {{"HomePage", "https://local.test"}});
  // Offline the fetch is never made, so the remote HomePage is never seen.
  EXPECT_EQ(service->fetches, 0);
  EXPECT_EQ(store->homePage(), "https://local.test");
  EXPECT_TRUE(posted.empty());
  EXPECT_FALSE(store->externalErrorOccured() || store->externalServerError() || store->externalhttpTLSError());
}

TEST_F(LoadingTest, ExitLogFromTheCommandLine) {
  std::string defaultPath = hv::Paths::home() + "/library/Caches/ORN/ORNExitCode.log";
  std::string given = (dir / "exit.log").string();
  // -exitlog alone gives the default path and an empty value gives none; a given path is kept,
  // with ~ expanded and a newline dropped.
  struct Case {
    std::vector<std::string> extra;
    std::optional<std::string> expected;
  } cases[] = {
      {{"-exitlog"}, defaultPath},  {{"-exitlog", ""}, std::nullopt},
      {{"-exitlog", given}, given}, {{"-exitlog", "~/codes\n.log"}, hv::Paths::home() + "/codes.log"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected.value_or("none"));
    // Keeps only the program name, then adds this case's options.
    args.resize(1);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // A stale code is written where the path is expected, so its removal by the load can be
    // checked.
    if (c.expected) writeFile(*c.expected, "5");
    auto store = loadRemote({{"HomePage", "https://remote.test"}});
    EXPECT_EQ(store->commandLineExitCodePath(), c.expected);
    EXPECT_EQ(store->exitcodeFilePath(), c.expected);
    // A stale code of an earlier run is removed.
    if (c.expected) {
      EXPECT_FALSE(hv::files::exists(*c.expected));
    }
  }
}

TEST_F(LoadingTest, RemoteExitLogWinsAndFailedFetchStillGetsTheCommandLinePath) {
  std::string given = (dir / "exit.log").string();
  args = {"Halvane", "-exitlog", given, "-testcompletelog"};
  writeFile(given, "9");
  auto store = loadRemote({{"HomePage", "https://remote.test"}, {"ExitLog", "/remote/exit.log"}});
  // The remote ExitLog wins, and the file at the command-line path is left in place.
  EXPECT_EQ(store->exitcodeFilePath(), "/remote/exit.log");
  EXPECT_TRUE(hv::files::exists(given));
  EXPECT_EQ(store->testCompleteLogPath().description(), hv::Paths::home() + "/library/Caches/ORN/ORNTestComplete.log");

  // With no configuration the fetch fails, so the new store falls back to the command-line path
  // and removes its stale code.
  service->config.reset();
  HVSettings failed;
  EXPECT_EQ(failed.exitcodeFilePath(), given);
  EXPECT_FALSE(hv::files::exists(given));
}

TEST_F(LoadingTest, CommandLineParametersOfTheService) {
  writeSettings({{"RemoteConfigURL", "https://config.example.test/cfg"}});
  setIdentity("PRG-ENV-INST-CAND");
  internet = false;

  // The newline inside -params is dropped, and -params makes -configurl ignored.
  args = {"Halvane", "-params", "a=1\n&b=2", "-configurl", "https://other.test/c", "-isUpgrade", "x"};
  {
    HVSettings store;
    EXPECT_EQ(service->params(), "a=1&b=2");
    EXPECT_EQ(service->configURL(), "https://config.example.test/cfg") << "-configurl is ignored with -params";
    EXPECT_TRUE(service->isUpgrade());
  }
  // Spaces in the URL and the code are percent-encoded; a trailing -isUpgrade without an argument
  // counts as not given.
  args = {"Halvane", "-configurl", "https://other.test/c d", "-institutioncode", "IC 1", "-isUpgrade"};
  {
    HVSettings store;
    EXPECT_EQ(service->configURL(), "https://other.test/c%20d");
    EXPECT_EQ(service->institutionCode(), "IC%201");
    EXPECT_EQ(store.institutionCode().description(), "IC%201");
    EXPECT_EQ(store.currentGUIDSettings().get("Institutioncode").description(), "IC%201");
    EXPECT_FALSE(service->isUpgrade()) << "-isUpgrade needs an argument after it";
  }
  args = {"Halvane", "-url", "https://exam.test/path/"};  // unreachable: parameters
  // The parameters are cleared on the service between loads, so each -url case starts without
  // them.
  service->setParams(std::nullopt);
  {
    HVSettings store;
    // For an unreachable -url, the host and path, without the scheme and trailing slash, become
    // the parameters.
    EXPECT_EQ(service->params(), "exam.test/path");
  }
  args = {"Halvane", "-url", "https://reachable.test/start"};  // a start URL
  service->setParams(std::nullopt);
  {
    HVSettings store;
    EXPECT_EQ(service->params(), std::nullopt);
  }
  args = {"Halvane", "-params", "", "-configurl"};  // empty value, option without a value
  {
    HVSettings store;
    // An empty value and an option at the end without a value both count as not given, so the
    // configuration URL comes from the file.
    EXPECT_EQ(store.commandLineParams(), std::nullopt);
    EXPECT_EQ(store.commandLineConfigUrl(), std::nullopt);
    EXPECT_EQ(service->configURL(), "https://config.example.test/cfg");
  }
}

TEST_F(LoadingTest, DeleteOnlyRemovesTheLauncherAndItsInstallerArchives) {
  std::string folder = (dir / "Downloads").string();
  launcherPath = folder + "/HVLauncher.app";
  ASSERT_TRUE(hv::files::createDirectory(*launcherPath + "/Contents").ok());
  writeFile(folder + "/installer.zip", "zip");
  writeFile(folder + "/unrelated.zip", "zip");
  // The where-from attribute of installer.zip names a download page and that of unrelated.zip does
  // not; only the first file is removed.
  hv::Data fromDownload = hv::Value(hv::Array{"https://site.test/Mac/download.aspx?id=1"}).toBinaryPropertyList();
  hv::Data fromElsewhere = hv::Value(hv::Array{"https://site.test/other"}).toBinaryPropertyList();
  ASSERT_TRUE(
      hv::files::setXattr(folder + "/installer.zip", "com.apple.metadata:kMDItemWhereFroms", fromDownload).ok());
  ASSERT_TRUE(
      hv::files::setXattr(folder + "/unrelated.zip", "com.apple.metadata:kMDItemWhereFroms", fromElsewhere).ok());
  args = {"Halvane", "-deleteOnly"};

  auto store = loadRemote({{"HomePage", "https://remote.test"}});
  // With -deleteOnly, the store answers that the program should quit.
  EXPECT_TRUE(store->quitHalvane());
  EXPECT_FALSE(hv::files::exists(*launcherPath));
  EXPECT_FALSE(hv::files::exists(folder + "/installer.zip"));
  EXPECT_TRUE(hv::files::exists(folder + "/unrelated.zip"));
}

TEST_F(LoadingTest, ResetSettingsBuildsANewSharedStore) {
  writeSettings({{"HomePage", "https://one.test"}});
  HVSettings::resetSettings();
  EXPECT_EQ(HVSettings::settings().homePage(), "https://one.test");
  writeSettings({{"HomePage", "https://two.test"}});
  // settings() keeps answering the store built by the last resetSettings, so rewriting the file
  // changes nothing until the next reset.
  EXPECT_EQ(HVSettings::settings().homePage(), "https://one.test");
  HVSettings::resetSettings();
  EXPECT_EQ(HVSettings::settings().homePage(), "https://two.test");
}

}  // namespace
}  // namespace settingstest
