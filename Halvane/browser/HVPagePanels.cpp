/*
 * Builds the alerts both main windows show. A private helper gives the page panels a shared base:
 * the application's real name as the title, an "OK" button, the requested window level and the
 * page-dialog flag. The certificate warning and the admin quit question are returned unshown, so
 * the caller runs them and reads the button.
 */
#include "browser/HVPagePanels.h"

#include "browser/HVLoadErrorText.h"
#include "core/HVSettings.h"
#include "hv/bundle.h"

namespace {

// Shared base of the page alert and confirm panels. The confirm panel adds "Cancel" after "OK", so
// "OK" stays the first button.
hv::Alert pagePanel(const std::string& message, int level) {
  hv::Alert alert;
  alert.messageText = HVSettings::settings().realAppName();
  alert.informativeText = message;
  alert.addButton(hv::Bundle::main().localizedString("OK"));
  alert.windowLevel = level;
  alert.pageDialog = true;
  return alert;
}

}  // namespace

void hvRunPageAlertPanel(const std::string& message, int level) {
  hv::Alert alert = pagePanel(message, level);
  (void)alert.runModal();  // one button
}

bool hvRunPageConfirmPanel(const std::string& message, int level) {
  hv::Alert alert = pagePanel(message, level);
  alert.addButton(hv::Bundle::main().localizedString("Cancel"));
  // Any return other than the first button, including Cancel, counts as false.
  return alert.runModal() == hv::kAlertFirstButtonReturn;
}

hv::Alert hvCertificateWarningAlert(const std::string& host, std::optional<long> errorCode, int level) {
  hv::Alert alert;
  alert.addButton(hv::Bundle::main().localizedString("Continue"));
  alert.addButton(hv::Bundle::main().localizedString("Cancel"));
  alert.addButton(hv::Bundle::main().localizedString("Quit"));
  std::string format =
      hv::Bundle::main().localizedString("CannotVerifyText", "%@ can't verify the identity of the website \"%@\".");
  // Each value fills the next "%@" in order: the application's name first, then the host. If the
  // format holds fewer than two markers, the extra values are dropped; any markers left over stay
  // as text.
  for (const std::string& value : {HVSettings::settings().realAppName(), host})
    if (size_t at = format.find("%@"); at != std::string::npos) format.replace(at, 2, value);
  alert.messageText = format;
  alert.informativeText = hvCertificateWarningText(errorCode, host);
  alert.alertStyle = hv::AlertStyle::Warning;
  alert.windowLevel = level;
  return alert;
}

// Buttons in order: "OK", then "Cancel". The caller compares the result with the first-button
// return.
hv::Alert hvAdminQuitAlert() {
  hv::Alert alert;
  alert.messageText = HVSettings::settings().adminQuitKeyMessageAlertTitle();
  alert.informativeText = HVSettings::settings().adminQuitKeyMessageAlertBody();
  alert.addButton(hv::Bundle::main().localizedString("OK"));
  alert.addButton(hv::Bundle::main().localizedString("Cancel"));
  return alert;
}
