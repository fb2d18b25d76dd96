// An alert on the real desktop is a dialog a person answers: the simulated desktop's scripted
// answers are neither asked nor used up, and nothing of it is recorded there.
#include <gtest/gtest.h>

#include "gtk/xvfb_display.h"
#include "hv/alert.h"
#include "hv/sim/desktop.h"
#include "support/real_desktop.h"
// After the program's headers: X's macros.
#include "gtk/dialog_answerer.h"

namespace {

TEST(RealDesktopAlert, APersonAnswersItAndTheScriptedAnswersStayUnused) {
  auto& display = hvtest::XvfbDisplay::shared();
  if (!display.ok()) HV_REAL_DESKTOP_UNAVAILABLE("no Xvfb: " << display.error());
  hv::SimDesktop& simulated = hv::SimDesktop::shared();
  simulated.reset();
  simulated.enqueueAlertAnswer(hv::AlertAnswer::buttonNamed("Leave"));

  hv::Alert alert;
  alert.messageText = "Leave the test?";
  alert.informativeText = "Your answers are kept.";
  alert.addButton("Stay");
  alert.addButton("Leave");
  alert.hasTextField = true;
  hvtest::DialogAnswerer person("kept by hand");
  const long response = alert.runModal();

  ASSERT_TRUE(person.answered());
  EXPECT_EQ(person.messageText(), "Leave the test?");
  EXPECT_EQ(person.informativeText(), "Your answers are kept.");
  // Return is the first button's key; the field holds what was typed.
  EXPECT_EQ(response, hv::kAlertFirstButtonReturn);
  EXPECT_EQ(alert.textFieldValue(), "kept by hand");
  EXPECT_EQ(simulated.pendingAlertAnswerCount(), 1u);
  EXPECT_TRUE(simulated.shownAlerts().empty());
  simulated.reset();
}

}  // namespace
