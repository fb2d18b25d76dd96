// The page's printing calls: the printers, the page set-up, and a PDF downloaded, kept in
// a folder and sent to a named printer, all on the shared print settings.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "hv/value.h"

class HVPagePrinting {
 public:
  // Results of downloadPrintPDF().
  static constexpr int32_t kDone = 0;
  static constexpr int32_t kPrintFailed = 1;
  static constexpr int32_t kFileFailed = 2;
  static constexpr int32_t kNotWritable = 4;

  // `downloadPrintEnabled` reads the settings' AllowFileDownload switch.
  explicit HVPagePrinting(std::function<bool()> downloadPrintEnabled);

  // The printer names, the default first, joined by ","; "" when there are none.
  std::string getListOfPrinters();
  void setPageSetupSize(const std::string& paperName, const std::string& orientation);
  bool isDownloadPrintBrowser() const { return true; }
  bool downloadPrintEnabled() const { return downloadPrintEnabled_(); }
  // Downloads `url`; keeps it at `path` when one is given; prints it on `printer` when
  // one is named. 0, 1, 2, 4, or the download's 6, 7, 9.
  int32_t downloadPrintPDF(const std::string& url, const std::string& path, const std::string& printer);
  // The user's Downloads folder.
  std::optional<std::string> defaultPath() const;

  bool hasPrinterInfoBeenSet() const { return hasPrinterInfoBeenSet_; }

 private:
  int32_t handleFileOperations(const hv::Data& content, const std::string& requestedDownloadPath);
  int32_t printPDFContent(const hv::Data& content, const std::string& printerName);
  void printInfoFromPdfDocument(const hv::Data& content);
  bool printData(const hv::Data& content, const std::string& printerName);

  std::function<bool()> downloadPrintEnabled_;
  bool hasPrinterInfoBeenSet_ = false;
  std::mutex lock_;  // the page object's lock: one download-and-print at a time
};
