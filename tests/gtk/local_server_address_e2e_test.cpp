// The local server address dialog as a real window under an Xvfb of its own: the person's
// typing reaches the dialog through the input field, and the address is verified against
// a loopback server (404 refused, 200 accepted) before it is stored.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "browser/HVLocalServerAddressDialog.h"
#include "browser/browser_window_fixture.h"
#include "gtk/xvfb_display.h"
#include "hv/user_defaults.h"
#include "support/loopback_http_server.h"
#include "support/real_desktop.h"
#include "support/wait_bounds.h"

namespace {

// Real seconds, a hang guard: the loopback server answers within this when busy.
constexpr double kServerAnswerWait = hvtest::kHangGuardSeconds;

class LocalServerAddressEndToEnd : public browsertest::BrowserWindowFixture {
 protected:
  std::shared_ptr<HVLocalServerAddressDialog> dialog;

  LocalServerAddressEndToEnd() { useVirtualClock = false; }
  void SetUp() override {
    auto& display = hvtest::XvfbDisplay::shared();
    if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb for the real desktop: " << display.error());
    BrowserWindowFixture::SetUp();
  }
  void TearDown() override {
    dialog.reset();
    (void)hv::UserDefaults::standard().removeObject("LocalServerAddress");
    BrowserWindowFixture::TearDown();
  }
};

// The toolkit's entry inside a widget tree.
GtkWidget* findEntry(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = findEntry(GTK_WIDGET(c->data));
  g_list_free(children);
  return found;
}

TEST_F(LocalServerAddressEndToEnd, TypedAddressesAreVerifiedAgainstTheServerAndStored) {
  hvtest::LoopbackHttpServer server;
  server.route("/lab/TestConnectivity.htm", hvtest::LoopbackResponse::text(200, "ok"));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  dialog = std::make_shared<HVLocalServerAddressDialog>();
  dialog->showWindow();

  GtkWidget* entry = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t && !entry; t = t->next)
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), "Local Server Address") == 0)
      entry = findEntry(GTK_WIDGET(t->data));
  g_list_free(toplevels);
  ASSERT_NE(entry, nullptr);

  const auto verify = [&](const std::string& address) {
    gtk_entry_set_text(GTK_ENTRY(entry), address.c_str());  // as typed
    EXPECT_EQ(dialog->localAddressField()->stringValue(), address);
    EXPECT_TRUE(dialog->verifyButton()->isEnabled());
    dialog->verifyButton()->performClick();
    EXPECT_TRUE(hv::RunLoop::main().runUntil([&] { return !dialog->isVerifying(); }, kServerAnswerWait)) << address;
    return dialog->isVerified();
  };
  EXPECT_FALSE(verify(host + "/elsewhere"));
  EXPECT_FALSE(dialog->saveButton()->isEnabled());
  EXPECT_TRUE(verify(host + "/lab"));
  ASSERT_TRUE(dialog->saveButton()->isEnabled());
  dialog->saveButton()->performClick();
  EXPECT_EQ(hv::UserDefaults::standard().stringForKey("LocalServerAddress"), host + "/lab");
  EXPECT_EQ(exitPath->steps, (std::vector<std::string>{"code 0", "terminate"}));
}

}  // namespace
