// Printing to PDF printers of a private print server, reading the printed PDF back.
#include "hv/printing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/fake_service/fake_provider_service.h"
#include "hv/files.h"
#include "hv/http_client.h"
#include "hv/run_loop.h"
#include "hv/sim/web_engine_driver.h"
#include "hv/system_log.h"
#include "hv/wk_web_view.h"
#include "media/media_fixture.h"
#include "media/private_cups.h"
#include "services/HVPagePrinting.h"
#include "services/HVPrintInfo.h"
#include "support/later_answer.h"
#include "support/temp_home.h"
#include "support/test_certificates.h"

namespace {

using hvtest::FakeProviderService;

// A small PDF with `pages` empty pages of one media box and rotation.
std::string makePdf(int pages, int width, int height, int rotate = 0) {
  // Builds a PDF with one catalog, one page tree and one object per page. The page objects are
  // numbered from 3.
  std::vector<std::string> objects;
  std::string kids;
  // For 2 pages the kids are "3 0 R 4 0 R ".
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 3 + i);
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  for (int i = 0; i < pages; ++i)
    objects.push_back(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Rotate {} >>", width, height, rotate));
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Each object's byte offset is noted before it is written, for the cross-reference table.
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  size_t xref = pdf.size();
  // Entry 0 is the free head of the cross-reference table, so the count is objects + 1. For 2
  // pages that is 5.
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  // Offsets are padded to ten digits, as cross-reference entries need.
  for (size_t offset : offsets) pdf += fmt::format("{:010} 00000 n \n", offset);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return pdf;
}

// What came out of the printer: pages and the first sheet's size (landscape content is
// turned onto the paper, which stays upright).
struct Printed {
  int pages = 0;
  double width = 0, height = 0;  // after the page's rotation
};
Printed readPrinted(const hv::Data& bytes) {
  auto facts = hv::readPdfFacts(bytes);
  if (!facts) return {};
  // A rotation of 90 or 270 degrees turns the sheet, so width and height are swapped. 595 × 842
  // turned by 90 reads as 842 × 595.
  bool sideways = facts->firstPageRotation % 180 == 90;
  return {facts->pageCount, sideways ? facts->firstPageMediaBox.height : facts->firstPageMediaBox.width,
          sideways ? facts->firstPageMediaBox.width : facts->firstPageMediaBox.height};
}

class PrintingTest : public ::testing::Test {
 protected:
  // One print server is shared by every test in the suite. It is started once and stopped after
  // the last test.
  static inline std::unique_ptr<mediatest::PrivateCups> cups;

  static void SetUpTestSuite() {
    cups = std::make_unique<mediatest::PrivateCups>();
    ASSERT_TRUE(cups->started());
    ASSERT_TRUE(cups->addPdfPrinter("Archive"));
    ASSERT_TRUE(cups->addPdfPrinter("Zeta"));
    // Zeta is made the default so the listing test can see the default put first.
    ASSERT_TRUE(cups->setDefault("Zeta"));
  }
  static void TearDownTestSuite() { cups.reset(); }

  hvtest::TempHome home;
  FakeProviderService service{FakeProviderService::Secrets{"shared", "cep", "salt", "log-salt"},
                              hvtest::TestCertificates::shared()};
  mediatest::TrustTestCertificates trust;
  bool enabled = true;
  // The printing object asks this flag on each call, so a test can switch downloads off midway.
  HVPagePrinting printing{[this] { return enabled; }};
  // The call's code, answered on the main loop once the download has ended.
  int32_t downloadPrint(const std::string& url, const std::string& path, const std::string& printer) {
    hvtest::LaterAnswer<int32_t> code;
    printing.downloadPrintPDF(url, path, printer, code.handler());
    EXPECT_FALSE(code.given()) << "answered in the call";
    return code.await();
  }

