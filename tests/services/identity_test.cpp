// Identity values of the page: the GUID attribute, the result identifier, the setters
// that pass values on, custom texts, tokens.
#include <gtest/gtest.h>

#include <set>

#include "core/NBStringExtensions.h"
#include "hv/crypto.h"
#include "services/HVPageIdentity.h"
#include "services_fixture.h"
#include "support/later_answer.h"

namespace servicestest {
namespace {

using PageIdentity = ServicesFixture;

// Reads the GUID attribute of the given path as text; gives nullopt when it cannot be read.
std::optional<std::string> attribute(const std::string& path) {
  hv::Result<hv::Data> value = hv::files::getXattr(path, HVPageIdentity::kGUIDAttribute);
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

TEST_F(PageIdentity, GuidLivesInTheBundleAttribute) {
  // With nothing set yet, the bundle has no attribute and getGUID is empty; setGUID writes the
  // same bundle attribute that getGUID reads.
  HVPageIdentity identity;
  EXPECT_EQ(identity.getGUID(), std::nullopt);
  identity.setGUID("P-E-I-C");
  EXPECT_EQ(identity.getGUID(), "P-E-I-C");
  EXPECT_EQ(attribute(bundle), "P-E-I-C");

  // Values this long only fit where the file system keeps attributes apart.
  hv::files::setXattrSidecarForced(true);
  // Forcing the sidecar store lets a 32,769-byte value be written, so the read limit can be
  // tested.
  ASSERT_TRUE(hv::files::setXattr(bundle, HVPageIdentity::kGUIDAttribute, hv::Data(32769, 'x')).ok());
  EXPECT_EQ(identity.getGUID(), std::nullopt) << "longer than 32768 bytes";
  hv::files::setXattrSidecarForced(false);
  ASSERT_TRUE(hv::files::setXattr(bundle, HVPageIdentity::kGUIDAttribute, hv::Data{0xff, 0xfe}).ok());
  EXPECT_EQ(identity.getGUID(), std::nullopt) << "not UTF-8";

  // setValue writes a data value to a path that exists; an integer value or a missing path gives
  // false.
  EXPECT_TRUE(HVPageIdentity::setValue(hv::Value(hv::Data{1, 2}), "x.test", bundle));
  EXPECT_FALSE(HVPageIdentity::setValue(hv::Value(int64_t{5}), "x.test", bundle));
  EXPECT_FALSE(HVPageIdentity::setValue(hv::Value("v"), "x.test", (dir / "missing").string()));
}

TEST_F(PageIdentity, SettersPassChangedValuesOnAndRewriteTheGuid) {
  HVPageIdentity identity;
  // The result id reads "0" until it is set. setResultId stores the value but, unlike setResultID,
  // does not mark the call as made.
  EXPECT_EQ(identity.getResultID(), "0");
  identity.setResultId("R-1");
  EXPECT_EQ(identity.getResultID(), "R-1");
  EXPECT_FALSE(identity.setResultIdCalled());

  // Setting the institution id it already has writes no attribute.
  identity.setInstitutionId("INST");
  EXPECT_EQ(attribute(bundle), std::nullopt) << "the same institution changes nothing";
  // An empty candidate id is kept as "0", and the change rewrites the GUID as program, exam,
  // institution and candidate joined by '-'.
  identity.setCandidateID("");
  EXPECT_EQ(identity.getCandidateID(), "0");
  EXPECT_EQ(attribute(bundle), "PRG1-QAT-INST-0");
  identity.setInstitution("OTHER");
  EXPECT_EQ(attribute(bundle), "PRG1-QAT-OTHER-0");

  // Language and program are passed on to the shared service interface; a number given as the
  // program becomes its decimal text.
  identity.setLanguage("FRA");
  EXPECT_EQ(identity.getLanguageCode(), "FRA");
  EXPECT_EQ(HVServiceInterface::sharedInstance().language(), "FRA");
  identity.setProgram(hv::Value(int64_t{42}));
  EXPECT_EQ(identity.getProgramID(), "42");
  EXPECT_EQ(HVServiceInterface::sharedInstance().program(), "42");
  // The institution code goes into both the settings and the service interface.
  identity.setInstitutionCode("IC7");
  EXPECT_EQ(HVSettings::settings().institutionCode(), hv::Value("IC7"));
  EXPECT_EQ(HVServiceInterface::sharedInstance().institutionCode(), "IC7");
}

TEST_F(PageIdentity, DelayedOptionsClearTheClipboardWithTheResultId) {
  useSettings({{"DelayedOptions", true}});
  // With DelayedOptions on, setResultID keeps an empty id rather than "0", marks the call as made
  // and clears the clipboard once through the hook.
  HVPageIdentity identity;
  int cleared = 0;
  identity.setClearPasteBoard([&] { ++cleared; });
  identity.setResultID("");
  EXPECT_EQ(identity.getResultID(), "");
  EXPECT_TRUE(identity.setResultIdCalled());
  EXPECT_EQ(cleared, 1);
}

TEST_F(PageIdentity, CustomTextsAndFailedMessageFetch) {
  HVPageIdentity identity;
  // Missing keys and whitespace-only texts fall back to the given default.
  EXPECT_EQ(identity.customLanguageTextForKey("Greeting", "Hello"), "Hello");
  identity.setLanguageTextKey("Greeting", "Bonjour");
  EXPECT_EQ(identity.customLanguageTextForKey("Greeting", "Hello"), "Bonjour");
  identity.setLanguageTextKey("Greeting", "  ");
  EXPECT_EQ(identity.customLanguageTextForKey("Greeting", "Hello"), "Hello");

  // Preset messages make it visible that a failed fetch replaces them.
  useSettings({{"DisplayMessages", hv::Dictionary{{"A", "a"}}}});
  hvtest::LaterAnswer<bool> fetched;
  // The completion still runs without a configuration service, and await blocks until it does.
  identity.getMessages([done = fetched.handler()] { done(true); });  // no configuration service
  fetched.await();
  // The messages become empty.
  EXPECT_EQ(HVSettings::settings().displayMessages(), hv::Value(hv::Dictionary()));
}

TEST_F(PageIdentity, TokensDigestTheValueAndKeyTenTimesAtMost) {
  // A 40-character key, of which only the first 32 characters enter the digest.
  std::string key(40, 'k');
  useSettings({{"Properties", hv::Dictionary{{"HVTokenPrivateKey", key}}}});
  HVPageIdentity identity;
  std::string value = "0123456789abc";
  // The expected token is the hex SHA-256 of the value followed by those 32 key characters; the
  // same input gives it again.
  std::string expected = hv::crypto::toHex(hv::crypto::sha256(value + key.substr(0, 32)));
  EXPECT_EQ(identity.getToken(hv::Value(value)), expected);
  EXPECT_EQ(identity.getToken(hv::Value(value)), expected);
  // Too short or too long: a random value instead, so tokens differ.
  std::optional<std::string> a = identity.getToken(hv::Value("123456789"));
  std::optional<std::string> b = identity.getToken(hv::Value("123456789"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(identity.getToken(hv::Value(std::string(33, 'v'))), identity.getToken(hv::Value(std::string(33, 'v'))));
  // The loop counts up from tokenCount(), so it tops up to kMaxTokens no matter what the earlier
  // calls used.
  for (int i = identity.tokenCount(); i < HVPageIdentity::kMaxTokens; ++i)
    EXPECT_TRUE(identity.getToken(hv::Value(value)));
  // Past the limit, every call gives nullopt.
  EXPECT_EQ(identity.getToken(hv::Value(value)), std::nullopt);
  EXPECT_EQ(identity.getToken(hv::Value(value)), std::nullopt);
  // A new HVPageIdentity starts its own count, so it still returns the digest.
  EXPECT_EQ(HVPageIdentity().getToken(hv::Value(value)), expected) << "each page object counts its own";
}

TEST_F(PageIdentity, RandomStringsUseLettersAndDigits) {
  // A length of zero or below gives an empty string.
  EXPECT_EQ(HVPageIdentity::randomStringWithLength(0), "");
  EXPECT_EQ(HVPageIdentity::randomStringWithLength(-3), "");
  std::set<char> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = HVPageIdentity::randomStringWithLength(32);
    ASSERT_EQ(s.size(), 32u);
    for (char c : s) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
      seen.insert(c);
    }
  }
  // 50 strings of 32 characters make 1,600 draws from 62 letters and digits; more than 55 distinct
  // characters shows the draw covers the whole set.
  EXPECT_GT(seen.size(), 55u) << "drawn from the whole alphabet";
}

}  // namespace
}  // namespace servicestest
