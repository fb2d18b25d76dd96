/*
 * Forwards payloads to the current page object's error or power callbacks; with no current page
 * nothing happens.
 */
#include "lockdown/HVPageReport.h"

#include "core/HVPage.h"
#include "hv/date_format.h"

namespace HVPageReport {

std::string currentDateTimeString() { return hv::formatDate("yyyy-MM-dd''HH:mm:ss", hv::nowDate()); }

void toErrorCallbacks(const hv::Value& payload) {
  if (std::shared_ptr<HVPage> page = HVPage::current()) page->makeRegisterErrorCallBack(payload);
}

void toPowerCallbacks(const hv::Value& payload) {
  if (std::shared_ptr<HVPage> page = HVPage::current()) page->makeRegisterPowerCallBack(payload);
}

}  // namespace HVPageReport
