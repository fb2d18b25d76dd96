// The catalogue of user-facing texts: custom texts the page sets at run time win over
// the configuration's "DisplayMessages", which is read anew on every lookup.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hv/value.h"

class HVDisplayableTextMessages {
 public:
  HVDisplayableTextMessages();
  ~HVDisplayableTextMessages();
  HVDisplayableTextMessages(const HVDisplayableTextMessages&) = delete;
  HVDisplayableTextMessages& operator=(const HVDisplayableTextMessages&) = delete;

  static HVDisplayableTextMessages& sharedTextMessages();
  // Replaces the shared catalogue (tests); nullptr makes a fresh one on next use.
  static void setSharedTextMessages(std::unique_ptr<HVDisplayableTextMessages> catalogue);

  // The text for a key, or nothing when the catalogue has none.
  std::optional<std::string> messageForKey(const std::string& key) const;
  // The same with a placeholder table: each key of the table is replaced by its value
  // in a configured text, and the escaped line breaks "\r\n" become real ones.
  // A custom text comes back unchanged.
  std::optional<std::string> messageForKey(const std::string& key, const hv::Dictionary* substitutions) const;
  // The text for a key, or `fallback` when the catalogue has none.
  std::string messageForKey(const std::string& key, const std::string& fallback) const;
  std::string messageForKeyDefaultNSLocalizedString(const std::string& key, const std::string& fallback) const;

  // Every key of the table replaced by its value (no line-break conversion).
  std::optional<std::string> replaceInMessage(const std::optional<std::string>& message,
                                              const hv::Dictionary* substitutions) const;

  bool hasCustomMessageForKey(const std::string& key) const;
  // Sets the page's text for a key; an empty or blank text removes it, so the
  // configuration's text applies again.
  void setMessage(const std::optional<std::string>& message, const std::string& key);

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<std::map<std::string, std::string>> messagesByKey_;
};
