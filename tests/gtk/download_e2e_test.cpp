// Downloads on the real engine, clicked as a person clicks (real X pointer events), in both
// engines' main windows: with file downloads off, a link with a download attribute and a
// response sent as an attachment leave no file under the home and keep the exam page
// running; with them on, the file lands in the Downloads folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "gtk/exam_window_fixture.h"
#include "gtk/x_screen.h"
#include "hv/files.h"
#include "hv/paths.h"
#include "hv/system_log.h"
#include "support/loopback_http_server.h"

// X's headers last.
#include "gtk/x_input.h"

namespace {

using browsertest::Engine;
using hvtest::LoopbackHttpServer;
using hvtest::LoopbackResponse;

// 1,088 bytes the server sends as a file.
const std::string kFileBody = [] {
  std::string body;
  while (body.size() < 1088) body += "secret exam file ";
  return body.substr(0, 1088);
}();

LoopbackResponse attachment(const std::string& contentType, const std::string& fileName) {
  LoopbackResponse response = LoopbackResponse::text(200, kFileBody, contentType);
  response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + fileName + "\"");
  return response;
}

class DownloadsEndToEnd : public browsertest::ExamWindowFixture {
 protected:
  LoopbackHttpServer server;

  void showExam(bool downloadsOn) {
    server.route("/exam", LoopbackResponse::text(200, R"(<html><head><title>Exam</title></head>
      <body style='background:#fff;font-size:40px'><h1>Exam in progress</h1>
      <a id='link' download='answers2.bin' href='/file.bin?x=2'>download link</a><br><br>
      <a id='attached' href='/attachment'>attachment link</a><br><br>
      <a id='popup' target='_blank' href='/popup-file'>attachment in a new window</a>
      <script>window.ticks = 0; setInterval(function () { window.ticks++; }, 50);</script>
      </body></html>)",
                                                 "text/html"));
    server.route("/file.bin", attachment("application/octet-stream", "answers.bin"));
    server.route("/attachment", attachment("text/plain", "secret.txt"));
    server.route("/popup-file", attachment("text/plain", "secret-popup.txt"));
    setSettings({{"HomePage", server.url("/exam")}, {"AllowFileDownload", downloadsOn}});
    showMainWindow("Exam");
  }

  std::string title() { return engine().title(); }
  std::string url() { return engine().url(); }
  bool isLoading() { return engine().isLoading(); }

  // Clicks the middle of a page element with the real pointer.
  void clickElement(const std::string& id) {
    hvtest::XInput().clickInWidget(widget(), run(hvtest::elementCentreScript(id)));
  }
  bool requested(const std::string& path) {
    for (const auto& request : server.requests())
      if (request.path() == path) return true;
    return false;
  }
  // Every regular file under the home that holds the server's file or carries its names.
  static std::vector<std::string> savedCopies() {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(hv::Paths::home(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string name = it->path().filename().string();
      hv::Result<std::string> text = hv::files::readText(it->path().string());
      if (name.find("answers") != std::string::npos || name.find("secret") != std::string::npos ||
          (text.ok() && text->find("secret exam file") != std::string::npos))
        found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  // A click on the link to an attachment in a new window: its pop-up opens, asks for the
  // file and closes again, leaving no window over the exam.
  void clickPopupLink() {
    hvtest::XScreen screen(std::getenv("DISPLAY"));
    const size_t windowsBefore = screen.shownWindows().size();
    clickElement("popup");
    ASSERT_TRUE(waitFor([&] {
      return requested("/popup-file") && popups().controllers().empty() &&
             screen.shownWindows().size() == windowsBefore;
    })) << popups().controllers().size()
        << " pop-ups";
  }

  // The exam page is still there, and its scripts still run.
  void expectExamGoesOn() {
    EXPECT_EQ(title(), "Exam");
    EXPECT_EQ(url(), server.url("/exam"));
    EXPECT_TRUE(ticksGoOn()) << "the page's scripts stopped";
  }
};

TEST_P(DownloadsEndToEnd, WithDownloadsOffNothingIsSavedAndTheExamGoesOn) {
  showExam(false);
  clickElement("link");
  // The engine's download ends: refused, or saved somewhere.
  ASSERT_TRUE(waitFor([&] {
    return hv::SystemLog::capturedContains("Download cancelled: " + server.url("/file.bin")) || !savedCopies().empty();
  }));
  clickElement("attached");
  ASSERT_TRUE(waitFor([&] { return requested("/attachment") && !isLoading(); }));
  clickPopupLink();
  expectExamGoesOn();
  saveScreenshot(GetParam() == Engine::WK ? "downloads-off-wk.png" : "downloads-off-legacy.png");
  EXPECT_EQ(savedCopies(), std::vector<std::string>{});
}

TEST_P(DownloadsEndToEnd, WithDownloadsOnTheFilesLandInTheDownloadsFolder) {
  showExam(true);
  const std::string downloads = hv::Paths::downloads();
  const auto saved = [&](const std::string& name) {
    hv::Result<std::string> text = hv::files::readText(downloads + "/" + name);
    return text.ok() && *text == kFileBody;
  };
  clickElement("link");
  ASSERT_TRUE(waitFor([&] { return saved("answers.bin"); })) << testing::PrintToString(savedCopies());
  clickElement("attached");
  ASSERT_TRUE(waitFor([&] { return saved("secret.txt"); })) << testing::PrintToString(savedCopies());
  clickPopupLink();
  ASSERT_TRUE(waitFor([&] { return saved("secret-popup.txt"); })) << testing::PrintToString(savedCopies());
  expectExamGoesOn();
  saveScreenshot(GetParam() == Engine::WK ? "downloads-on-wk.png" : "downloads-on-legacy.png");
  // Nothing else anywhere: the engine's own folder choice never applies.
  EXPECT_EQ(savedCopies(), (std::vector<std::string>{downloads + "/answers.bin", downloads + "/secret-popup.txt",
                                                     downloads + "/secret.txt"}));
}

INSTANTIATE_TEST_SUITE_P(BothEngines, DownloadsEndToEnd, ::testing::Values(Engine::WK, Engine::Legacy),
                         browsertest::engineName);

}  // namespace
