// The desktop's general clipboard: texts by type. The standard implementation keeps them
// in this process (the simulated desktop's clipboard); a desktop backend installs the
// real one. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hv/installable.h"

namespace hv {

// The types the page's clipboard calls use.
inline constexpr const char* kClipboardTypeHTML = "public.html";
inline constexpr const char* kClipboardTypeLegacyString = "NSStringPboardType";
inline constexpr const char* kClipboardTypePlainText = "public.utf8-plain-text";

class Clipboard : public Installable<Clipboard> {
 public:
  virtual ~Clipboard() = default;

  // The types it holds, empty when it holds nothing.
  virtual std::vector<std::string> types() const;
  virtual std::optional<std::string> text(const std::string& type) const;
  // Replaces everything by one text of one type.
  virtual void setText(const std::string& type, const std::string& text);
  // Adds or replaces one type's text beside the others.
  virtual void addText(const std::string& type, const std::string& text);
  // Grows with every change of the contents, by this program or another one.
  virtual int64_t changeCount() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> items_;
  int64_t changeCount_ = 0;
};

}  // namespace hv
