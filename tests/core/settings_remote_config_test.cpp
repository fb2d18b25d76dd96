// The settings store loading its remote configuration from the loopback fake service
// through the real service client.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/service_fixture.h"
#include "core/settings_fixture.h"

namespace settingstest {
namespace {

using hvtest::FakeProviderService;
using hvtest::HashHeaderMode;
using hvtest::ServiceFault;

// The two home pages show which source won: kLocalHome stays only when the remote configuration
// was not taken, and kRemoteHome can only come from the fake service.
constexpr const char* kLocalHome = "https://local.test/home";
constexpr const char* kRemoteHome = "https://exam.test/start";

// Each test writes a local settings file that points at the fake's configuration URL, sets a
// launch identity and rebuilds the settings store, which then fetches through the real shared
// service client.
class RemoteConfigTest : public SettingsFixture {
 protected:
  // Made by startService and replaced on each call to it; localSettings reads its URL and TearDown
  // stops it, so it must exist from SetUp on.
  std::unique_ptr<FakeProviderService> fake;

  void SetUp() override {
    SettingsFixture::SetUp();
    // The test certificates are trusted before any client is made.
    servicetest::trustTestCertificates();
    // The real client in place of the scripted one.
    service = nullptr;
    freshClient();
    startService(kShippedSecret);
  }

  void TearDown() override {
    fake->stop();
    SettingsFixture::TearDown();
    HVSettings::resetSettings();  // leaves a store without a bundle behind
  }

  // Swaps in a newly made shared client; tests that load more than once call it before each load,
  // so every fetch starts from its own client.
  void freshClient() { HVServiceInterface::setSharedInstance(std::make_unique<HVServiceInterface>()); }

  void startService(const std::string& salt) {
    // Only one fake listens at a time: the old one is stopped before its replacement is made.
    if (fake) fake->stop();
    fake = std::make_unique<FakeProviderService>(
        FakeProviderService::Secrets{kShippedSecret, servicetest::kCEPSecret, salt});
    fake->setConfiguration(hv::Dictionary{{"HomePage", kRemoteHome}, {"LogLevel", 2}, {"Programid", "FROM-SERVICE"}});
  }

  // Enc selects the plain ("0") or enciphered ("1") fetch. AgentIdentifier is sent as a request
  // parameter. HomePage and RemoteErrorURL show afterwards which values came from the local file.
  hv::Dictionary localSettings(const char* enc) const {
    return hv::Dictionary{{"RemoteConfigURL", fake->configurationUrl()},
                          {"Enc", enc},
                          {"AgentIdentifier", "Halvane"},
                          {"HomePage", kLocalHome},
                          {"RemoteErrorURL", "https://local.test/errors"},
                          {"ServiceSharedSecret", kShippedSecret},
                          {"ServiceCEPSecret", servicetest::kCEPSecret}};
  }

