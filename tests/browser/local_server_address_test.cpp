// The local server address dialog: which address is tested, the buttons' states, the
// verification against a loopback server, and what saving and cancelling store and end.
#include "browser/HVLocalServerAddressDialog.h"
#include "browser/browser_window_fixture.h"
#include "hv/strings.h"
#include "hv/user_defaults.h"
#include "support/loopback_http_server.h"
#include "support/loopback_ports.h"

namespace {

using browsertest::BrowserWindowFixture;

// The stored "LocalServerAddress" default outlives each dialog, so TearDown removes it and every
// test starts with no address stored.
class LocalServerAddressTest : public BrowserWindowFixture {
 protected:
  std::shared_ptr<HVLocalServerAddressDialog> dialog;

  // The verification is a real exchange with a loopback server.
  LocalServerAddressTest() { useVirtualClock = false; }

  // The dialog is released first, then the stored key is removed, then the fixture's own teardown
  // runs.
  void TearDown() override {
    dialog.reset();
    (void)hv::UserDefaults::standard().removeObject("LocalServerAddress");
    BrowserWindowFixture::TearDown();
  }
  // A given address is stored before the dialog is created, so the dialog opens on it. With no
  // argument, nothing is written.
  void showDialog(std::optional<std::string> stored = std::nullopt) {
    if (stored) {
      ASSERT_TRUE(hv::UserDefaults::standard().setString("LocalServerAddress", *stored));
    }
    dialog = std::make_shared<HVLocalServerAddressDialog>();
    dialog->showWindow();
  }
  // This goes through userEdited rather than setting the value, so the dialog reacts as it would
  // to typing and updates its buttons.
  void type(const std::string& text) { dialog->localAddressField()->userEdited(text); }
  std::optional<std::string> stored() { return hv::UserDefaults::standard().stringForKey("LocalServerAddress"); }
  // Clicks Verify, then spins the current run loop until the dialog stops reporting that it is
  // verifying, with 10 as the limit given to runUntil. The caller asserts on what runUntil
  // returns.
  bool verifyAndWait() {
    dialog->verifyButton()->performClick();
    return hv::RunLoop::current().runUntil([&] { return !dialog->isVerifying(); }, 10);
  }
  // Only the file name of the image is compared, e.g. "blobcheck32.png" or "blobx32.png", so the
  // resource folder does not matter.
  std::string image() { return hv::lastPathComponent(dialog->verifyImageView()->imagePath()); }
};

TEST_F(LocalServerAddressTest, TheAddressIsTestedAtItsConnectivityPage) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080/TestConnectivity.htm"},
      {"lab.example.com/server", "http://lab.example.com/server/TestConnectivity.htm"},
      {"https://lab.example.com", "https://lab.example.com/TestConnectivity.htm"},
      {"http://127.0.0.1", "http://127.0.0.1/TestConnectivity.htm"},
      {"httpx://lab.example.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, expected] : cases)
    EXPECT_EQ(HVLocalServerAddressDialog::testURLForAddress(address), expected) << address;
}

TEST_F(LocalServerAddressTest, ButtonsFollowTheFieldAndTheStoredAddress) {
  showDialog("127.0.0.1:8080");
  EXPECT_EQ(dialog->localAddressField()->stringValue(), "127.0.0.1:8080");
  EXPECT_TRUE(dialog->window()->isVisible());
  // The button states are compared in the order verify, save, reset.
  const auto states = [&] {
    return std::vector<bool>{dialog->verifyButton()->isEnabled(), dialog->saveButton()->isEnabled(),
                             dialog->resetButton()->isEnabled()};
  };
  // The stored address retyped: nothing to verify.
  EXPECT_EQ(states(), (std::vector<bool>{false, false, true}));
  // Any text that differs from the stored address enables Verify. Save stays off until a
  // verification succeeds.
  type("127.0.0.1:8081");
  EXPECT_EQ(states(), (std::vector<bool>{true, false, true}));
  type("127.0.0.1:8080");
  EXPECT_EQ(states(), (std::vector<bool>{false, false, true}));
  // Emptied: saving removes the stored address without a verification.
  dialog->resetButton()->performClick();
  EXPECT_EQ(states(), (std::vector<bool>{false, true, false}));
  // Spaces and a newline count as an empty field, so the states stay as they were after reset.
  type("  \n");
  EXPECT_EQ(states(), (std::vector<bool>{false, true, false}));
}

TEST_F(LocalServerAddressTest, OnlyAnAddressThatAnswers200CanBeSaved) {
  hvtest::LoopbackHttpServer server;
  server.route("/ok/TestConnectivity.htm", hvtest::LoopbackResponse::text(200, "ok"));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  showDialog();

  struct Case {
    std::string address;
    bool verified;
    std::string reason;
  };
  // The cases run in order on one dialog: a path with no route, which gets a 404; a port with
  // nothing listening; a scheme that gives no test URL; then the one route that answers 200. The
  // dialog therefore ends verified and can be saved.
  const Case cases[] = {
      {host + "/missing", false, "Received status code 404 instead of 200"},
      {"127.0.0.1:" + std::to_string(hvtest::closedLoopbackPort()), false, ""},
      {"httpx://nowhere", false, "The URL does not appear to be valid"},
      {"http://" + host + "/ok", true, ""},
  };
  for (const Case& c : cases) {
    type(c.address);
    ASSERT_TRUE(verifyAndWait()) << c.address;
    EXPECT_EQ(dialog->isVerified(), c.verified) << c.address;
    EXPECT_EQ(image(), c.verified ? "blobcheck32.png" : "blobx32.png") << c.address;
    EXPECT_EQ(dialog->saveButton()->isEnabled(), c.verified) << c.address;
    // Verify stays enabled after every verification, whether it passed or failed.
    EXPECT_TRUE(dialog->verifyButton()->isEnabled()) << c.address;
    if (!c.reason.empty()) {
      EXPECT_EQ(dialog->verifyImageView()->toolTip(), c.reason) << c.address;
    }
  }
  EXPECT_EQ(server.requests().back().path(), "/ok/TestConnectivity.htm");

  dialog->saveButton()->performClick();
  EXPECT_EQ(stored(), host + "/ok");  // without its "http://"
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 0", "terminate"}));
}

TEST_F(LocalServerAddressTest, SavingAnEmptyFieldRemovesTheAddressAndCancelKeepsIt) {
  showDialog("https://lab.example.com");
  type("other.example.com");
  // Cancelling leaves the stored address as it was, even though the field was edited. Cancelling
  // also ends the run with code 0.
  dialog->cancel();
  EXPECT_EQ(stored(), "https://lab.example.com");
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 0", "terminate"}));
  EXPECT_FALSE(dialog->window()->isVisible());

  // The steps are cleared so that the second half checks only what its own save records.
  exitPath->steps.clear();
  showDialog();
  dialog->resetButton()->performClick();
  dialog->saveButton()->performClick();
  // Saving an empty field removes the key rather than storing an empty string.
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 0", "terminate"}));
}

}  // namespace
