// The clipboard of the real desktop (GTK's CLIPBOARD selection under X).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hv/clipboard.h"

namespace hv::gtk {

class GtkClipboardAccess : public Clipboard {
 public:
  std::vector<std::string> types() const override;
  std::optional<std::string> text(const std::string& type) const override;
  void setText(const std::string& type, const std::string& text) override;
  void addText(const std::string& type, const std::string& text) override;
};

}  // namespace hv::gtk