  void SetUp() override {
    // The print settings are shared across the process, so each test starts from fresh ones.
    HVPrintInfo::sharedPrintInfo() = HVPrintInfo{};
    service.setUpdateArchive("landscape.pdf", makePdf(2, 842, 595));
    service.setUpdateArchive("rotated.pdf", makePdf(1, 595, 842, 90));
    service.setUpdateArchive("portrait.pdf", makePdf(3, 595, 842));
    service.setUpdateArchive("broken.pdf", "%PDF-1.4 this does not parse");
  }
};

// The default printer comes first, then the rest.
TEST_F(PrintingTest, PrintersListTheDefaultFirst) { EXPECT_EQ(printing.getListOfPrinters(), "Zeta,Archive"); }

TEST_F(PrintingTest, ADownloadedPdfPrintsWithItsOwnOrientationAndPaper) {
  // A save path of only spaces counts as none. The 842 × 595 page makes the orientation landscape,
  // and it prints on upright A4.
  EXPECT_EQ(downloadPrint(service.updateUrl("landscape.pdf"), "   ", "Archive"), 0);
  EXPECT_EQ(HVPrintInfo::sharedPrintInfo().orientation, hv::PrintOrientation::Landscape);
  Printed printed = readPrinted(cups->waitForPrinted("Archive"));
  EXPECT_EQ(printed.pages, 2);
  EXPECT_NEAR(printed.width, 595, 1) << "A4, the document's own paper";
  EXPECT_NEAR(printed.height, 842, 1);

  // A first page turned by 90 degrees that is higher than wide prints landscape.
  EXPECT_EQ(downloadPrint(service.updateUrl("rotated.pdf"), "", "Archive"), 0);
  EXPECT_EQ(HVPrintInfo::sharedPrintInfo().orientation, hv::PrintOrientation::Landscape);
  EXPECT_EQ(readPrinted(cups->waitForPrinted("Archive")).pages, 1);
}

TEST_F(PrintingTest, PageSetupChoosesThePrintersPaperAndAPdfNoLongerChangesIt) {
  printing.setPageSetupSize("US Letter", "Portrait");
  ASSERT_TRUE(printing.hasPrinterInfoBeenSet());
  EXPECT_EQ(HVPrintInfo::sharedPrintInfo().paperSize, (hv::PaperSize{612, 792}));

  // Once a paper is chosen, the landscape PDF no longer sets the orientation and prints on US
  // Letter, 612 × 792.
  EXPECT_EQ(downloadPrint(service.updateUrl("landscape.pdf"), "", "Zeta"), 0);
  EXPECT_EQ(HVPrintInfo::sharedPrintInfo().orientation, hv::PrintOrientation::Portrait);
  Printed printed = readPrinted(cups->waitForPrinted("Zeta"));
  EXPECT_EQ(printed.pages, 2);
  EXPECT_NEAR(printed.width, 612, 1);
  EXPECT_NEAR(printed.height, 792, 1);

  printing.setPageSetupSize("US Legal", "Landscape");
  EXPECT_EQ(HVPrintInfo::sharedPrintInfo().paperSize, (hv::PaperSize{612, 1008}));
  EXPECT_EQ(downloadPrint(service.updateUrl("portrait.pdf"), "", "Zeta"), 0);
  printed = readPrinted(cups->waitForPrinted("Zeta"));
  EXPECT_EQ(printed.pages, 3);
  EXPECT_NEAR(printed.width, 612, 1) << "legal paper";
  EXPECT_NEAR(printed.height, 1008, 1);

  HVPagePrinting other{[] { return true; }};
  other.setPageSetupSize("Tabloid", "Portrait");
  // The new printing object reports no printer info set when the printer lacks the paper.
  EXPECT_FALSE(other.hasPrinterInfoBeenSet()) << "a paper the printer does not have";
}

TEST_F(PrintingTest, ANamedPrinterPrintsOnItsFirstPaperUntilAPaperIsChosen) {
  auto papers = hv::PrintServer::paperNames("Archive");
  ASSERT_TRUE(papers && !papers->empty());
  std::optional<hv::PaperSize> first = hv::PrintServer::pageSize("Archive", papers->front());
  ASSERT_TRUE(first);
  const std::string pdf = makePdf(1, 300, 300);
  // A size written straight into the shared settings does not count as a chosen paper, so the
  // printer's first paper is used.
  HVPrintInfo::sharedPrintInfo().paperSize = {400, 500};  // a size nobody chose
  ASSERT_TRUE(printing.printData(hv::Data(pdf.begin(), pdf.end()), "Archive"));
  Printed printed = readPrinted(cups->waitForPrinted("Archive"));
  EXPECT_NEAR(printed.width, first->width, 1) << papers->front();
  EXPECT_NEAR(printed.height, first->height, 1);

  // A chosen paper goes over it.
  printing.setPageSetupSize("US Legal", "Portrait");
  ASSERT_TRUE(printing.printData(hv::Data(pdf.begin(), pdf.end()), "Archive"));
  printed = readPrinted(cups->waitForPrinted("Archive"));
  EXPECT_NEAR(printed.width, 612, 1);
  EXPECT_NEAR(printed.height, 1008, 1);
  // An unknown printer fails the print.
  EXPECT_FALSE(printing.printData(hv::Data(pdf.begin(), pdf.end()), "No Such Printer"));
}

TEST_F(PrintingTest, SavingAndFailureCodes) {
  std::string kept = (home / "exams/copy.pdf").string();
  // The backslash is read as a separator, so the file is saved to exams/copy.pdf and the folder is
  // created.
  EXPECT_EQ(downloadPrint(service.updateUrl("portrait.pdf"), (home / "exams\\copy.pdf").string(), ""), 0);
  auto bytes = hv::files::readFile(kept);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(readPrinted(*bytes).pages, 3);

  ASSERT_TRUE(hv::files::writeFile((home / "plain").string(), std::string("x")));
  std::string underAFile = (home / "plain/copy.pdf").string();
  // A path under a regular file cannot be created, which gives 2. Naming a printer as well makes
  // the print's 0 the answer instead.
  EXPECT_EQ(downloadPrint(service.updateUrl("portrait.pdf"), underAFile, ""), 2);
  EXPECT_EQ(downloadPrint(service.updateUrl("portrait.pdf"), underAFile, "Archive"), 0)
      << "the print's result replaces the save's";
  (void)cups->waitForPrinted("Archive");

  // An unknown printer or an unreadable PDF gives 1. A failed download gives 6.
  EXPECT_EQ(downloadPrint(service.updateUrl("portrait.pdf"), "", "No Such Printer"), 1);
  EXPECT_EQ(downloadPrint(service.updateUrl("broken.pdf"), "", "Archive"), 1);
  EXPECT_EQ(downloadPrint(service.updateUrl("missing.pdf"), "", "Archive"), 6);

  size_t before = service.requests().size();
  enabled = false;
  EXPECT_EQ(downloadPrint(service.updateUrl("portrait.pdf"), "", "Archive"), 0);
  // With downloads switched off the call still answers 0, but no request reaches the service.
  EXPECT_EQ(service.requests().size(), before) << "switched off: nothing is fetched";
}

TEST_F(PrintingTest, ThePagePrintsOnTheSharedSettingsSilentlyOrThroughThePanel) {
  hv::WKWebView view(hv::Rect{}, hv::WKWebViewConfiguration{});
  hv::sim::WebEngineDriver driver(view.engine());
  printing.setWebViewSource([&view] { return &view.engine(); });
  printing.setPageSetupSize("US Legal", "Landscape");

  // Silent: the rendered page goes to the default printer on the page set-up's paper.
  printing.printShowingPrintPanel(false, "  ");
  ASSERT_EQ(driver.printJobs().size(), 1u);
  const hv::WebPrintJob& silent = driver.printJobs()[0];
  EXPECT_FALSE(silent.showPrintPanel);
  EXPECT_EQ(silent.frameName, "") << "a blank frame name counts as none";
  EXPECT_EQ(silent.orientation, hv::PrintOrientation::Landscape);
  EXPECT_EQ(silent.topMargin, 15.0);
  EXPECT_EQ(silent.leftMargin, 10.0);
  EXPECT_FALSE(HVPrintInfo::sharedPrintInfo().horizontallyCentered);
  Printed printed = readPrinted(cups->waitForPrinted("Zeta"));
  EXPECT_EQ(printed.pages, 1);
  EXPECT_NEAR(printed.width, 612, 1) << "legal paper";
  EXPECT_NEAR(printed.height, 1008, 1);

  // With the panel the engine prints where the test taker chooses; the call waits for it.
  printing.printShowingPrintPanel(true, "answers");
  ASSERT_EQ(driver.printJobs().size(), 2u);
  EXPECT_TRUE(driver.printJobs()[1].showPrintPanel);
  EXPECT_EQ(driver.printJobs()[1].frameName, "answers");
}

TEST_F(PrintingTest, TheWindowPrintWritesItsOutcomeToTheSystemLog) {
  hv::WKWebView view(hv::Rect{}, hv::WKWebViewConfiguration{});
  hv::sim::WebEngineDriver driver(view.engine());
  hv::WebEngine* engine = nullptr;
  // The engine pointer is captured by reference and starts null, so the first print finds no
  // window.
  printing.setWebViewSource([&engine] { return engine; });
  auto logged = [](const std::string& text) {
    // The outcome reaches the system log later, so this polls the main loop for up to 5 seconds
    // until the text appears.
    return hv::RunLoop::main().runUntil(
        [&] {
          auto log = hv::files::readText(hv::SystemLog::path());
          return log.ok() && log->find(text) != std::string::npos;
        },
        5);
  };

  printing.print();
  EXPECT_TRUE(logged("Print failed!")) << "no window to print";

  engine = &view.engine();
  driver.setPrintPanelAnswer(true);
  printing.print();
  EXPECT_TRUE(logged("Print succeeded!"));
  ASSERT_EQ(driver.printJobs().size(), 1u);
  EXPECT_TRUE(driver.printJobs()[0].showPrintPanel);
  // The window print shows the panel and turns on automatic pagination in the shared settings.
  EXPECT_TRUE(HVPrintInfo::sharedPrintInfo().automaticPagination);
}

TEST_F(PrintingTest, SmallAnswers) {
  EXPECT_TRUE(printing.isDownloadPrintBrowser());
  // The default path is the Downloads folder of the temporary home.
  EXPECT_EQ(printing.defaultPath(), (home / "Downloads").string());
}

}  // namespace
