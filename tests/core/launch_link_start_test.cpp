// A start that begins with a launch link, with the real offline page store: the settings
// the link handler loads must check the network through that store, so the start takes
// the network path when the service answers.
#include <gtest/gtest.h>

#include "core/delegate_fixture.h"

namespace delegatetest {
namespace {

using LaunchLinkStartTest = DelegateFixture;

TEST_F(LaunchLinkStartTest, AReachableLinkHostStartsOnline) {
  onlineSettings(hv::Dictionary{{"HomePage", "https://exam.test/start"}});
  // The program's own hooks: no stand-in network flag, the shared offline page store.
  HVOfflineStoreAccess::reset();
  std::vector<std::string> args = arguments;
  HVSettings::setHost({});
  HVSettings::host().arguments = [args] { return args; };
  HVSettings::resetSettings();

  const std::string link = "halvane://127.0.0.1:" + std::to_string(fake->port()) + "/exam/start";
  EXPECT_FALSE(launch(link));

  EXPECT_FALSE(fake->requestsTo(hvtest::FakeProviderService::kNetworkCheckPath).empty());
  EXPECT_NE(exitCode(), "1");
  EXPECT_TRUE(alerts().empty());
  EXPECT_TRUE(recorded(kMediaPermissionsAsked));
}

}  // namespace
}  // namespace delegatetest
