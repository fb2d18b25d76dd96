/*
 * Tests how a page object parses and merges JSON text set as session properties, what reaches the
 * log, and how DelayedOptions sets the arrival flag. The fixture puts the shared settings store
 * online with an empty remote configuration. properties() reparses the text getSessionProperties
 * returns, so checks compare values rather than formatting.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/settings_fixture.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "scripting/HVJavaScriptAccessible.h"
#include "support/init_log.h"

namespace {

class SessionPropertiesTest : public settingstest::SettingsFixture {
 protected:
  std::shared_ptr<HVJavaScriptAccessible> page = std::make_shared<HVJavaScriptAccessible>();

  // The base fixture must run first, because useRemoteSettings needs its bundle, host and fake
  // service. The log is reset so output from earlier tests does not linger.
  void SetUp() override {
    SettingsFixture::SetUp();
    MLog::resetForTesting();
    MLog::setInitialLogPath();
    useRemoteSettings({});
  }
  void TearDown() override {
    MLog::resetForTesting();
    SettingsFixture::TearDown();
  }

  // On bad text the EXPECT records a failure and a null Value comes back, so the caller's
  // comparison fails instead of reading an error.
  hv::Value properties() const {
    auto parsed = hv::Value::fromJSON(page->getSessionProperties());
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : hv::Value();
  }

  static std::string log() { return hvtest::initLogText(); }
};

TEST_F(SessionPropertiesTest, AcceptsTheObjectPlainOrWithEscapedQuotes) {
  // One object written plain, as a quoted JSON string, and with its quotes escaped once or twice;
  // each form must give the same two-key dictionary.
  const std::string texts[] = {
      R"({"result-id":"R1","n":2})",
      R"("{\"result-id\":\"R1\",\"n\":2}")",
      R"({\"result-id\":\"R1\",\"n\":2})",
      R"({\\"result-id\\":\\"R1\\",\\"n\\":2})",
      R"(""{\\"result-id\\":\\"R1\\",\\"n\\":2}"")",
  };
  for (const std::string& text : texts) {
    // A new object for each text: a key's first value stays, so a shared object would pass every
    // text after the first regardless of parsing.
    auto object = std::make_shared<HVJavaScriptAccessible>();
    object->setSessionProperties(text);
    auto parsed = hv::Value::fromJSON(object->getSessionProperties());
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(*parsed, hv::Value(hv::Dictionary{{"result-id", "R1"}, {"n", int64_t{2}}})) << text;
  }
  EXPECT_NE(log().find("setSessionProperty called"), std::string::npos);
}

TEST_F(SessionPropertiesTest, FirstValueOfAKeyStaysAndAnyNewKeyIsAdded) {
  EXPECT_EQ(page->getSessionProperties(), "{}");
  page->setSessionProperties(R"({"candidate-id":"C1","result-id":"R1"})");
  // C2 is dropped because candidate-id already holds C1. x-custom and flag are new keys, so both
  // are added, with the nested value kept whole and the null kept.
  page->setSessionProperties(R"({"candidate-id":"C2","x-custom":{"deep":[1,2]},"flag":null})");
  EXPECT_EQ(properties(),
            hv::Value(hv::Dictionary{{"candidate-id", "C1"},
                                     {"result-id", "R1"},
                                     {"x-custom", hv::Dictionary{{"deep", hv::Array{int64_t{1}, int64_t{2}}}}},
                                     {"flag", hv::Value()}}));
  // Pretty-printed, keys in the order they came.
  std::string text = page->getSessionProperties();
  EXPECT_NE(text.find('\n'), std::string::npos);
  EXPECT_LT(text.find("candidate-id"), text.find("x-custom"));
}

TEST_F(SessionPropertiesTest, TextThatIsNoJSONObjectChangesNothingAndIsNotLogged) {
  page->setSessionProperties(R"({"result-id":"R1"})");
  const std::string bad[] = {"{\"secret-token\":", "[\"secret-token\"]", "\"secret-token\"", "42", "", "\"\""};
  for (const std::string& text : bad) {
    // The log is cleared for each text, so the failure message must come from this attempt and the
    // marker inside the bad text must never be written.
    MLog::clearLogFile();
    page->setSessionProperties(text);
    EXPECT_EQ(properties(), hv::Value(hv::Dictionary{{"result-id", "R1"}})) << text;
    std::string logged = log();
    EXPECT_NE(logged.find("Failed to parse JSON in set session property"), std::string::npos) << text;
    EXPECT_EQ(logged.find("secret-token"), std::string::npos) << text;
  }
  auto fresh = std::make_shared<HVJavaScriptAccessible>();
  fresh->setSessionProperties("not json");
  EXPECT_EQ(fresh->getSessionProperties(), "{}");
}

TEST_F(SessionPropertiesTest, DelayedOptionsMarksThatPropertiesArrived) {
  page->setSessionProperties(R"({"a":1})");
  EXPECT_FALSE(page->sessionPropertyCalled());

  // Only with DelayedOptions does a call set the flag, and only a call whose text parses to an
  // object; "[1]" leaves it false.
  useRemoteSettings({{"DelayedOptions", true}});
  auto delayed = std::make_shared<HVJavaScriptAccessible>();
  delayed->setSessionProperties("[1]");
  EXPECT_FALSE(delayed->sessionPropertyCalled());
  delayed->setSessionProperties(R"({"a":1})");
  EXPECT_TRUE(delayed->sessionPropertyCalled());
}

}  // namespace
