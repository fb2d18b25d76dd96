// PDF facts straight from the linked media code (the tests' way; the program loads the
// module instead, loader/).
#include "media_entry_points.h"

namespace hv {

Result<PdfFacts> readPdfFacts(const Data& pdf) { return media::readPdfFacts(pdf); }

}  // namespace hv