  // The file and the identity must be in place before resetSettings, because the next settings()
  // call builds the store anew from them. With the default identity, the checks below expect
  // Programid PRG, Environment ENV, Institutionid INST and Candidateid CAND.
  HVSettings& load(hv::Dictionary local, std::string_view identity = "PRG-ENV-INST-CAND") {
    writeSettings(local);
    setIdentity(identity);
    HVSettings::resetSettings();
    return HVSettings::settings();
  }
};

TEST_F(RemoteConfigTest, PlainAndEncipheredConfigurationsReplaceTheLocalSettings) {
  for (const char* enc : {"0", "1"}) {
    SCOPED_TRACE(std::string("Enc=") + enc);
    freshClient();
    // posted and the request count are taken afresh on each pass, so exactly one new request and
    // no notification are expected for each Enc value.
    posted.clear();
    size_t before = fake->requests().size();
    HVSettings& settings = load(localSettings(enc));
    EXPECT_TRUE(postedNames().empty());
    EXPECT_TRUE(isExternalConfiguration);
    EXPECT_EQ(settings.homePage(), kRemoteHome);
    const hv::Dictionary& d = settings.dictionary();
    // The launch identity overrides what the service sent.
    EXPECT_EQ(d.get("Programid"), hv::Value("PRG"));
    EXPECT_EQ(d.get("Candidateid"), hv::Value("CAND"));
    EXPECT_EQ(d.get("Institutionid"), hv::Value("INST"));
    // Language and Version come from neither the local file nor the service configuration written
    // here.
    EXPECT_EQ(d.get("Language"), hv::Value("FRC"));
    EXPECT_EQ(d.get("Version"), hv::Value("3.1.0"));
    // Not in the remote configuration: taken from the local file.
    EXPECT_EQ(d.get("RemoteErrorURL"), hv::Value("https://local.test/errors"));
    // Nothing else of the local file survives.
    EXPECT_FALSE(d.contains("AgentIdentifier"));

    std::vector<hvtest::ServiceRequest> requests = fake->requests();
    // A successful fetch makes a single request, with no retry.
    ASSERT_EQ(requests.size(), before + 1);
    const hvtest::ServiceRequest& r = requests.back();
    // The fake checks the request signature with the secrets it was started with.
    EXPECT_TRUE(r.signatureValid);
    EXPECT_EQ(r.param("Enc"), enc);
    EXPECT_EQ(r.param("AgentIdentifier"), "Halvane");
    EXPECT_EQ(r.param("Programid"), "PRG");
    EXPECT_EQ(r.param("Environment"), "ENV");
    EXPECT_EQ(r.param("Candidateid"), "CAND");
    EXPECT_EQ(r.param("Fingerprint"), "5D1C2A3B-0000-4000-8000-00000000ABCD");
  }
}

// The salt given to the service must equal the local hashSalt. With the same salt the remote home
// page is taken; with another, the local one stays and one failure notification is posted.
// freshClient runs between the two loads.
TEST_F(RemoteConfigTest, TheLocalHashSaltChecksTheConfiguration) {
  startService("salt of this installation");
  hv::Dictionary local = localSettings("1");
  local.set("hashSalt", "salt of this installation");
  EXPECT_EQ(load(local).homePage(), kRemoteHome);

  freshClient();
  local.set("hashSalt", "some other salt");
  HVSettings& settings = load(local);
  EXPECT_EQ(settings.homePage(), kLocalHome);
  EXPECT_EQ(postedNames(), std::vector<std::string>{kHVSettingsExternalConfigFailed});
}

TEST_F(RemoteConfigTest, FallbackDomainOfTheIdentityIsTried) {
  // The first connection answers 503, so the configuration must come from a second request.
  fake->planConnections({ServiceFault::withStatus(503)});
  HVSettings& settings =
      load(localSettings("1"), "a\\$\\$b\\$\\$PRG\\$\\$ENV\\$\\$INST\\$\\$f\\$\\$localhost\\$\\$CAND");
  EXPECT_EQ(settings.homePage(), kRemoteHome);
  std::vector<hvtest::ServiceRequest> requests = fake->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].host, "localhost:" + std::to_string(fake->port()));
  EXPECT_EQ(settings.dictionary().get("Candidateid"), hv::Value("CAND"));
}

// One failure scenario. faults are planned per connection in order, hash sets how the fake writes
// its hash header, and notification is the single name expected to be posted.
struct FailureCase {
  const char* name;
  std::vector<ServiceFault> faults;
  HashHeaderMode hash;
  const char* notification;
};

