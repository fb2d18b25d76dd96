// The print server through libcups. Papers come from the printer's PPD, the one place
// CUPS keeps its paper names and sizes.
#include <cups/cups.h>
#include <cups/ppd.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cmath>

#include "media_entry_points.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace hv {
namespace {

// Every failure here carries the print error domain; a code from cupsLastError keeps the IPP
// status number, and paperNames uses the local code 1.
Error printError(long code, std::string text) { return Error{kPrintErrorDomain, code, std::move(text)}; }

// The printer's PPD, opened; closed and removed with the holder.
class OpenPpd {
 public:
  // cupsGetPPD2 fetches the printer's PPD into a temporary file and answers its name; with no PPD,
  // path_ stays empty and ppd_ null, so get() answers nullptr and the destructor does nothing.
  explicit OpenPpd(const std::string& printer) {
    const char* file = cupsGetPPD2(CUPS_HTTP_DEFAULT, printer.c_str());
    if (!file) return;
    // The path is kept before parsing so the fetched file is removed even when ppdOpenFile fails.
    path_ = file;
    ppd_ = ppdOpenFile(file);
  }
  ~OpenPpd() {
    if (ppd_) ppdClose(ppd_);
    if (!path_.empty()) unlink(path_.c_str());
  }
  ppd_file_t* get() const { return ppd_; }

 private:
  std::string path_;
  ppd_file_t* ppd_ = nullptr;
};

}  // namespace

Result<PrintServer::PrinterList> media::printers() {
  cups_dest_t* dests = nullptr;
  int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  // An empty list is an error only when CUPS also reports a failing status; no printers with a
  // good status gives an empty list.
  if (count == 0 && cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE)
    return printError(cupsLastError(), cupsLastErrorString());
  PrintServer::PrinterList list;
  for (int i = 0; i < count; ++i) {
    // Instances (named option sets on a queue) are skipped, so each queue is listed once; when the
    // default is an instance, the list has no default.
    if (dests[i].instance) continue;
    list.names.push_back(dests[i].name);
    if (dests[i].is_default) list.defaultPrinter = dests[i].name;
  }
  cupsFreeDests(count, dests);
  return list;
}

Result<std::vector<std::string>> media::paperNames(const std::string& printer) {
  OpenPpd ppd(printer);
  if (!ppd.get()) return printError(1, "no paper list for " + printer);
  std::vector<std::string> names;
  // The names are the PPD's size names, in PPD order.
  for (int i = 0; i < ppd.get()->num_sizes; ++i) names.push_back(ppd.get()->sizes[i].name);
  return names;
}

std::optional<PaperSize> media::pageSize(const std::string& printer, const std::string& paperName) {
  OpenPpd ppd(printer);
  if (!ppd.get()) return std::nullopt;
  for (int i = 0; i < ppd.get()->num_sizes; ++i) {
    const ppd_size_t& size = ppd.get()->sizes[i];
    // Only an exact name matches; the size is the PPD's width and length in points.
    if (paperName == size.name) return PaperSize{size.width, size.length};
  }
  return std::nullopt;
}

Status media::printPdf(const std::string& printer, const Data& pdf, const PrintJobOptions& options) {
  cups_option_t* cupsOptions = nullptr;
  int count = 0;
  // IPP orientation-requested: 3 is portrait, 4 landscape.
  count = cupsAddOption("orientation-requested", options.orientation == PrintOrientation::Landscape ? "4" : "3", count,
                        &cupsOptions);
  // Without a paper size, or with a zero one, no media option is sent and the printer's default
  // paper is used.
  if (options.paperSize && !options.paperSize->isZero()) {
    // A paper the printer knows by size (upright or turned) goes by its name, any other as
    // a custom size.
    std::string media =
        fmt::format("Custom.{}x{}", std::lround(options.paperSize->width), std::lround(options.paperSize->height));
    OpenPpd ppd(printer);
    // Without a PPD the loop never runs and the custom name stays.
    for (int i = 0; ppd.get() && i < ppd.get()->num_sizes; ++i) {
      const ppd_size_t& size = ppd.get()->sizes[i];
      // Each side may differ by under one point, upright or turned: a request of 595.3 by 841.9
      // matches a 595 by 842 size and an 842 by 595 one; with no match it goes as Custom.595x842.
      auto near = [](double a, double b) { return std::fabs(a - b) < 1; };
      double w = options.paperSize->width, h = options.paperSize->height;
      if ((near(size.width, w) && near(size.length, h)) || (near(size.width, h) && near(size.length, w))) {
        media = size.name;
        break;
      }
    }
    count = cupsAddOption("media", media.c_str(), count, &cupsOptions);
  }
  // Job id 0 means the job was not created.
  int job = cupsCreateJob(CUPS_HTTP_DEFAULT, printer.c_str(), options.title.c_str(), count, cupsOptions);
  cupsFreeOptions(count, cupsOptions);
  if (job == 0) return printError(cupsLastError(), cupsLastErrorString());
  // The final 1 marks this as the job's last document.
  if (cupsStartDocument(CUPS_HTTP_DEFAULT, printer.c_str(), job, "document", CUPS_FORMAT_PDF, 1) !=
      HTTP_STATUS_CONTINUE)
    return printError(cupsLastError(), cupsLastErrorString());
  if (cupsWriteRequestData(CUPS_HTTP_DEFAULT, reinterpret_cast<const char*>(pdf.data()), pdf.size()) !=
      HTTP_STATUS_CONTINUE) {
    (void)cupsFinishDocument(CUPS_HTTP_DEFAULT, printer.c_str());
    return printError(cupsLastError(), cupsLastErrorString());
  }
  // Only IPP_STATUS_OK from finishing counts as success.
  if (cupsFinishDocument(CUPS_HTTP_DEFAULT, printer.c_str()) != IPP_STATUS_OK)
    return printError(cupsLastError(), cupsLastErrorString());
  return Status::success();
}

}  // namespace hv
