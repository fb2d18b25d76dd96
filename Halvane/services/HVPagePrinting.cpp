#include "services/HVPagePrinting.h"

#include <algorithm>
#include <unistd.h>

#include "core/HVRemoteAsset.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/printing.h"
#include "services/HVPrintInfo.h"

HVPagePrinting::HVPagePrinting(std::function<bool()> downloadPrintEnabled)
    : downloadPrintEnabled_(std::move(downloadPrintEnabled)) {}

std::string HVPagePrinting::getListOfPrinters() {
  auto list = hv::PrintServer::printers();
  if (!list) return "";
  std::vector<std::string> names = list->names;
  if (list->defaultPrinter) {
    names.erase(std::remove(names.begin(), names.end(), *list->defaultPrinter), names.end());
    names.insert(names.begin(), *list->defaultPrinter);
  }
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ",") + name;
  return joined;
}

void HVPagePrinting::setPageSetupSize(const std::string& paperName, const std::string& orientation) {
  {
    std::lock_guard lock(HVPrintInfo::mutex());
    HVPrintInfo::sharedPrintInfo().orientation =
        orientation == "Landscape" ? hv::PrintOrientation::Landscape : hv::PrintOrientation::Portrait;
  }
  auto list = hv::PrintServer::printers();
  if (!list || list->names.empty()) return;
  std::string name = paperName == "US Letter" ? "Letter" : paperName == "US Legal" ? "Legal" : paperName;
  auto size = hv::PrintServer::pageSize(list->names.front(), name);
  if (!size || size->isZero()) return;
  std::lock_guard lock(HVPrintInfo::mutex());
  HVPrintInfo::sharedPrintInfo().paperSize = *size;
  hasPrinterInfoBeenSet_ = true;
}

int32_t HVPagePrinting::downloadPrintPDF(const std::string& url, const std::string& path, const std::string& printer) {
  if (!downloadPrintEnabled()) return kDone;
  std::lock_guard lock(lock_);
  HVRemoteAsset asset;
  asset.remoteContentURL = url;
  asset.localContentDirectory = path;
  if (int32_t code = asset.downloadContent(); code != HVRemoteAsset::kDownloaded) return code;
  int32_t result = kDone;
  if (!nb::isEmptyString(path)) result = handleFileOperations(asset.contentBuffer, path);
  if (!printer.empty()) result = printPDFContent(asset.contentBuffer, printer);
  return result;
}

int32_t HVPagePrinting::handleFileOperations(const hv::Data& content, const std::string& requestedDownloadPath) {
  std::string path = requestedDownloadPath;
  std::replace(path.begin(), path.end(), '\\', '/');
  path = hv::Paths::expandTilde(path);
  if (hv::files::exists(path) && access(path.c_str(), R_OK) == 0 && access(path.c_str(), W_OK) != 0) return kNotWritable;
  // The page chooses where the copy goes, as a test taker would in a save panel; what is
  // written is always a plain file, never through a link.
  if (hv::files::isSymlink(path) || hv::files::isDirectory(path)) return kFileFailed;
  if (!hv::files::createDirectory(hv::files::parentOf(path), 0755, true)) return kFileFailed;
  hv::files::WriteOptions options;
  options.mode = 0644;
  return hv::files::writeFile(path, content, options) ? kDone : kFileFailed;
}

int32_t HVPagePrinting::printPDFContent(const hv::Data& content, const std::string& printerName) {
  if (!hasPrinterInfoBeenSet_) printInfoFromPdfDocument(content);
  return printData(content, printerName) ? kDone : kPrintFailed;
}

void HVPagePrinting::printInfoFromPdfDocument(const hv::Data& content) {
  auto facts = hv::readPdfFacts(content);
  if (!facts || facts->pageCount == 0) return;
  const hv::PaperSize& box = facts->firstPageMediaBox;
  bool sideways = facts->firstPageRotation % 180 == 90;
  bool landscape = sideways ? box.height > box.width : box.width > box.height;
  std::lock_guard lock(HVPrintInfo::mutex());
  HVPrintInfo::sharedPrintInfo().orientation = landscape ? hv::PrintOrientation::Landscape : hv::PrintOrientation::Portrait;
  HVPrintInfo::sharedPrintInfo().paperSize = box;
}

bool HVPagePrinting::printData(const hv::Data& content, const std::string& printerName) {
  auto list = hv::PrintServer::printers();
  if (!list || std::find(list->names.begin(), list->names.end(), printerName) == list->names.end()) return false;
  // Bytes that are no PDF would only make the printer fail later.
  if (!hv::readPdfFacts(content)) return false;
  hv::PrintJobOptions options;
  {
    std::lock_guard lock(HVPrintInfo::mutex());
    options.orientation = HVPrintInfo::sharedPrintInfo().orientation;
    options.paperSize = HVPrintInfo::sharedPrintInfo().paperSize;
  }
  auto printed = hv::PrintServer::printPdf(printerName, content, options);
  if (!printed) HVLOG_ERROR("Printing to {} failed: {}", printerName, printed.error().description);
  return printed.ok();
}

std::optional<std::string> HVPagePrinting::defaultPath() const {
  std::string downloads = hv::Paths::downloads();
  if (downloads.empty()) return std::nullopt;
  return downloads;
}
