/*
 * Tests how the service client builds and sends error reports and describes the machine and its
 * screens, against the fixture's fake service. Each test sets facts on the fixture's client
 * through its setters or providers, calls a report or description method, and reads back what the
 * fake received or what the method returned. A full report carries its query parameters and form
 * fields in a fixed order, and its session JSON and display list have fixed key orders. One test
 * runs a report against a peer that never answers, to show the report runs alongside the main loop
 * and that `finishReports` waits for it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/service_fixture.h"
#include "hv/crypto.h"
#include "hv/run_loop.h"
#include "support/later_answer.h"
#include "support/silent_peer.h"
#include "support/wait_bounds.h"

namespace servicetest {
namespace {

using hvtest::ReceivedErrorReport;
using hvtest::ServiceRequest;

// Keeps the names in the order received, duplicates included, so the tests can check both which
// names were sent and in what order.
std::vector<std::string> namesOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> names;
  for (const auto& p : pairs) names.push_back(p.first);
  return names;
}

// Adds helpers that give the fixture's client a full set of device facts and a single screen, so
// the fields that depend on them are filled.
class ErrorReportTest : public ServiceFixture {
 protected:
  // Every fact here ends up as a key of the session JSON; without them those keys are left out, as
  // the bare-client test shows.
  void setDeviceFacts() {
    client->setUUID("UUID-1");
    client->setHalvaneVersion("3.1.0");
    client->setHalvaneType("MacOSXHV");
    client->setProcessorDetails("Apple M2");
    client->setIsRemoteDesktopEnabled("false");
    client->setIsVirtualMachineDetected("false");
    client->setActiveMacAddress("aa:bb");
    client->setMacAddress("cc:dd");
    client->setModel("MacBookPro18,3");
    client->setNetworkname("Wi-Fi");
    client->setMachineID("M-1");
    client->setOSVersion("14.2.1");
    client->setSerial("SER-1");
    client->setSystemMemory("16 GB");
  }

  // Replaces the simulated desktop's screens with one 1920x1080 screen, so the display list has a
  // single known entry.
  void oneScreen() {
    client->setScreensProvider([] {
      HVScreenFacts s;
      s.frame = {0, 0, 1920, 1080};
      s.displayID = 7;
      return std::vector<HVScreenFacts>{s};
    });
  }
};

// With "XmlId" set to "X", the agent identifier becomes "Halvane/X"; the short reports below,
// without it, send plain "Halvane".
TEST_F(ErrorReportTest, FullReportSendsItsQueryAndBodyInOrder) {
  HVSettings::settings().mutableDictionary().set("XmlId", "X");
  client->setInstitutionCode("IC");
  setDeviceFacts();
  oneScreen();
  // Long enough for a line break in its Base64 form.
  std::string issuer = "CN=Test Issuing Authority For Loopback Certificates, O=Example Org";
  // The two "6" arguments become ErrorList and ErrorType, the `true` becomes Exited "1", and only
  // the "BrowserState" key of the extra dictionary is sent; "Other" is dropped.
  client->reportError("Duplicate screen is Detected", issuer, "PUBLIC-KEY", "6", "6", true,
                      hv::Dictionary{{"BrowserState", "Loading"}, {"Other", "x"}});

  std::vector<ReceivedErrorReport> reports = fake->sentErrorReports();
  ASSERT_EQ(reports.size(), 1u);
  const ReceivedErrorReport& r = reports[0];
  EXPECT_EQ(namesOf(r.params),
            (std::vector<std::string>{"AgentIdentifier", "Environment", "Programid", "Language", "Institutionid",
                                      "Candidateid", "FingerPrint", "Institutioncode", "ErrorList", "ErrorType",
                                      "Exited", "BrowserState", "DomainPublicKeyIssuer", "sc"}));
  EXPECT_EQ(r.param("AgentIdentifier"), "Halvane/X");
  EXPECT_EQ(r.param("FingerPrint"), "FP-1");
  EXPECT_EQ(r.param("ErrorList"), "6");
  EXPECT_EQ(r.param("ErrorType"), "6");
  EXPECT_EQ(r.param("Exited"), "1");
  EXPECT_EQ(r.param("BrowserState"), "Loading");
  std::string issuerParam = r.param("DomainPublicKeyIssuer").value_or("");
  // The 66-byte issuer encodes to 88 Base64 characters, so with 76-character lines the value holds
  // one "\r\n" break, which the next check requires.
  EXPECT_EQ(issuerParam, hv::crypto::base64Encode(issuer, 76));
  EXPECT_NE(issuerParam.find("\r\n"), std::string::npos);

  // The fields go in the request body, apart from the query parameters checked above.
  EXPECT_EQ(namesOf(r.fields),
            (std::vector<std::string>{"ProcessName", "UUID", "HvVersionID", "DomainPublicKeyNav", "SessionJSON"}));
  EXPECT_EQ(r.field("ProcessName"), "Duplicate screen is Detected");
  EXPECT_EQ(r.field("UUID"), "UUID-1");
  EXPECT_EQ(r.field("HvVersionID"), "3.1.0");
  EXPECT_EQ(r.field("DomainPublicKeyNav"), "PUBLIC-KEY");
  hv::Result<hv::Value> session = hv::Value::fromJSON(r.field("SessionJSON").value_or(""));
  ASSERT_TRUE(session.ok());
  const hv::Value& document = *session;
  EXPECT_EQ(document["halvane-program-id"], hv::Value("PRG"));
  EXPECT_EQ(document["displays"][size_t{0}]["name"], hv::Value("\\DISPLAY1"));

  std::vector<ServiceRequest> requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].signatureValid);
  EXPECT_EQ(requests[0].method, "POST");
}

TEST_F(ErrorReportTest, ShortReportsSendTypeOneAndTheExitedFlag) {
  for (bool exited : {false, true}) {
    // The short form sends error type "1" and leaves out ErrorList, BrowserState and the issuer,
    // whatever the flag is.
    client->reportError("SomeProcess", exited);
    const ReceivedErrorReport r = fake->sentErrorReports().back();
    EXPECT_EQ(r.param("AgentIdentifier"), "Halvane");
    EXPECT_EQ(r.param("ErrorType"), "1");
    EXPECT_EQ(r.param("ErrorList"), std::nullopt);
    EXPECT_EQ(r.param("BrowserState"), std::nullopt);
    EXPECT_EQ(r.param("DomainPublicKeyIssuer"), std::nullopt);
    EXPECT_EQ(r.param("Exited"), exited ? "1" : "0");
    EXPECT_EQ(namesOf(r.fields), (std::vector<std::string>{"ProcessName", "SessionJSON"}));
  }
}

// A report to a service that takes it in and never answers: the call returns and the main
// loop goes on (its timer fires) while the report waits; the end of the run waits for the
// report, which ends with its service.
TEST_F(ErrorReportTest, AReportLeavesTheLoopRunningAndTheEndWaitsForIt) {
  // The peer takes connections and never answers, so the report stays open until the peer is
  // destroyed.
  auto service = std::make_unique<hvtest::SilentPeer>();
  client->setErrorURL(service->url() + "/Mac/Error.aspx");
  // A quarter of the hang guard, so an unanswered request times out well before the test's own
  // waits give up.
  client->setRequestTimeout(hvtest::kHangGuardSeconds / 4);
  // Issued from a task of the main loop, so a blocking report would stall the loop and the timer
  // check below would fail.
  hvtest::runOnTheMainLoop([&] { client->reportError("SomeProcess", true); });
  // The report is already counted as under way when the call returns, so the call did not wait for
  // an answer.
  EXPECT_EQ(HVServiceInterface::reportsUnderWay(), 1);
  int connection = -1;
  // `takeConnection` gives -1 until the report connects; the loop is run while polling because the
  // report may need the loop to make progress.
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return (connection = service->takeConnection()) >= 0; },
                                           hvtest::kHangGuardSeconds));
  bool fired = false;
  // A zero-delay timer fires only if the loop keeps serving while the report is still open.
  auto timer = hv::RunLoop::main().scheduleTimer(0, false, [&](hv::Timer&) { fired = true; });
  ASSERT_TRUE(hv::RunLoop::main().runUntil([&] { return fired; }, hvtest::kHangGuardSeconds));
  EXPECT_TRUE(hvtest::SilentPeer::stillOpen(connection)) << "the report had ended before the timer fired";
  EXPECT_EQ(HVServiceInterface::reportsUnderWay(), 1);

  service.reset();  // the report and its retry fail
  // Blocks until every report under way has ended; here they fail once the peer is gone, and the
  // count drops to zero.
  HVServiceInterface::finishReports();
  EXPECT_EQ(HVServiceInterface::reportsUnderWay(), 0);
}

TEST_F(ErrorReportTest, WithoutAnErrorURLNothingIsSent) {
  // With no error URL, the report call returns without opening any connection.
  client->setErrorURL(std::nullopt);
  client->reportError("SomeProcess", true);
  EXPECT_EQ(fake->connectionCount(), 0u);
}

TEST_F(ErrorReportTest, SessionJsonKeysAndOrder) {
  HVSettings::settings().setSafariVersion("17.2");
  setDeviceFacts();
  oneScreen();
  // Known keys from the page's property are placed in the session's fixed order; the unknown key
  // "ignored" is dropped.
  client->setGetSessionProperty(
      R"({"registration-id":"REG","candidate-id":"CAND-FROM-PAGE","result-id":"R1","ignored":"x"})");
  std::optional<hv::Dictionary> session = client->sessionJson();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->keys(), (std::vector<std::string>{"halvane-program-id",
                                                       "halvane-institution-id",
                                                       "candidate-id",
                                                       "result-id",
                                                       "registration-id",
                                                       "browser",
                                                       "browser-version",
                                                       "fingerprint",
                                                       "halvane-version",
                                                       "halvane-identifier",
                                                       "speed-of-processor",
                                                       "remote-desktop-detected",
                                                       "virtual-machine-detected",
                                                       "active-mac-address",
                                                       "mac-address",
                                                       "model",
                                                       "network-name",
                                                       "machine-id",
                                                       "operating-system",
                                                       "os-version",
                                                       "serial",
                                                       "system-memory",
                                                       "uuid",
                                                       "displays",
                                                       "error"}));
  // The page's candidate replaces the client's in place.
  EXPECT_EQ(session->get("candidate-id"), hv::Value("CAND-FROM-PAGE"));
  EXPECT_EQ(session->get("browser"), hv::Value("Safari"));
  EXPECT_EQ(session->get("browser-version"), hv::Value("17.2"));
  EXPECT_EQ(session->get("operating-system"), hv::Value("macOS"));
  // The JSON is compact, with no line breaks, and ends with an empty "error" object, so the last
  // 11 characters are fixed.
  std::string json = hv::Value(*session).toJSON();
  EXPECT_EQ(json.substr(json.size() - 11), R"("error":{}})");
  EXPECT_EQ(json.find('\n'), std::string::npos);
}

TEST_F(ErrorReportTest, SessionJsonWithoutFactsOrWithUnreadableSessionProperties) {
  // A client with no device facts and an empty screen list, so only the keys that need no facts
  // remain.
  HVServiceInterface bare;
  bare.setScreensProvider([] { return std::vector<HVScreenFacts>{}; });
  bare.setCandidate("C");
  // Text that is not JSON, a JSON array, and truncated JSON are all ignored alike, leaving the
  // candidate set on the client.
  for (const char* text : {"not json", "[1,2]", R"({"result-id": )"}) {
    bare.setGetSessionProperty(std::string(text));
    std::optional<hv::Dictionary> session = bare.sessionJson();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->keys(), (std::vector<std::string>{"candidate-id", "browser", "operating-system", "error"}))
        << text;
    EXPECT_EQ(session->get("candidate-id"), hv::Value("C"));
  }
}

TEST_F(ErrorReportTest, DisplayListDescribesEachScreen) {
  client->setScreensProvider([] {
    HVScreenFacts main;
    main.frame = {0, 0, 1440, 900};
    main.visibleFrame = {0, 25, 1440, 875};
    main.displayID = 1;
    main.refreshRate = 60;
    main.bitsPerPixel = 24;
    main.localizedName = "Built-in Display";
    // The vendor number is written as "0x" and four hex digits: 0x610 becomes "0x0610".
    main.modelNumber = 41022;
    main.vendorNumber = 0x610;
    main.serialNumber = 12345;
    HVScreenFacts second;
    second.frame = {1440, 0, 1920, 1080};
    second.displayID = 2;
    second.bitsPerPixel = 32;
    return std::vector<HVScreenFacts>{main, second};
  });
  client->setAcceleratorProvider([] {
    HVAcceleratorFacts gpu;
    gpu.serviceNumber = 0x1a2b;
    // The model comes as raw bytes with a trailing NUL, which is not part of the adapter name
    // "Radeon".
    gpu.model = hv::Value(hv::Data{'R', 'a', 'd', 'e', 'o', 'n', '\0'});
    // Vendor bytes are read low byte first: 0x02, 0x10 gives 0x1002, which the name table maps to
    // "AMD".
    gpu.vendorID = {0x02, 0x10, 0x00, 0x00};
    return std::optional<HVAcceleratorFacts>(gpu);
  });
  hv::Array displays = client->getDisplaysArray();
  ASSERT_EQ(displays.size(), 2u);
  // The main screen has no aspect-ratio input other than its frame: 1440x900 reduces by 180 to
  // "8:5". Its desktop area runs from the visible frame's origin (0, 25) to origin plus size
  // (1440, 900).
  hv::Dictionary expectedMain{{"refresh-rate", 60.0},
                              {"name", "\\DISPLAY1"},
                              {"adapter", "Radeon"},
                              {"adapter-vendor", "AMD"},
                              {"aspect-ratio", "8:5"},
                              {"bits-per-pixel", 24},
                              {"desktop-area", "(0, 25) to (1440, 900)"},
                              {"display-id", 1},
                              {"friendly-name", "Built-in Display"},
                              {"is-primary", true},
                              {"model-id", 41022},
                              {"resolution", "1440x900"},
                              {"vendor-id", "0x0610"},
                              {"serial-number", 12345}};
  EXPECT_EQ(*displays[0].asDictionary(), expectedMain);
  // Dictionary equality alone may not pin the key order, so the keys are compared separately.
  EXPECT_EQ(displays[0].asDictionary()->keys(), expectedMain.keys());
  const hv::Dictionary& second = *displays[1].asDictionary();
  EXPECT_EQ(second.get("name"), hv::Value("\\DISPLAY2"));
  EXPECT_EQ(second.get("is-primary"), hv::Value(false));
  EXPECT_EQ(second.get("aspect-ratio"), hv::Value("16:9"));
  // Without a visible frame, the frame is used: (1440, 0) plus 1920x1080 gives (3360, 1080).
  EXPECT_EQ(second.get("desktop-area"), hv::Value("(1440, 0) to (3360, 1080)"));
  EXPECT_EQ(second.get("friendly-name"), hv::Value("Unknown Display"));
  EXPECT_EQ(second.get("vendor-id"), hv::Value("Unknown"));
  // Facts left at zero or unset are left out of the entry, not written as zero.
  EXPECT_FALSE(second.contains("refresh-rate"));
  EXPECT_FALSE(second.contains("serial-number"));
}

TEST_F(ErrorReportTest, AspectRatiosAndAdapterVendors) {
  // Both sides are divided by their greatest common divisor, 120 here; 1512x982 shares only 2, and
  // 0x0 stays "0:0".
  EXPECT_EQ(HVServiceInterface::calculateAspectRatioForWidth(1920, 1080), "16:9");
  EXPECT_EQ(HVServiceInterface::calculateAspectRatioForWidth(1440, 900), "8:5");
  EXPECT_EQ(HVServiceInterface::calculateAspectRatioForWidth(1512, 982), "756:491");
  EXPECT_EQ(HVServiceInterface::calculateAspectRatioForWidth(0, 0), "0:0");

  struct Case {
    hv::Data vendor;
    const char* name;
  } cases[] = {{{0x02, 0x10, 0, 0}, "AMD"},   {{0x6B, 0x10, 0, 0}, "Apple"},  {{0xDE, 0x10, 0, 0}, "NVIDIA"},
               {{0x86, 0x80, 0, 0}, "Intel"}, {{0x34, 0x12, 0, 0}, "0x1234"}, {{0x02, 0x10}, "Unknown"}};
  for (const Case& c : cases) {
    // Captures the case by reference; the provider is used only within this pass of the loop.
    client->setAcceleratorProvider([&] {
      return std::optional<HVAcceleratorFacts>(HVAcceleratorFacts{1, hv::Value("GPU"), c.vendor});
    });
    hv::Dictionary info = client->getGPUAdapterInfo();
    EXPECT_EQ(info.get("vendor"), hv::Value(c.name));
    EXPECT_EQ(info.get("name"), hv::Value("GPU"));
  }
  // With no accelerator at all, both the name and the vendor fall back to "Unknown".
  client->setAcceleratorProvider([] { return std::optional<HVAcceleratorFacts>(); });
  EXPECT_EQ(client->getGPUAdapterInfo(), (hv::Dictionary{{"name", "Unknown"}, {"vendor", "Unknown"}}));
}

TEST_F(ErrorReportTest, DesktopScreensAreListedByDefault) {
  hv::Array displays = client->getDisplaysArray();
  ASSERT_EQ(displays.size(), 1u);  // the simulated desktop's one 1512x982 screen
  const hv::Dictionary& d = *displays[0].asDictionary();
  EXPECT_EQ(d.get("resolution"), hv::Value("1512x982"));
  EXPECT_EQ(d.get("aspect-ratio"), hv::Value("756:491"));
  EXPECT_EQ(d.get("is-primary"), hv::Value(true));
  // The simulated desktop gives no accelerator, so the adapter name is "Unknown".
  EXPECT_EQ(d.get("adapter"), hv::Value("Unknown"));
}

TEST_F(ErrorReportTest, CEPReportIsSignedWithTheCEPSecret) {
  std::string json = R"({"message":"cannot reach the tool","code":2})";
  // The empty environment argument is still sent, as an empty "environment" parameter, in the
  // fixed parameter order checked below.
  client->reportCEPError(json, "APP-ID", "TOKEN", "", "2", "R9");
  std::vector<hvtest::ReceivedCEPReport> reports = fake->sentCEPReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(namesOf(reports[0].params), (std::vector<std::string>{"application-identifier", "token", "program-id",
                                                                  "environment", "error-type", "result-id", "sc"}));
  EXPECT_EQ(reports[0].json, json);
  std::vector<ServiceRequest> requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].signatureValid);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The agent string is built from the program's version and the system's major version.
  EXPECT_EQ(requests[0].header("User-Agent"), "Halvane/3.1.0/MacOSXDHV/MacOS 14");

  // Signed with the shared secret instead, the service refuses it.
  client->setSecretSource([](std::string_view) { return std::optional<std::string>(kSharedSecret); });
  client->reportCEPError(json, "APP-ID", "TOKEN", "ENU", "2", "R9");
  // The fake records only reports whose signature checks, so the count stays at one.
  EXPECT_EQ(fake->sentCEPReports().size(), 1u);
  EXPECT_FALSE(fake->requests().back().signatureValid);
}

}  // namespace
}  // namespace servicetest
