// A print server of the test's own: cupsd as a child of the test, with its configuration,
// spool and logs in a temporary folder, listening on an ephemeral loopback port, and PDF
// printers whose jobs land as files. The machine's own print server is never asked:
// CUPS_SERVER points the test's libcups at this one.
#pragma once

#include <memory>
#include <string>

#include "hv/value.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace mediatest {

class PrivateCups {
 public:
  // Starts the server; failures are test failures (check started()).
  PrivateCups();
  ~PrivateCups();

  bool started() const { return started_; }
  std::string server() const;
  // Adds a PDF printer whose jobs go to printedFile(name).
  bool addPdfPrinter(const std::string& name);
  bool setDefault(const std::string& name);
  std::string printedFile(const std::string& name) const;
  // Waits (bounded) until the printer has no pending job; answers the printed bytes.
  hv::Data waitForPrinted(const std::string& name);

 private:
  bool runAdmin(const std::vector<std::string>& arguments);

  hvtest::TempDir folder_;
  int port_ = 0;
  std::unique_ptr<hvtest::ChildProcess> cupsd_;
  bool started_ = false;
};

}  // namespace mediatest
