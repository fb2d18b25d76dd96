/*
 * Tests the message catalogue reached through HVDisplayableTextMessages::sharedTextMessages().
 * Texts come from the DisplayMessages dictionary in the settings, and escaped line breaks become
 * real ones. Placeholder tables are applied, and texts set at runtime take the place of configured
 * ones. Each test starts from freshly written settings, a reloaded HVSettings and a cleared shared
 * catalogue, so the first catalogue() call builds a new catalogue over the current settings.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/HVDisplayableTextMessages.h"
#include "core/HVSettings.h"
#include "core/settings_fixture.h"

namespace {

class MessagesTest : public settingstest::SettingsFixture {
 protected:
  void SetUp() override {
    SettingsFixture::SetUp();
    // The stored texts hold a literal backslash-r backslash-n pair, since the source doubles each
    // backslash; messageForKey is expected to turn that pair into a real CR LF.
    writeSettings({{"DisplayMessages", hv::Value(hv::Dictionary{
                                           {"RevertingEnvironmentFailedWithErrorCode",
                                            "Reverting failed [%errorcode%].\\r\\nCode %errorcode% again."},
                                           {"BlacklistProcessShutdown", "Quit %process% now.\\r\\n"},
                                           {"LinkNotAvailable", "Not here."},
                                       })}});
    // The settings are reloaded before the shared catalogue is cleared, so a catalogue built later
    // reads these messages and not those of an earlier test.
    HVSettings::resetSettings();
    HVDisplayableTextMessages::setSharedTextMessages(nullptr);
  }

  void TearDown() override {
    // Clearing again on the way out drops any runtime texts set by this test.
    HVDisplayableTextMessages::setSharedTextMessages(nullptr);
    SettingsFixture::TearDown();
  }

  HVDisplayableTextMessages& catalogue() { return HVDisplayableTextMessages::sharedTextMessages(); }
};

TEST_F(MessagesTest, ConfiguredTextGetsPlaceholdersAndRealLineBreaks) {
  hv::Dictionary bracketed{{"[%errorcode%]", "12"}};
  // The table key includes the brackets, so "[%errorcode%]" is replaced as a whole by "12", while
  // the second, bare "%errorcode%" has no entry and stays for the caller.
  auto text = catalogue().messageForKey("RevertingEnvironmentFailedWithErrorCode", &bracketed);
  EXPECT_EQ(text, "Reverting failed 12.\r\nCode %errorcode% again.");

  // Callers then replace the plain form, with no further line-break conversion.
  hv::Dictionary plain{{"%errorcode%", 12}};
  // Table values need not be strings: the integer 12 is written as "12" in both places.
  EXPECT_EQ(catalogue().replaceInMessage(text, &plain), "Reverting failed 12.\r\nCode 12 again.");
  // replaceInMessage does no escape conversion: the literal backslash pairs survive, and "%x%" has
  // no table entry, so it stays.
  EXPECT_EQ(catalogue().replaceInMessage(std::string("a\\r\\n%x%"), &plain), "a\\r\\n%x%");
  // An absent text gives an absent result, and a null table returns the text unchanged.
  EXPECT_EQ(catalogue().replaceInMessage(std::nullopt, &plain), std::nullopt);
  EXPECT_EQ(catalogue().replaceInMessage(std::string("same"), nullptr), "same");

  // Without a table the escapes are still converted.
  EXPECT_EQ(catalogue().messageForKey("BlacklistProcessShutdown"), "Quit %process% now.\r\n");
}

TEST_F(MessagesTest, RuntimeTextWinsUntouchedAndABlankOneRemovesIt) {
  // A runtime text comes back exactly as set: neither the table nor the line-break conversion
  // touches it, as the expectation below shows.
  catalogue().setMessage("Custom [%errorcode%]\\r\\n", "RevertingEnvironmentFailedWithErrorCode");
  EXPECT_TRUE(catalogue().hasCustomMessageForKey("RevertingEnvironmentFailedWithErrorCode"));
  hv::Dictionary table{{"[%errorcode%]", "12"}};
  EXPECT_EQ(catalogue().messageForKey("RevertingEnvironmentFailedWithErrorCode", &table), "Custom [%errorcode%]\\r\\n");

  // Any key may carry a page text.
  catalogue().setMessage("page only", "SomethingTheProgramNeverAsks");
  EXPECT_EQ(catalogue().messageForKey("SomethingTheProgramNeverAsks"), "page only");

  // Setting any of these blank forms, down to whitespace-only texts with non-ASCII spacing,
  // removes the runtime text instead of storing it, so the configured text shows again.
  for (const char* blank : {"", "   ", " \t\r\n ", "\u00a0\u2028"}) {
    catalogue().setMessage("custom", "LinkNotAvailable");
    catalogue().setMessage(std::string(blank), "LinkNotAvailable");
    EXPECT_FALSE(catalogue().hasCustomMessageForKey("LinkNotAvailable")) << '"' << blank << '"';
    EXPECT_EQ(catalogue().messageForKey("LinkNotAvailable"), "Not here.");
  }
  catalogue().setMessage("custom", "LinkNotAvailable");
  // An absent text removes a runtime text just as a blank one does.
  catalogue().setMessage(std::nullopt, "LinkNotAvailable");
  EXPECT_EQ(catalogue().messageForKey("LinkNotAvailable"), "Not here.");
}

TEST_F(MessagesTest, MissingTextGivesNothingOrTheCallersFallback) {
  // ShutdownMessage is not among the configured texts, so without a fallback the result is
  // nullopt.
  EXPECT_EQ(catalogue().messageForKey("ShutdownMessage"), std::nullopt);
  // The fallback comes back as given, its "%@" untouched.
  EXPECT_EQ(catalogue().messageForKey("DisplayConfigMultiple", std::string("fallback %@")), "fallback %@");
  // A configured text wins over the caller's fallback.
  EXPECT_EQ(catalogue().messageForKeyDefaultNSLocalizedString("LinkNotAvailable", "fallback"), "Not here.");

  // A configuration replaced later is read at once; without a table every key falls back.
  HVSettings::settings().setDisplayMessages(hv::Value(hv::Dictionary{{"ShutdownMessage", "Bye"}}));
  EXPECT_EQ(catalogue().messageForKey("ShutdownMessage"), "Bye");
  // The new dictionary replaces the old one entirely, so LinkNotAvailable is gone.
  EXPECT_EQ(catalogue().messageForKey("LinkNotAvailable"), std::nullopt);
  // An empty Value leaves no message table, so only the caller's fallback can answer.
  HVSettings::settings().setDisplayMessages(hv::Value());
  EXPECT_EQ(catalogue().messageForKey("ShutdownMessage", std::string("none")), "none");
}

}  // namespace
