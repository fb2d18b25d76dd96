// The panels both main windows show for a page: its alert and confirm panels, titled with
// the application's name and raised to `level`, and the certificate warning.
#pragma once

#include <optional>
#include <string>

#include "hv/alert.h"

void hvRunPageAlertPanel(const std::string& message, int level);
// True for the first button ("OK").
bool hvRunPageConfirmPanel(const std::string& message, int level);
// The warning for a host whose certificate is not trusted: "Continue", "Cancel", "Quit".
hv::Alert hvCertificateWarningAlert(const std::string& host, std::optional<long> errorCode, int level);
