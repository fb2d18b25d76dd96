/*
 * Gives the program's text fields their clipboard through the installed page system services.
 * Reading goes through them only while the internal-clipboard setting is on, and writing goes
 * through them whenever they are installed. Otherwise the desktop's plain text is used, with ""
 * when it holds none.
 */
#include "services/HVTextFieldClipboard.h"

#include <memory>

#include "core/HVSettings.h"
#include "hv/clipboard.h"
#include "services/HVPageServices.h"

std::string HVTextFieldClipboard::text() {
  std::shared_ptr<HVPageSystemServices> system = HVPageServices::installed().system;
  if (system && HVSettings::settings().internalClipBoard()) return system->readClipBoard().value_or("");
  return hv::Clipboard::shared().text(hv::kClipboardTypePlainText).value_or("");
}

void HVTextFieldClipboard::setText(const std::string& text) {
  if (std::shared_ptr<HVPageSystemServices> system = HVPageServices::installed().system)
    return system->setClipboard(text);
  hv::Clipboard::shared().setText(hv::kClipboardTypePlainText, text);
}
