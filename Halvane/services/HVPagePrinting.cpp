/*
 * Drives printing for the page in three ways. A downloaded PDF can be kept on disk and/or sent to
 * a named printer; the current web page can be rendered to PDF and sent to the default printer; or
 * the engine's own print panel can be shown. All three read and write the process-wide HVPrintInfo
 * under its mutex, so page set-up calls change later jobs, and setPageSetupSize marks the paper as
 * chosen so a downloaded PDF no longer sets its own layout. The file also holds the folder chooser
 * and the document opener used by the data family.
 */
#include "services/HVPagePrinting.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>

#include "core/HVRemoteAsset.h"
#include "core/HVSettings.h"
#include "core/MLog.h"
#include "core/NBStringExtensions.h"
#include "hv/alert.h"
#include "hv/bundle.h"
#include "hv/file_panels.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/printing.h"
#include "hv/run_loop.h"
#include "hv/strings.h"
#include "hv/system_log.h"
#include "hv/url.h"
#include "hv/web_engine.h"
#include "services/HVPrintInfo.h"

HVPagePrinting::HVPagePrinting(std::function<bool()> downloadPrintEnabled)
    : downloadPrintEnabled_(std::move(downloadPrintEnabled)) {}

// Example: names A, B, C with default B give "B,A,C"; the erase also drops any repeat of the
// default. A missing or empty printer list gives "".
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
    // Any text except exactly "Landscape" means portrait, and the orientation is set even when the
    // paper lookup below fails.
    HVPrintInfo::sharedPrintInfo().orientation =
        orientation == "Landscape" ? hv::PrintOrientation::Landscape : hv::PrintOrientation::Portrait;
  }
  auto list = hv::PrintServer::printers();
  if (!list || list->names.empty()) return;
  // Two display names are mapped to the print server's names, and the size is looked up on the
  // first listed printer, not the default.
  std::string name = paperName == "US Letter" ? "Letter" : paperName == "US Legal" ? "Legal" : paperName;
  auto size = hv::PrintServer::pageSize(list->names.front(), name);
  // A missing or zero size leaves the shared paper and the set flag as they were.
  if (!size || size->isZero()) return;
  std::lock_guard lock(HVPrintInfo::mutex());
  HVPrintInfo::sharedPrintInfo().paperSize = *size;
  HVPrintInfo::sharedPrintInfo().paperChosen = true;
  // Once this flag is set, printPDFContent stops taking the layout from each downloaded PDF.
  hasPrinterInfoBeenSet_ = true;
}

void HVPagePrinting::downloadPrintPDF(const std::string& url, const std::string& path, const std::string& printer,
                                      std::function<void(int32_t)> answer) {
  // When download-and-print is disabled, the answer is kDone, posted to the main loop rather than
  // called here.
  if (!downloadPrintEnabled()) {
    hv::RunLoop::main().post([answer = std::move(answer)] { answer(kDone); });
    return;
  }
  auto asset = std::make_shared<HVRemoteAsset>();
  asset->remoteContentURL = url;
  asset->localContentDirectory = path;
  HVRemoteAsset::downloadContentInBackground(asset, [this, alive = std::weak_ptr<bool>(alive_), asset, path, printer,
                                                     answer = std::move(answer)](int32_t code) {
    // Any download code other than kDownloaded is passed to the page unchanged.
    if (code != HVRemoteAsset::kDownloaded) return answer(code);
    // alive_ is released with this object, so an expired weak pointer means the object is gone,
    // and the answer is kPrintFailed.
    if (alive.expired()) return answer(kPrintFailed);
    // The lock is held through the file write and the print, up to the answer.
    std::lock_guard lock(lock_);
    int32_t result = kDone;
    // An empty path skips keeping the file and an empty printer skips printing; with neither, the
    // answer is kDone.
    if (!nb::isEmptyString(path)) result = handleFileOperations(asset->contentBuffer, path);
    if (!printer.empty()) result = printPDFContent(asset->contentBuffer, printer);
    answer(result);
  });
}

