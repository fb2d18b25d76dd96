// The application's shared print settings: every print path reads them, a page set-up or
// a downloaded PDF changes them for the rest of the run.
#pragma once

#include <mutex>

#include "hv/printing.h"

struct HVPrintInfo {
  double topMargin = 36;
  double leftMargin = 72;
  bool horizontallyCentered = true;
  bool verticallyCentered = true;
  bool automaticPagination = false;
  hv::PrintOrientation orientation = hv::PrintOrientation::Portrait;
  hv::PaperSize paperSize{612, 792};
  // A page set-up or a downloaded PDF chose the paper; until then a named printer's own
  // first paper is used.
  bool paperChosen = false;

  // The process-wide settings (guard them with mutex() where threads meet).
  static HVPrintInfo& sharedPrintInfo();
  static std::mutex& mutex();
};
