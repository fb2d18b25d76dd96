// The local print server (CUPS underneath: the server libcups finds, CUPS_SERVER when set)
// and PDF facts (poppler).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hv/error.h"
#include "hv/value.h"

namespace hv {

inline constexpr const char* kPrintErrorDomain = "PrintErrorDomain";

struct PaperSize {
  double width = 0;  // points
  double height = 0;
  bool isZero() const { return width <= 0 || height <= 0; }
  bool operator==(const PaperSize&) const = default;
};

enum class PrintOrientation { Portrait, Landscape };

struct PrintJobOptions {
  PrintOrientation orientation = PrintOrientation::Portrait;
  std::optional<PaperSize> paperSize;
  std::string title = "Halvane";
};

class PrintServer {
 public:
  // The printers in the server's order, and which one is the default.
  struct PrinterList {
    std::vector<std::string> names;
    std::optional<std::string> defaultPrinter;
  };
  static Result<PrinterList> printers();
  // The printer's papers by name, in its own order.
  static Result<std::vector<std::string>> paperNames(const std::string& printer);
  // The size of a paper of that printer; none when it has no such paper.
  static std::optional<PaperSize> pageSize(const std::string& printer, const std::string& paperName);
  // Prints PDF bytes; answers when the server has accepted the whole document.
  static Status printPdf(const std::string& printer, const Data& pdf, const PrintJobOptions& options);
};

// What a PDF document says of itself.
struct PdfFacts {
  int pageCount = 0;
  PaperSize firstPageMediaBox;
  int firstPageRotation = 0;  // degrees
};
// Fails for bytes that are not a PDF document.
Result<PdfFacts> readPdfFacts(const Data& pdf);

}  // namespace hv