int32_t HVPagePrinting::handleFileOperations(const hv::Data& content, const std::string& requestedDownloadPath) {
  std::string path = requestedDownloadPath;
  // Backslashes become slashes first, so "~\Exams\a.pdf" reads "~/Exams/a.pdf" before
  // hv::Paths::expandTilde.
  std::replace(path.begin(), path.end(), '\\', '/');
  path = hv::Paths::expandTilde(path);
  // An existing file that can be read but not written gives kNotWritable (4) instead of the
  // general kFileFailed.
  if (hv::files::exists(path) && access(path.c_str(), R_OK) == 0 && access(path.c_str(), W_OK) != 0)
    return kNotWritable;
  // The page chooses where the copy goes, as a test taker would in a save panel; what is
  // written is always a plain file, never through a link.
  if (hv::files::isSymlink(path) || hv::files::isDirectory(path)) return kFileFailed;
  // The parent folder is created with mode 0755 before the write; if that call fails, the result
  // is kFileFailed.
  if (!hv::files::createDirectory(hv::files::parentOf(path), 0755, true)) return kFileFailed;
  hv::files::WriteOptions options;
  options.mode = 0644;
  return hv::files::writeFile(path, content, options) ? kDone : kFileFailed;
}

int32_t HVPagePrinting::printPDFContent(const hv::Data& content, const std::string& printerName) {
  // Until a page set-up has chosen the paper, each PDF sets the shared orientation and paper from
  // its own first page.
  if (!hasPrinterInfoBeenSet_) printInfoFromPdfDocument(content);
  return printData(content, printerName) ? kDone : kPrintFailed;
}

void HVPagePrinting::printInfoFromPdfDocument(const hv::Data& content) {
  auto facts = hv::readPdfFacts(content);
  // Bytes that cannot be read as a PDF, or a PDF with no pages, leave the shared settings
  // untouched.
  if (!facts || facts->pageCount == 0) return;
  const hv::PaperSize& box = facts->firstPageMediaBox;
  // A rotation of 90 or 270 turns the page, so the box's sides swap: a 612 by 792 box rotated 90
  // is landscape, and the same box unrotated is portrait.
  bool sideways = facts->firstPageRotation % 180 == 90;
  bool landscape = sideways ? box.height > box.width : box.width > box.height;
  std::lock_guard lock(HVPrintInfo::mutex());
  HVPrintInfo::sharedPrintInfo().orientation =
      landscape ? hv::PrintOrientation::Landscape : hv::PrintOrientation::Portrait;
  HVPrintInfo::sharedPrintInfo().paperSize = box;
  HVPrintInfo::sharedPrintInfo().paperChosen = true;
}

bool HVPagePrinting::printData(const hv::Data& content, const std::string& printerName) {
  auto list = hv::PrintServer::printers();
  // Only a printer the print server lists under exactly that name is used; otherwise the result is
  // false and no job is sent.
  if (!list || std::find(list->names.begin(), list->names.end(), printerName) == list->names.end()) return false;
  // Bytes that are no PDF would only make the printer fail later.
  if (!hv::readPdfFacts(content)) return false;
  // The job starts from the printer's first paper; the shared settings go over it.
  std::optional<hv::PaperSize> firstPaper;
  if (auto papers = hv::PrintServer::paperNames(printerName); papers && !papers->empty())
    firstPaper = hv::PrintServer::pageSize(printerName, papers->front());
  hv::PrintJobOptions options;
  {
    std::lock_guard lock(HVPrintInfo::mutex());
    const HVPrintInfo& shared = HVPrintInfo::sharedPrintInfo();
    options.orientation = shared.orientation;
    // The shared paper wins when set-up chose it or when the printer has no usable first paper;
    // otherwise the printer's first paper is used.
    options.paperSize = shared.paperChosen || !firstPaper || firstPaper->isZero() ? shared.paperSize : *firstPaper;
  }
  auto printed = hv::PrintServer::printPdf(printerName, content, options);
  if (!printed) HVLOG_ERROR("Printing to {} failed: {}", printerName, printed.error().description);
  return printed.ok();
}

// An empty Downloads path is reported as nothing rather than as "".
std::optional<std::string> HVPagePrinting::defaultPath() {
  std::string downloads = hv::Paths::downloads();
  if (downloads.empty()) return std::nullopt;
  return downloads;
}

