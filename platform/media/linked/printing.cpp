// The print server's calls straight into the linked media code (the tests' way; the
// program loads the module instead, loader/). One file per family, so a program links the
// libraries of only the families it calls.
#include "media_entry_points.h"

namespace hv {

Result<PrintServer::PrinterList> PrintServer::printers() { return media::printers(); }

Result<std::vector<std::string>> PrintServer::paperNames(const std::string& printer) {
  return media::paperNames(printer);
}

std::optional<PaperSize> PrintServer::pageSize(const std::string& printer, const std::string& paperName) {
  return media::pageSize(printer, paperName);
}

Status PrintServer::printPdf(const std::string& printer, const Data& pdf, const PrintJobOptions& options) {
  return media::printPdf(printer, pdf, options);
}

}  // namespace hv
