/*
 * Gives the process one HVPrintInfo and one mutex, each made on first use.
 */
#include "services/HVPrintInfo.h"

HVPrintInfo& HVPrintInfo::sharedPrintInfo() {
  static HVPrintInfo info;
  return info;
}

std::mutex& HVPrintInfo::mutex() {
  static std::mutex mutex;
  return mutex;
}