namespace {

// A print that outlasts this is reported failed (a panel waits for the test taker).
constexpr double kRenderTimeoutSeconds = 60;
// Ten minutes for the panel, compared with sixty seconds for rendering without one.
constexpr double kPanelTimeoutSeconds = 600;

// Copies the shared settings under the lock, so a later change to HVPrintInfo does not alter a job
// that has already been built.
hv::WebPrintJob jobFromSharedPrintInfo(bool showPanel) {
  std::lock_guard lock(HVPrintInfo::mutex());
  const HVPrintInfo& info = HVPrintInfo::sharedPrintInfo();
  hv::WebPrintJob job;
  job.showPrintPanel = showPanel;
  job.orientation = info.orientation;
  job.paperSize = info.paperSize;
  job.topMargin = info.topMargin;
  job.leftMargin = info.leftMargin;
  return job;
}

}  // namespace

void HVPagePrinting::printShowingPrintPanel(bool showPanel, const std::string& frameName) {
  {
    // Every frame print resets the margins to 15 and 10 and turns centring off, and these are the
    // values jobFromSharedPrintInfo then copies.
    std::lock_guard lock(HVPrintInfo::mutex());
    HVPrintInfo& info = HVPrintInfo::sharedPrintInfo();
    info.topMargin = 15.0;
    info.leftMargin = 10.0;
    info.horizontallyCentered = false;
    info.verticallyCentered = false;
  }
  // The source is asked at each print, so whichever view is in place now gets printed.
  hv::WebEngine* engine = webView_ ? webView_() : nullptr;
  if (!engine) {
    HVLOG_ERROR("No page to print");
    return;
  }
  hv::WebPrintJob job = jobFromSharedPrintInfo(showPanel);
  if (!nb::isEmptyString(frameName)) {
    job.frameName = frameName;
    // The engine prints a named frame where it can tell frames apart, else the main frame.
    HVLOG_INFO("tried to find frame named '{}': {}", frameName, "(null)");
  }
  if (!showPanel) {
    (void)printRenderedPage(*engine, job);
    return;
  }
  // The panel may answer after this call has given up on it, or has been unwound.
  auto finished = std::make_shared<bool>(false);
  engine->print(job, [finished](hv::Status printed) {
    *finished = true;
    if (!printed) HVLOG_INFO("Print panel: {}", printed.error().description);
  });
  // Returns once the callback has set finished or after kPanelTimeoutSeconds, whichever comes
  // first; only errors are logged.
  if (!hv::RunLoop::main().runUntil([&] { return *finished; }, kPanelTimeoutSeconds))
    HVLOG_ERROR("The print panel did not finish in time");
}

bool HVPagePrinting::printRenderedPage(hv::WebEngine& engine, const hv::WebPrintJob& pageJob) {
  auto list = hv::PrintServer::printers();
  if (!list || list->names.empty()) {
    HVLOG_ERROR("No printer to print the page on");
    return false;
  }
  // Uses the default printer, or the first printer in the list when there is no default.
  const std::string printer = list->defaultPrinter.value_or(list->names.front());
  // The page is rendered into page.pdf in a fresh temporary folder, read back and sent. The folder
  // is removed on every path once it has been made.
  auto folder = hv::files::createTemporaryDirectory("hv-print-");
  if (!folder) return false;
  hv::WebPrintJob job = pageJob;
  job.outputPdfPath = *folder + "/page.pdf";
  // The engine may answer after this call has given up on it, or has been unwound.
  auto rendered = std::make_shared<std::optional<hv::Status>>();
  engine.print(job, [rendered](hv::Status result) { *rendered = std::move(result); });
  bool printed = false;
  // Three failures are checked in order: no answer within kRenderTimeoutSeconds, a failed render,
  // and an unreadable PDF. Each is logged and leaves printed false.
  if (!hv::RunLoop::main().runUntil([&] { return rendered->has_value(); }, kRenderTimeoutSeconds)) {
    HVLOG_ERROR("The page was not rendered for printing in time");
  } else if (!**rendered) {
    HVLOG_ERROR("The page could not be rendered for printing: {}", (*rendered)->error().description);
  } else if (auto pdf = hv::files::readFile(job.outputPdfPath); !pdf) {
    HVLOG_ERROR("The rendered page could not be read: {}", pdf.error().description);
  } else {
    hv::PrintJobOptions options;
    // The server job takes the render job's orientation and paper, which are the shared settings
    // copied before the render.
    options.orientation = job.orientation;
    options.paperSize = job.paperSize;
    auto sent = hv::PrintServer::printPdf(printer, *pdf, options);
    if (!sent) HVLOG_ERROR("Printing to {} failed: {}", printer, sent.error().description);
    printed = sent.ok();
  }
  (void)hv::files::remove(*folder);  // a left-over temporary folder is harmless
  return printed;
}

