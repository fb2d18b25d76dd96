// The clipboard of the real desktop (GTK's CLIPBOARD selection under X).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hv/clipboard.h"

namespace hv::gtk {

class GtkClipboardAccess : public Clipboard {
 public:
  ~GtkClipboardAccess() override;
  std::vector<std::string> types() const override;
  std::optional<std::string> text(const std::string& type) const override;
  void setText(const std::string& type, const std::string& text) override;
  void addText(const std::string& type, const std::string& text) override;
  int64_t changeCount() const override;

 private:
  // Counts the selection's changes from the first use on (main thread).
  void watchOwnerChanges() const;
  mutable unsigned long ownerChangeHandler_ = 0;
  mutable int64_t changes_ = 0;
};

}  // namespace hv::gtk
