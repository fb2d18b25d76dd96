// The open panel that chooses a folder, and opening a document with its default
// application. The simulated desktop records both; the real desktop shows a real panel.
// A document is never opened by running it: the simulation only records what it was asked.
#pragma once

#include <optional>
#include <string>

namespace hv {

class OpenPanel {
 public:
  virtual ~OpenPanel() = default;
  // Runs a modal panel that lets the user choose one folder and no files; nullopt on cancel.
  virtual std::optional<std::string> chooseFolder() = 0;
  // The installed panel (until one is installed, every panel is cancelled).
  static OpenPanel& shared();
  static void install(OpenPanel& panel);
};

class DefaultApplications {
 public:
  virtual ~DefaultApplications() = default;
  // Opens the document at a file URL with the application its type belongs to; false when
  // the desktop refused it.
  virtual bool openDocument(const std::string& fileURL) = 0;
  // The installed opener (until one is installed, every document is refused).
  static DefaultApplications& shared();
  static void install(DefaultApplications& opener);
};

}  // namespace hv