void HVPagePrinting::print() {
  {
    std::lock_guard lock(HVPrintInfo::mutex());
    HVPrintInfo& info = HVPrintInfo::sharedPrintInfo();
    // The window print paginates automatically and is not centred; the margins stay as the last
    // frame print left them.
    info.automaticPagination = true;
    info.horizontallyCentered = false;
    info.verticallyCentered = false;
  }
  hv::WebEngine* engine = webView_ ? webView_() : nullptr;
  if (!engine) {
    // With no page, the failure goes to the system log, just as the outcome of a real print does.
    hv::SystemLog::write("Print failed!");
    return;
  }
  engine->print(jobFromSharedPrintInfo(true),
                [](hv::Status printed) { hv::SystemLog::write(printed ? "Print succeeded!" : "Print failed!"); });
}

std::optional<std::string> HVPagePrinting::getPath() {
  std::optional<std::string> folder = hv::OpenPanel::shared().chooseFolder();
  if (!folder) return std::nullopt;
  // access checks the folder for both reading and writing; on failure, an alert titled with the
  // app's name is shown and no folder is returned.
  if (access(folder->c_str(), R_OK | W_OK) == 0) return folder;
  hv::Alert alert;
  alert.messageText = HVSettings::settings().realAppName();
  alert.informativeText = hv::Bundle::main().localizedString("You do not have read or write access.");
  alert.addButton(hv::Bundle::main().localizedString("OK"));
  alert.runModal();
  return std::nullopt;
}

namespace {

// Documents only: what would run when opened is refused, whatever its mode says.
bool isRunnable(const std::string& path, mode_t mode) {
  // Any execute bit, for owner, group or other, counts as runnable.
  if (mode & 0111) return true;
  static const char* const kRunnableExtensions[] = {
      "app",      "command", "tool", "sh",   "bash",    "zsh",      "csh",    "ksh",     "fish",
      "py",       "pl",      "rb",   "php",  "js",      "jar",      "scpt",   "scptd",   "applescript",
      "workflow", "action",  "pkg",  "mpkg", "desktop", "appimage", "run",    "bin",     "exe",
      "bat",      "cmd",     "com",  "ps1",  "vbs",     "terminal", "webloc", "inetloc", "fileloc"};
  // The extension is compared in lower case, so "Run.SH" matches "sh".
  const std::string extension = hv::lowered(hv::Url::fileUrl(path).pathExtension());
  for (const char* runnable : kRunnableExtensions)
    if (extension == runnable) return true;
  std::ifstream file(path, std::ios::binary);  // a script names its interpreter
  // A file that cannot be opened is treated as runnable, so openPath refuses it.
  if (!file.is_open()) return true;
  char start[2] = {};
  // Only the first two bytes are read, so a file shorter than two bytes is never taken for a
  // script.
  return file.read(start, 2) && start[0] == '#' && start[1] == '!';
}

}  // namespace

int32_t HVPagePrinting::openPath(const std::string& pagePath) {
  std::string path = pagePath;
  std::replace(path.begin(), path.end(), '\\', '/');
  // Only absolute paths to regular files are accepted; backslashes were turned into slashes first,
  // so "\Users\x.pdf" counts as absolute.
  if (path.empty() || path.front() != '/' || !hv::files::isRegularFile(path)) return 0;
  auto attributes = hv::files::attributes(path);
  // Missing attributes cause the file to be refused, just as a runnable file would be.
  if (!attributes || isRunnable(path, attributes->mode)) {
    HVLOG_INFO("View refused a file that is no plain document");
    return 0;
  }
  return hv::DefaultApplications::shared().openDocument(hv::Url::fileUrl(path).absoluteString()) ? 1 : 0;
}
