// The panels both main windows show: a page's alert and confirm panels, titled with the
// application's name and raised to `level`, the certificate warning and the admin quit
// key's question.
#pragma once

#include <optional>
#include <string>

#include "hv/alert.h"

void hvRunPageAlertPanel(const std::string& message, int level);
// True for the first button ("OK").
bool hvRunPageConfirmPanel(const std::string& message, int level);
// The warning for a host whose certificate is not trusted: "Continue", "Cancel", "Quit".
hv::Alert hvCertificateWarningAlert(const std::string& host, std::optional<long> errorCode, int level);
// The settings' question before the admin quit key ends the run: "OK" quits, "Cancel" stays.
hv::Alert hvAdminQuitAlert();
