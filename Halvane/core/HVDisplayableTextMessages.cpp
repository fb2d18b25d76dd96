/*
 * Gives the program's displayed texts. Messages set at run time take precedence over the settings'
 * displayMessages table. A lookup checks the set messages under the lock first; only the settings
 * text gets substitutions and has its literal "\r\n" escapes turned into line breaks. The shared
 * catalogue is made on first use behind its own mutex.
 */
#include "core/HVDisplayableTextMessages.h"

#include <utility>

#include "core/HVSettings.h"
#include "core/NBStringExtensions.h"
#include "hv/strings.h"

namespace {

// Allocated and never deleted, so it stays usable while static objects are destroyed at exit.
std::mutex& catalogueMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::unique_ptr<HVDisplayableTextMessages>& sharedCatalogue() {
  static auto* catalogue = new std::unique_ptr<HVDisplayableTextMessages>;
  return *catalogue;
}

// String values go in as they are; any other value goes in as its description.
std::string placeholderText(const hv::Value& value) {
  if (auto text = value.stringValue()) return *text;
  return value.description();
}

void substitute(std::string& text, const hv::Dictionary& substitutions) {
  // Keys are replaced one after another over the text so far, so a later key found inside an
  // earlier value's text is replaced too.
  for (const auto& [key, value] : substitutions) text = hv::replacingOccurrences(text, key, placeholderText(value));
}

}  // namespace

HVDisplayableTextMessages::HVDisplayableTextMessages() = default;
HVDisplayableTextMessages::~HVDisplayableTextMessages() = default;

HVDisplayableTextMessages& HVDisplayableTextMessages::sharedTextMessages() {
  std::lock_guard lock(catalogueMutex());
  auto& catalogue = sharedCatalogue();
  // Also after setSharedTextMessages(nullptr), the next call makes a fresh, empty catalogue.
  if (!catalogue) catalogue = std::make_unique<HVDisplayableTextMessages>();
  return *catalogue;
}

void HVDisplayableTextMessages::setSharedTextMessages(std::unique_ptr<HVDisplayableTextMessages> catalogue) {
  std::lock_guard lock(catalogueMutex());
  sharedCatalogue() = std::move(catalogue);
}

std::optional<std::string> HVDisplayableTextMessages::messageForKey(const std::string& key) const {
  // The cast selects the dictionary-pointer overload, since a bare nullptr could also match the
  // overload taking a fallback string.
  return messageForKey(key, static_cast<const hv::Dictionary*>(nullptr));
}

std::optional<std::string> HVDisplayableTextMessages::messageForKey(const std::string& key,
                                                                    const hv::Dictionary* substitutions) const {
  {
    std::lock_guard lock(mutex_);
    if (messagesByKey_) {
      auto it = messagesByKey_->find(key);
      // A message set at run time comes back as stored, without substitutions or escape
      // conversion.
      if (it != messagesByKey_->end()) return it->second;
    }
  }
  hv::Value messages = HVSettings::settings().displayMessages();
  const hv::Dictionary* table = messages.asDictionary();
  // A missing table, a missing key or a non-string entry all give no message.
  if (!table) return std::nullopt;
  const hv::Value* entry = table->find(key);
  if (!entry) return std::nullopt;
  std::optional<std::string> configured = entry->stringValue();
  if (!configured) return std::nullopt;
  std::string text = std::move(*configured);
  if (substitutions && !substitutions->empty()) substitute(text, *substitutions);
  // Runs after substitution, so escapes inside substituted values become line breaks as well.
  text = hv::replacingOccurrences(text, "\\r\\n", "\r\n");
  return text;
}

std::string HVDisplayableTextMessages::messageForKey(const std::string& key, const std::string& fallback) const {
  // The fallback applies only when neither source has the key.
  if (auto text = messageForKey(key)) return *text;
  return fallback;
}

std::string HVDisplayableTextMessages::messageForKeyDefaultNSLocalizedString(const std::string& key,
                                                                             const std::string& fallback) const {
  return messageForKey(key, fallback);
}

std::optional<std::string> HVDisplayableTextMessages::replaceInMessage(const std::optional<std::string>& message,
                                                                       const hv::Dictionary* substitutions) const {
  if (!message) return std::nullopt;
  // Without substitutions the message comes back unchanged; no escapes are converted here.
  if (!substitutions || substitutions->empty()) return message;
  std::string text = *message;
  substitute(text, *substitutions);
  return text;
}

bool HVDisplayableTextMessages::hasCustomMessageForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  // Only messages set at run time count; the settings table is not consulted.
  return messagesByKey_ && messagesByKey_->count(key) != 0;
}

void HVDisplayableTextMessages::setMessage(const std::optional<std::string>& message, const std::string& key) {
  std::lock_guard lock(mutex_);
  if (!messagesByKey_) messagesByKey_ = std::make_unique<std::map<std::string, std::string>>();
  // A message that nb::isNotEmptyString rejects removes the key's entry, so later lookups go back
  // to the settings table.
  if (nb::isNotEmptyString(message))
    (*messagesByKey_)[key] = *message;
  else
    messagesByKey_->erase(key);
}