TEST_F(RemoteConfigTest, FailedFetchesKeepTheLocalSettingsAndNotifyOnce) {
  // The cases fall into four groups: format and hash faults, two HTTP errors, two
  // secure-connection failures before plain HTTP answers, and three closed connections. Only the
  // middle two groups have notifications of their own.
  std::vector<FailureCase> cases = {
      {"wrong hash", {}, HashHeaderMode::Wrong, kHVSettingsExternalConfigFailed},
      {"upper-case hash", {}, HashHeaderMode::UpperCase, kHVSettingsExternalConfigFailed},
      {"missing hash", {}, HashHeaderMode::Missing, kHVSettingsExternalConfigFailed},
      {"wrong cipher", {ServiceFault::wrongCipher()}, HashHeaderMode::Valid, kHVSettingsExternalConfigFailed},
      {"no property list", {ServiceFault::notPropertyList()}, HashHeaderMode::Valid, kHVSettingsExternalConfigFailed},
      {"array root", {ServiceFault::notADictionary()}, HashHeaderMode::Valid, kHVSettingsExternalConfigFailed},
      {"503 then 404",
       {ServiceFault::withStatus(503), ServiceFault::withStatus(404)},
       HashHeaderMode::Valid,
       kHVSettingsServerError},
      {"401 then 500",
       {ServiceFault::withStatus(401), ServiceFault::withStatus(500)},
       HashHeaderMode::Valid,
       kHVSettingsServerError},
      {"https unreachable, http answers",
       {ServiceFault::close(), ServiceFault::close()},
       HashHeaderMode::Valid,
       kSecureConnectionFailed},
      {"truncated twice, http answers",
       {ServiceFault::truncate(), ServiceFault::truncate()},
       HashHeaderMode::Valid,
       kSecureConnectionFailed},
      {"nothing answers",
       {ServiceFault::close(), ServiceFault::close(), ServiceFault::close()},
       HashHeaderMode::Valid,
       kHVSettingsExternalConfigFailed},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake per case drops the hash mode and the planned faults of the case before.
    startService(kShippedSecret);
    fake->setHashHeader(c.hash);
    fake->planConnections(c.faults);
    freshClient();
    posted.clear();
    HVSettings& settings = load(localSettings("1"));
    EXPECT_FALSE(isExternalConfiguration);
    EXPECT_EQ(postedNames(), std::vector<std::string>{c.notification});
    // Guards the index when the notification check above has already failed with nothing posted.
    if (!posted.empty()) {
      EXPECT_TRUE(posted[0].userInfo.isNull());
    }
    // Exactly one of the three error flags is set: the one matching the posted notification.
    EXPECT_EQ(settings.externalErrorOccured(), std::string(c.notification) == kHVSettingsExternalConfigFailed);
    EXPECT_EQ(settings.externalServerError(), std::string(c.notification) == kHVSettingsServerError);
    EXPECT_EQ(settings.externalhttpTLSError(), std::string(c.notification) == kSecureConnectionFailed);
    // The local settings stay in force.
    EXPECT_EQ(settings.homePage(), kLocalHome);
    EXPECT_EQ(settings.dictionary().get("RemoteErrorURL"), hv::Value("https://local.test/errors"));
    EXPECT_EQ(settings.dictionary().get("AgentIdentifier"), hv::Value("Halvane"));
  }
}

TEST_F(RemoteConfigTest, ValuesOfTheWrongTypeAreTakenButReadAsAbsent) {
  // This configuration replaces the default one and gives each key a type its getter does not
  // expect.
  fake->setConfiguration(hv::Dictionary{{"HomePage", 42},
                                        {"LogLevel", "not a number"},
                                        {"DomainsToWhitelist", "not a list"},
                                        {"Properties", "not a dictionary"}});
  HVSettings& settings = load(localSettings("1"));
  EXPECT_TRUE(postedNames().empty());
  // HomePage 42 is not a string, so it reads as absent, and hasSettings is false even though the
  // fetch succeeded without a notice.
  EXPECT_EQ(settings.homePage(), std::nullopt);
  EXPECT_FALSE(settings.hasSettings());
  // Getters over wrong-typed or missing values must return without throwing.
  EXPECT_NO_THROW({
    (void)settings.getLogLevel();
    (void)settings.domainsToWhitelist();
    (void)settings.properties();
    (void)settings.getRaygunAPIKey();
  });
}

}  // namespace
}  // namespace settingstest
