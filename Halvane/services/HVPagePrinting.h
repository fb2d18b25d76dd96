// The page's printing calls: the printers, the page set-up, and a PDF downloaded, kept in
// a folder and sent to a named printer, all on the shared print settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hv/value.h"

namespace hv {
class WebEngine;
struct WebPrintJob;
}  // namespace hv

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
  // one is named. 0, 1, 2, 4, or the download's 6, 7, 9 (1 when this object is gone by
  // then). The download runs off the main thread; `answer` gets the code on the main loop.
  void downloadPrintPDF(const std::string& url, const std::string& path, const std::string& printer,
                        std::function<void(int32_t code)> answer);
  // The web view whose page the frame and window prints print (nullptr when there is none).
  using WebViewSource = std::function<hv::WebEngine*()>;
  void setWebViewSource(WebViewSource source) { webView_ = std::move(source); }
  // The page (a frame by name where the engine tells frames apart) on the shared print
  // settings, with the print panel or straight to the default printer; returns when done.
  void printShowingPrintPanel(bool showPanel, const std::string& frameName);
  // The main window's page with the panel; returns at once, the outcome goes to the system log.
  void print();

  // The user's Downloads folder.
  static std::optional<std::string> defaultPath();
  // A folder the test taker chooses in an open panel; nil on cancel, and after an alert
  // when the folder cannot be read and written.
  static std::optional<std::string> getPath();
  // Opens a plain document with its default application: 1 when the desktop took it, 0 for
  // anything else (missing, not a regular file, executable, a script).
  static int32_t openPath(const std::string& path);

  bool hasPrinterInfoBeenSet() const { return hasPrinterInfoBeenSet_; }
  // PDF bytes to the printer of that name, on its first paper under the shared settings.
  bool printData(const hv::Data& content, const std::string& printerName);

 private:
  int32_t handleFileOperations(const hv::Data& content, const std::string& requestedDownloadPath);
  int32_t printPDFContent(const hv::Data& content, const std::string& printerName);
  void printInfoFromPdfDocument(const hv::Data& content);

  bool printRenderedPage(hv::WebEngine& engine, const hv::WebPrintJob& job);

  std::function<bool()> downloadPrintEnabled_;
  WebViewSource webView_;
  bool hasPrinterInfoBeenSet_ = false;
  std::mutex lock_;  // the page object's lock: one keep-and-print at a time
  // Gone with the object: a download that ends later answers without it.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
