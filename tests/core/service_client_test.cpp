/*
 * Tests the provider-service client and the dictext encoders against a fake service from the
 * fixture. The signature sc is the hex SHA-1 of the twice-encoded query followed by the shared
 * secret, and it is appended last. The tests cover the configuration request's parameters, order
 * and headers, the salted hash header check, and the fallback chain across the configuration host,
 * the fallback domain and a plain-http probe. That chain sets the serverError and tlsError flags.
 * planConnections queues faults that the fake uses up one per connection, in order; requests()
 * lists only exchanges whose request the fake read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/HVServiceQuery.h"
#include "core/MLog.h"
#include "core/service_fixture.h"
#include "hv/crypto.h"

namespace servicetest {
namespace {

using hvtest::HashHeaderMode;
using hvtest::ServiceFault;
using hvtest::ServiceRequest;

// Rebuilds the expected sc the same way: hex of the SHA-1 digest.
std::string sha1Hex(const std::string& text) { return hv::crypto::toHex(hv::crypto::sha1(text)); }

// ---- query texts and signing --------------------------------------------------------------------------

struct QueryCase {
  const char* name;
  // Pairs keep their insertion order, so "Environment" comes before "Enc" in both texts, not in
  // sorted order.
  hv::Dictionary params;
  std::string query;       // parameterStringForFileSync
  std::string signedText;  // urlEncodedString
};

TEST(ServiceQueryTest, QueryAndSignedTexts) {
  // The signed text encodes the query text once more: "=" becomes %3D, "&" %26 and every "%" from
  // the first pass %25. So "Z%C3%BCrich" becomes "Z%25C3%25BCrich". In the query a space is "+",
  // true is "1", and "=" or "%" inside a key or value is left as is.
  std::vector<QueryCase> cases = {
      {"pairs in order",
       {{"Environment", "prod"}, {"Enc", "1"}},
       "Environment=prod&Enc=1",
       "Environment%3Dprod%26Enc%3D1"},
      {"space, ampersand", {{"Name", "a b&c"}}, "Name=a+b&c", "Name%3Da%2Bb%26c"},
      {"percent and equals stay", {{"k=1", "50%"}}, "k=1=50%", "k%3D1%3D50%25"},
      {"boolean as 1", {{"IsUpgrade", true}}, "IsUpgrade=1", "IsUpgrade%3D1"},
      {"number", {{"n", 42}}, "n=42", "n%3D42"},
      {"UTF-8 bytes", {{"City", "Z\xC3\xBCrich"}}, "City=Z%C3%BCrich", "City%3DZ%25C3%25BCrich"},
      {"reserved characters", {{"p", "a/b?c#d+e"}}, "p=a%2Fb%3Fc%23d%2Be", "p%3Da%252Fb%253Fc%2523d%252Be"},
      {"unreserved stay", {{"t", "A-z.0_9~"}}, "t=A-z.0_9~", "t%3DA-z.0_9~"},
      {"empty", {}, "", ""},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dictext::parameterStringForFileSync(c.params), c.query);
    EXPECT_EQ(dictext::urlEncodedString(c.params), c.signedText);
  }
  // The legacy form leaves what may stand in a URL.
  EXPECT_EQ(dictext::parameterString({{"u", "a b&c=d/e+f"}, {"v", "50%"}}), "u=a%20b&c=d/e+f&v=50%25");
  // Form body values: Base64 characters "+", "=" escaped, "/" kept.
  EXPECT_EQ(dictext::formValueEncode("ab+/=~ :"), "ab%2B/%3D%7E%20%3A");
}

class ServiceClientTest : public ServiceFixture {};

TEST_F(ServiceClientTest, SignedRequestsAreAcceptedByTheService) {
  std::vector<QueryCase> cases = {
      {"example", {{"Environment", "prod"}, {"Enc", "0"}}, "Environment=prod&Enc=0", "Environment%3Dprod%26Enc%3D0"},
      {"space and ampersand", {{"Name", "a b&c"}, {"Enc", "0"}}, "Name=a+b&c&Enc=0", "Name%3Da%2Bb%26c%26Enc%3D0"},
      {"UTF-8", {{"City", "Z\xC3\xBCrich"}}, "City=Z%C3%BCrich", "City%3DZ%25C3%25BCrich"},
      {"nothing but the signature", {}, "", ""},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted first, so each call must add exactly one request.
    size_t before = fake->requests().size();
    client->getRequestFromServer(c.params, fake->configurationUrl());
    std::vector<ServiceRequest> requests = fake->requests();
    ASSERT_EQ(requests.size(), before + 1);
    const ServiceRequest& r = requests.back();
    std::string sc = sha1Hex(c.signedText + kSharedSecret);
    // sc always comes last, after a "&"; with no parameters the query is "sc=" and the hex alone.
    EXPECT_EQ(r.query, c.query.empty() ? "sc=" + sc : c.query + "&sc=" + sc);
    EXPECT_TRUE(r.signatureValid);
  }
}

TEST_F(ServiceClientTest, ARequestSignedWithAnotherSecretIsRefused) {
  // Signs with a secret the fake does not share, so the fake refuses every attempt.
  client->setSecretSource([](std::string_view) { return std::optional<std::string>("not the shared secret"); });
  EXPECT_FALSE(client->getConfiguration());
  std::vector<ServiceRequest> requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);  // 403, then 403 on the fallback domain
  for (const ServiceRequest& r : requests) EXPECT_FALSE(r.signatureValid);
  // Two refusals in a row count as a server error.
  EXPECT_TRUE(client->serverError());
}

TEST_F(ServiceClientTest, NoSharedSecretSendsNothing) {
  client->setSecretSource([](std::string_view) { return std::optional<std::string>(); });
  EXPECT_FALSE(client->getConfiguration());
  // With no secret the client never connects, and neither flag is set.
  EXPECT_EQ(fake->connectionCount(), 0u);
  EXPECT_FALSE(client->serverError());
  EXPECT_FALSE(client->tlsError());
}

// ---- the configuration request ------------------------------------------------------------------------

TEST_F(ServiceClientTest, ConfigurationRequestCarriesTheIdentityInOrder) {
  client->setParamString("launch-fragment");
  client->setInstitutionCode("IC");
  client->setParams("override text");
  client->setIsUpgrade(true);
  client->setEnc("0");
  ASSERT_TRUE(client->getConfiguration());
  std::vector<ServiceRequest> requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  const ServiceRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, hvtest::FakeProviderService::kConfigurationPath);
  // "Params" from setParamString and "params" from setParams are separate keys that differ only in
  // case, at opposite ends of the list; sc is always last.
  EXPECT_EQ(r.paramNames(),
            (std::vector<std::string>{"Params", "AgentIdentifier", "Environment", "Programid", "Language",
                                      "Institutionid", "Candidateid", "Version", "Fingerprint", "IsUpgrade", "HTMLEnc",
                                      "Enc", "Institutioncode", "params", "sc"}));
  EXPECT_EQ(r.param("IsUpgrade"), "1");
  EXPECT_EQ(r.param("HTMLEnc"), "0");
  EXPECT_EQ(r.param("params"), "override text");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // For OS 14, the same form the user-agent test expects.
  EXPECT_EQ(r.header("User-Agent"), "Halvane/3.1.0/MacOSXDHV/MacOS 14");
  EXPECT_TRUE(r.body.empty());
}

TEST_F(ServiceClientTest, ConfigurationRequestLeavesOutWhatTheClientLacks) {
  // A client given only a secret, a salt and a URL: all the identity keys drop out, and only the
  // encoding flags and sc are sent.
  HVServiceInterface bare;
  bare.setSecretSource([](std::string_view) { return std::optional<std::string>(kSharedSecret); });
  bare.setSalt(kSalt);
  bare.setConfigURL(fake->configurationUrl());
  ASSERT_TRUE(bare.getConfiguration());
  EXPECT_EQ(fake->requests().at(0).paramNames(), (std::vector<std::string>{"HTMLEnc", "Enc", "sc"}));
}

TEST_F(ServiceClientTest, PlainAndEncipheredConfigurationsAreReadAndGetTheIdentity) {
  // The service's own identity keys are overwritten by the client's.
  fake->setConfiguration(hv::Dictionary{{"HomePage", "https://exam.test/start"},
                                        {"Programid", "FROM-SERVICE"},
                                        {"Nested", hv::Dictionary{{"Key", "Value"}}}});
  client->setInstitutionCode("IC");
  client->setIsUpgrade(true);
  // Both encodings must give the same dictionary: "0" plain, "1" enciphered.
  for (const char* enc : {"0", "1"}) {
    SCOPED_TRACE(std::string("Enc=") + enc);
    client->setEnc(enc);
    std::optional<hv::Dictionary> config = client->getConfiguration();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->get("HomePage"), hv::Value("https://exam.test/start"));
    EXPECT_EQ(config->get("Nested")["Key"], hv::Value("Value"));
    // The service's "FROM-SERVICE" is replaced by the client's own program id.
    EXPECT_EQ(config->get("Programid"), hv::Value("PRG"));
    EXPECT_EQ(config->get("Environment"), hv::Value("ENV"));
    EXPECT_EQ(config->get("Institutionid"), hv::Value("INST"));
    EXPECT_EQ(config->get("Candidateid"), hv::Value("CAND"));
    EXPECT_EQ(config->get("Institutioncode"), hv::Value("IC"));
    EXPECT_EQ(config->get("Language"), hv::Value("ENU"));
    EXPECT_EQ(config->get("Version"), hv::Value("3.1.0"));
    EXPECT_EQ(config->get("Fingerprint"), hv::Value("FP-1"));
    EXPECT_EQ(config->get("IsUpgrade"), hv::Value(true));
  }
  // One request per encoding: a good answer never goes on to the fallback.
  EXPECT_EQ(fake->requests().size(), 2u);
  EXPECT_FALSE(client->serverError());
  EXPECT_FALSE(client->tlsError());
}

TEST_F(ServiceClientTest, HashHeaderMustMatchExactly) {
  struct Case {
    HashHeaderMode mode;
    bool accepted;
  } cases[] = {{HashHeaderMode::Valid, true},
               {HashHeaderMode::Wrong, false},
               {HashHeaderMode::UpperCase, false},
               {HashHeaderMode::Missing, false}};
  for (const char* enc : {"0", "1"}) {
    client->setEnc(enc);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("Enc=") + enc + " mode " + std::to_string(static_cast<int>(c.mode)));
      fake->setHashHeader(c.mode);
      size_t before = fake->requests().size();
      EXPECT_EQ(client->getConfiguration().has_value(), c.accepted);
      // A configuration that fails its check is final: no fallback.
      EXPECT_EQ(fake->requests().size(), before + 1);
    }
  }
  EXPECT_FALSE(client->serverError());
  EXPECT_FALSE(client->tlsError());
}

TEST_F(ServiceClientTest, TheHashIsSaltedWithTheClientsSalt) {
  // With another salt the expected hash differs and the answer is refused; setting kSalt again is
  // accepted, so the salt is read on each request.
  client->setSalt("another salt");
  EXPECT_FALSE(client->getConfiguration());
  client->setSalt(kSalt);
  EXPECT_TRUE(client->getConfiguration());
}

TEST_F(ServiceClientTest, BodiesThatAreNoConfigurationGiveNothing) {
  struct Case {
    const char* name;
    ServiceFault fault;
    const char* enc;
  } cases[] = {
      {"wrong cipher", ServiceFault::wrongCipher(), "1"},
      {"enciphered though not asked", ServiceFault::wrongCipher(), "0"},
      {"no property list", ServiceFault::notPropertyList(), "0"},
      {"no property list, enciphered", ServiceFault::notPropertyList(), "1"},
      {"root is an array", ServiceFault::notADictionary(), "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->setEnc(c.enc);
    fake->planConnections({c.fault});
    size_t before = fake->requests().size();
    EXPECT_FALSE(client->getConfiguration());
    EXPECT_EQ(fake->requests().size(), before + 1);
  }
  EXPECT_FALSE(client->serverError());
  EXPECT_FALSE(client->tlsError());
}

// ---- the fallback chain ------------------------------------------------------------------------------

struct ChainCase {
  const char* name;
  std::vector<ServiceFault> faults;
  bool configuration;
  // Two error statuses in a row.
  bool serverError;
  // HTTPS failed twice, and then plain http answered.
  bool tlsError;
  // Scheme and host of each request the service saw.
  std::vector<std::string> hosts;
};

TEST_F(ServiceClientTest, FallbackChain) {
  // "first" is the configuration host, "second" the fallback domain (same server).
  const std::string first = "first";
  const std::string second = "second";
  // Rules the table shows. A 4xx or 5xx status retries once on the fallback domain, and a second
  // error status sets serverError. A closed connection leaves no request in the log but still
  // counts as an attempt. After two failed HTTPS attempts, at least one of them a close, the
  // client probes plain http on the first host, and an answer there sets tlsError. Example: 500,
  // then a close, then an http answer gives no configuration, tlsError, and the hosts "https
  // first" and "http first".
  std::vector<ChainCase> cases = {
      {"first attempt answers", {}, true, false, false, {"https " + first}},
      {"500 then 200 on the fallback domain",
       {ServiceFault::withStatus(500)},
       true,
       false,
       false,
       {"https " + first, "https " + second}},
      {"404 then 200", {ServiceFault::withStatus(404)}, true, false, false, {"https " + first, "https " + second}},
      {"503 then 404: server error",
       {ServiceFault::withStatus(503), ServiceFault::withStatus(404)},
       false,
       true,
       false,
       {"https " + first, "https " + second}},
      {"400 then 599: server error",
       {ServiceFault::withStatus(400), ServiceFault::withStatus(599)},
       false,
       true,
       false,
       {"https " + first, "https " + second}},
      {"closed then 200", {ServiceFault::close()}, true, false, false, {"https " + second}},
      {"truncated then 200", {ServiceFault::truncate()}, true, false, false, {"https " + first, "https " + second}},
      {"500 then closed, http answers: TLS error",
       {ServiceFault::withStatus(500), ServiceFault::close()},
       false,
       false,
       true,
       {"https " + first, "http " + first}},
      {"closed twice, http answers: TLS error",
       {ServiceFault::close(), ServiceFault::close()},
       false,
       false,
       true,
       {"http " + first}},
      {"closed three times: nothing",
       {ServiceFault::close(), ServiceFault::close(), ServiceFault::close()},
       false,
       false,
       false,
       {}},
      {"truncated twice, http answers 500: TLS error",
       {ServiceFault::truncate(), ServiceFault::truncate(), ServiceFault::withStatus(500)},
       false,
       false,
       true,
       {"https " + first, "https " + second, "http " + first}},
      {"status 600 stands", {ServiceFault::withStatus(600)}, false, false, false, {"https " + first}},
      {"204 stands", {ServiceFault::withStatus(204)}, false, false, false, {"https " + first}},
      {"200 with a wrong body stands", {ServiceFault::notPropertyList()}, false, false, false, {"https " + first}},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts fresh: the flags are never cleared.
    fake = std::make_unique<hvtest::FakeProviderService>(
        hvtest::FakeProviderService::Secrets{kSharedSecret, kCEPSecret, kSalt});
    fake->setConfiguration(hv::Dictionary{{"HomePage", "https://exam.test/start"}});
    client = makeClient();
    fake->planConnections(c.faults);
    std::optional<hv::Dictionary> config = client->getConfiguration();
    EXPECT_EQ(config.has_value(), c.configuration);
    if (config) {
      EXPECT_EQ(config->get("HomePage"), hv::Value("https://exam.test/start"));
    }
    EXPECT_EQ(client->serverError(), c.serverError);
    EXPECT_EQ(client->tlsError(), c.tlsError);
    std::vector<std::string> seen;
    for (const ServiceRequest& r : fake->requests())
      seen.push_back(r.scheme + " " + (r.host == fakeHost() ? first : r.host == fallbackHost() ? second : r.host));
    EXPECT_EQ(seen, c.hosts);
  }
}

TEST_F(ServiceClientTest, ThePlainHttpProbeCarriesNoIdentity) {
  fake->planConnections({ServiceFault::close(), ServiceFault::close()});
  EXPECT_FALSE(client->getConfiguration());
  EXPECT_TRUE(client->tlsError());
  // The domain is the configuration URL's host without scheme or port.
  EXPECT_EQ(client->getDomain(), "127.0.0.1");
  std::vector<ServiceRequest> requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].scheme, "http");
  EXPECT_EQ(requests[0].path, hvtest::FakeProviderService::kConfigurationPath);
  // The probe's query is empty: no identity parameters and no signature go over plain http.
  EXPECT_EQ(requests[0].query, "");
  EXPECT_TRUE(hv::SystemLog::capturedContains("HTTP request succeeded, showing alert."));
}

TEST_F(ServiceClientTest, WithoutAFallbackDomainTheSecondAttemptRepeatsTheRequest) {
  // With no fallback domain, the retry goes to the same host, path and query.
  client->setFallBackDomain("");
  fake->planConnections({ServiceFault::withStatus(502)});
  ASSERT_TRUE(client->getConfiguration());
  std::vector<ServiceRequest> requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query, requests[1].query);
  EXPECT_EQ(requests[1].path, hvtest::FakeProviderService::kConfigurationPath);
  EXPECT_EQ(requests[1].host, fakeHost());
}

TEST_F(ServiceClientTest, FallbackFormsOfTheConfigurationURL) {
  client->setConfigURL("https://config.example.test:8443/Mac/Configuration");
  client->setFallBackDomain("https://backup.example.test");
  // Scheme and host come from the fallback domain; port and path come from the configuration URL,
  // and a "?" is appended.
  EXPECT_EQ(client->fallBackDomainURLChange(), "https://backup.example.test:8443/Mac/Configuration?");
  client->setFallBackDomain("not a host/with path");
  // A fallback value that is not a bare host, and an empty one, give no URL at all.
  EXPECT_EQ(client->fallBackDomainURLChange(), std::nullopt);
  client->setFallBackDomain("");
  EXPECT_EQ(client->fallBackDomainURLChange(), std::nullopt);
  // The probe URL swaps only the scheme to http and keeps the port and path.
  EXPECT_EQ(client->httpProtocolRequest(), "http://config.example.test:8443/Mac/Configuration?");
  EXPECT_EQ(client->getDomain(), "config.example.test");
}

// Every exchange of the chain hangs, so each ends by the client's own time-out alone, however
// slow the machine: the request that hung goes on to the fallback host, whose name its TLS
// hello carries. That the fallback's answer is then taken, the chain's table above shows.
TEST_F(ServiceClientTest, AHangingServiceTimesOutIntoTheFallback) {
  // One second, so each hung exchange is ended by the client and not by the fake.
  client->setRequestTimeout(1);
  fake->planConnections({ServiceFault::hang(), ServiceFault::hang(), ServiceFault::hang()});
  EXPECT_FALSE(client->getConfiguration());
  // Waits for two held connections that the client gave up on. Each record holds what its TLS
  // hello carried, so only the fallback's record names localhost.
  std::optional<std::vector<std::string>> held = fake->heldConnectionsGivenUp(2);
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)[0].find("localhost"), std::string::npos);
  EXPECT_NE((*held)[1].find("localhost"), std::string::npos);
  // No request was ever read, because every exchange hung before it.
  EXPECT_TRUE(fake->requests().empty());
}

// ---- plain http configuration URLs ---------------------------------------------------------------------

TEST_F(ServiceClientTest, PlainHttpConfigurationNeedsAValidHash) {
  // A plain-http configuration URL from the start, so the chain never uses HTTPS.
  client->setConfigURL(fake->plainBaseUrl() + hvtest::FakeProviderService::kConfigurationPath);
  for (const char* enc : {"0", "1"}) {
    SCOPED_TRACE(std::string("Enc=") + enc);
    client->setEnc(enc);
    fake->setHashHeader(HashHeaderMode::Valid);
    std::optional<hv::Dictionary> config = client->getConfiguration();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->get("HomePage"), hv::Value("https://exam.test/start"));
    fake->setHashHeader(HashHeaderMode::Missing);
    // Over http a missing or wrong hash header is refused, just as over HTTPS.
    EXPECT_FALSE(client->getConfiguration());
    fake->setHashHeader(HashHeaderMode::Wrong);
    EXPECT_FALSE(client->getConfiguration());
  }
  for (const ServiceRequest& r : fake->requests()) EXPECT_EQ(r.scheme, "http");
  EXPECT_TRUE(hv::SystemLog::capturedContains("The URL is using HTTP: "));
}

TEST_F(ServiceClientTest, PlainHttpErrorStatusEndsTheChain) {
  client->setConfigURL(fake->plainBaseUrl() + hvtest::FakeProviderService::kConfigurationPath);
  fake->planConnections({ServiceFault::withStatus(503)});
  EXPECT_FALSE(client->getConfiguration());
  // Over plain http an error status gives no retry and no server error.
  EXPECT_EQ(fake->requests().size(), 1u);
  EXPECT_FALSE(client->serverError());
}

// ---- POST requests --------------------------------------------------------------------------------

TEST_F(ServiceClientTest, PostSendsAFormBodyAndAnswersNothing) {
  hv::Dictionary body{{"ProcessName", "UHJvY2Vzcw=="}, {"Key", "a+b/c="}};
  // A POST gives back no configuration, even when the fake accepts its signature.
  EXPECT_FALSE(client->sendRequestToServer({{"ErrorType", "1"}}, fake->errorReportUrl(), body));
  std::vector<ServiceRequest> requests = fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_TRUE(requests[0].signatureValid);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // Values are form-encoded: "=" becomes %3D and "+" becomes %2B, while "/" is kept, so Base64
  // text survives.
  EXPECT_EQ(requests[0].body, "ProcessName=UHJvY2Vzcw%3D%3D&Key=a%2Bb/c%3D");
}

TEST_F(ServiceClientTest, FailedReportsRetryOnTheirOwnPathAndLeaveTheFlagsAlone) {
  // Two error statuses for a report: the retry goes to the fallback host on the report's own path
  // and with the same body.
  fake->planConnections({ServiceFault::withStatus(500), ServiceFault::withStatus(503)});
  EXPECT_FALSE(
      client->sendRequestToServer({{"ErrorType", "1"}}, fake->errorReportUrl(), hv::Dictionary{{"A", "QQ=="}}));
  std::vector<ServiceRequest> requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].host, fallbackHost());
  EXPECT_EQ(requests[1].path, hvtest::FakeProviderService::kErrorReportPath);
  EXPECT_EQ(requests[1].body, "A=QQ%3D%3D");
  // Reports never set the server-error flag, unlike configuration requests.
  EXPECT_FALSE(client->serverError());

  fake->planConnections({ServiceFault::close(), ServiceFault::close()});
  client->sendRequestToServer({{"ErrorType", "1"}}, fake->errorReportUrl(), std::nullopt);
  EXPECT_FALSE(client->tlsError());
  // The count stays at the two requests from above: both closes leave no request, and no
  // plain-http probe follows.
  EXPECT_EQ(fake->requests().size(), 2u);  // no plain-http attempt for a report
}

TEST_F(ServiceClientTest, SessionPropertiesInAResponseReachThePage) {
  fake->setSessionProperties(R"({"result-id":"R1"})");
  client->sendRequestToServer({{"ErrorType", "1"}}, fake->errorReportUrl(), std::nullopt);
  // The header's JSON text reaches the fixture's handler exactly as sent.
  EXPECT_EQ(sessionTexts, (std::vector<std::string>{R"({"result-id":"R1"})"}));

  // A handler that throws is contained.
  client->setSessionPropertiesHandler([](const std::string&) { throw std::runtime_error("page gone"); });
  EXPECT_NO_THROW(client->sendRequestToServer({{"ErrorType", "1"}}, fake->errorReportUrl(), std::nullopt));
}

// ---- User-Agent -------------------------------------------------------------------------------------

TEST_F(ServiceClientTest, UserAgentNamesVersionAndSystem) {
  struct Case {
    hv::OSVersion os;
    const char* agent;
  } cases[] = {{{14, 2, 1}, "Halvane/3.1.0/MacOSXDHV/MacOS 14"},
               {{11, 0, 0}, "Halvane/3.1.0/MacOSXDHV/MacOS 11"},
               {{10, 15, 7}, "Halvane/3.1.0/MacOSXDHV/MacOSX 10.15"},
               {{9, 2, 0}, "Halvane/3.1.0/MacOSXDHV/(null)"}};
  for (const Case& c : cases) {
    hv::SimDesktop::shared().setOSVersion(c.os);
    EXPECT_EQ(client->userAgentString(), c.agent);
  }
}

// ---- what is never logged --------------------------------------------------------------------------

TEST_F(ServiceClientTest, SecretsAndConfigurationTextStayOutOfTheLogs) {
  std::string logFile = (home / "service.log").string();
  writeText(logFile, "");
  // Reset first, so this test's log goes only to the fresh file.
  MLog::resetForTesting();
  MLog::setLogFilePath(logFile);
  fake->setConfiguration(hv::Dictionary{{"HomePage", "https://exam.test/very-private-start-page"}});
  client->setEnc("1");
  ASSERT_TRUE(client->getConfiguration());
  client->setEnc("0");
  ASSERT_TRUE(client->getConfiguration());
  client->reportCEPError(R"({"a":1})", "APP", "token-that-is-a-credential", "ENU", "2", "R1");
  MLog::resetForTesting();

  hv::Result<std::string> logged = hv::files::readText(logFile);
  ASSERT_TRUE(logged.ok());
  // Proves the file really received the client's lines, so the absence checks below mean
  // something.
  EXPECT_NE(logged->find("getConfiguration called"), std::string::npos);
  std::string all = *logged;
  // The captured system-log lines are checked together with the file.
  for (const std::string& line : hv::SystemLog::captured()) all += line + "\n";
  // The secrets, the salt, the text of the configuration and the report's token appear in neither
  // log.
  for (const char* hidden : {kSharedSecret, kCEPSecret, kSalt, "very-private-start-page", "token-that-is-a-credential"})
    EXPECT_EQ(all.find(hidden), std::string::npos) << hidden;
}

}  // namespace
}  // namespace servicetest
