// PDF facts through poppler.
#include <poppler-document.h>
#include <poppler-page.h>

#include <memory>

#include "media_entry_points.h"

namespace hv {

// Reads the page count from PDF bytes held in memory and, when there is a first page, its media
// box and rotation; a first page poppler cannot create leaves those two fields untouched by this
// code.
Result<PdfFacts> media::readPdfFacts(const Data& pdf) {
  // Empty input is refused with code 10 before poppler sees it.
  if (pdf.empty()) return Error{kPrintErrorDomain, 10, "empty document"};
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(reinterpret_cast<const char*>(pdf.data()), static_cast<int>(pdf.size())));
  // A password-locked document is answered like unparseable bytes, with code 11.
  if (!document || document->is_locked()) return Error{kPrintErrorDomain, 11, "not a PDF document"};
  PdfFacts facts;
  facts.pageCount = document->pages();
  if (facts.pageCount > 0) {
    std::unique_ptr<poppler::page> page(document->create_page(0));
    if (page) {
      poppler::rectf box = page->page_rect(poppler::media_box);
      facts.firstPageMediaBox = PaperSize{box.width(), box.height()};
      // Any orientation not listed, such as portrait, gives rotation 0.
      switch (page->orientation()) {
        case poppler::page::landscape: facts.firstPageRotation = 90; break;
        case poppler::page::upside_down: facts.firstPageRotation = 180; break;
        case poppler::page::seascape: facts.firstPageRotation = 270; break;
        default: facts.firstPageRotation = 0;
      }
    }
  }
  return facts;
}

}  // namespace hv
