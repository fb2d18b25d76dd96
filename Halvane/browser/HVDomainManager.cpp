/*
 * Filters addresses by a white list of host patterns and a black list of star patterns matched
 * over the whole address. Each configured name is expanded into a plain entry and a "*." entry,
 * stored in order, and indexes built from those entries answer the lookups; an index finds new
 * entries only after compile(). The settings' white list and the URL white list share one index,
 * and every change to a list clears the cached frame answer. The free functions give the same
 * answers by walking the lists entry by entry.
 */
#include "browser/HVDomainManager.h"

#include <algorithm>

#include "hv/strings.h"

namespace {

constexpr std::string_view kBundlePagesFolder = "Contents/Resources/html/";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A configured name is stored as itself and as its sub-domain pattern, without "www."
// or "*." in front.
void addExpansion(std::vector<std::string>& list, const std::string& name) {
  std::string n = hv::lowered(hv::trimmed(name));
  if (n.empty()) return;
  // "*" stays alone: its "*.*" expansion would black-list every address with a dot.
  if (n == "*") {
    list.push_back(n);
    return;
  }
  if (startsWith(n, "www."))
    n.erase(0, 4);
  else if (startsWith(n, "*."))
    n.erase(0, 2);
  list.push_back(n);
  list.push_back("*." + n);
}

// Case-insensitive matching of a black-list entry against the whole address.
bool blacklistEntryMatches(const std::string& lowerSubject, const std::string& entry) {
  // Entries of stars only (the lone "*" above all) never black-list.
  if (entry.find_first_not_of('*') == std::string::npos) return false;
  const bool leading = entry.front() == '*';
  const bool trailing = entry.back() == '*';
  const std::string e = hv::lowered(entry);
  if (leading && trailing) {
    std::string middle = e.size() >= 2 ? e.substr(1, e.size() - 2) : std::string();
    return lowerSubject.find(middle) != std::string::npos;
  }
  if (leading) return endsWith(lowerSubject, std::string_view(e).substr(1));
  if (trailing) return startsWith(lowerSubject, std::string_view(e).substr(0, e.size() - 1));
  return false;
}

}  // namespace

bool hvHostMatchesDomainList(const std::string& lowerHost, const std::vector<std::string>& list) {
  for (const std::string& entry : list) {
    if (entry == "*") return true;
    if (entry.empty()) continue;
    if (startsWith(entry, "*.")) {
      // The suffix keeps its dot: "*.example.com" matches "a.example.com" but not "example.com",
      // which its own exact expansion covers.
      if (endsWith(lowerHost, std::string_view(entry).substr(1))) return true;
    } else if (entry == lowerHost) {
      return true;
    }
  }
  return false;
}

bool hvSubjectMatchesBlackList(const std::string& lowerSubject, const std::vector<std::string>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& entry) { return blacklistEntryMatches(lowerSubject, entry); });
}

void HVDomainManager::HostIndex::add(const std::string& entry) {
  if (entry == "*")
    any = true;
  else if (startsWith(entry, "*."))
    dotSuffixes.add(std::string_view(entry).substr(1));
  else if (!entry.empty())
    exact.add(entry);
}

void HVDomainManager::HostIndex::compile() {
  exact.compile();
  dotSuffixes.compile();
}

bool HVDomainManager::HostIndex::matches(std::string_view lowerHost) const {
  if (any || exact.contains(lowerHost)) return true;
  // Without suffix entries the dot walk is skipped; otherwise for "a.b.example.com" it probes
  // ".b.example.com", ".example.com" and ".com".
  if (dotSuffixes.empty()) return false;
  // Every ".name" a host can end with starts at one of its dots.
  for (size_t dot = lowerHost.find('.'); dot != std::string_view::npos; dot = lowerHost.find('.', dot + 1))
    if (dotSuffixes.contains(lowerHost.substr(dot))) return true;
  return false;
}

void HVDomainManager::SubjectIndex::add(const std::string& entry) {
  // The same classes as blacklistEntryMatches.
  if (entry.find_first_not_of('*') == std::string::npos) return;
  const bool leading = entry.front() == '*';
  const bool trailing = entry.back() == '*';
  const std::string lower = hv::lowered(entry);
  // Entries without a star at either end go into no set, as in blacklistEntryMatches; each kept
  // piece is stored lower-cased without its stars, so "*Ads*" is stored as "ads".
  if (leading && trailing)
    middles.add(std::string_view(lower).substr(1, lower.size() - 2));
  else if (leading)
    suffixes.add(std::string_view(lower).substr(1));
  else if (trailing)
    prefixes.add(std::string_view(lower).substr(0, lower.size() - 1));
}

void HVDomainManager::SubjectIndex::compile() {
  suffixes.compile();
  prefixes.compile();
  middles.compile();
}

bool HVDomainManager::SubjectIndex::matches(std::string_view lowerSubject) const {
  return suffixes.matches(lowerSubject) || prefixes.matches(lowerSubject) || middles.matches(lowerSubject);
}

bool hvIsBundlePage(const hv::Url& url) {
  return url.isFileUrl() && url.path().find(kBundlePagesFolder) != std::string::npos;
}

void HVDomainManager::setDomainsToWhitelist(const std::vector<std::string>& names) {
  whitelist_.clear();
  // Each name makes two entries: room for them at once, so a long list is not copied to
  // fresh memory again and again as it grows.
  whitelist_.reserve(2 * names.size());
  for (const auto& name : names) addExpansion(whitelist_, name);
  // The index also holds the URL white list, so it is rebuilt from both lists rather than cleared
  // for this one.
  rebuildWhitelistIndex();
  listsChanged();
}

void HVDomainManager::addDomainsToWhitelist(const std::vector<std::string>& names) {
  const size_t first = whitelist_.size();
  for (const auto& name : names) addExpansion(whitelist_, name);
  // Only the entries just appended are added, and compile() then makes them findable.
  for (size_t i = first; i < whitelist_.size(); ++i) whitelistIndex_.add(whitelist_[i]);
  whitelistIndex_.compile();
  listsChanged();
}

void HVDomainManager::setDomainsToBlacklist(const std::vector<std::string>& names) {
  blacklist_.clear();
  blacklist_.reserve(2 * names.size());
  for (const auto& name : names) addExpansion(blacklist_, name);
  // The black list has its own index, so it is simply started afresh.
  blacklistIndex_ = {};
  for (const std::string& entry : blacklist_) blacklistIndex_.add(entry);
  blacklistIndex_.compile();
  listsChanged();
}

void HVDomainManager::addToWhitelistUsingURL(const std::optional<hv::Url>& url) {
  // Hosts from such URLs go to a separate list that setDomainsToWhitelist leaves untouched.
  if (!url || !url->host() || url->host()->empty()) return;
  const size_t first = urlWhitelist_.size();
  addExpansion(urlWhitelist_, *url->host());
  for (size_t i = first; i < urlWhitelist_.size(); ++i) whitelistIndex_.add(urlWhitelist_[i]);
  whitelistIndex_.compile();
  listsChanged();
}

// Both white lists answer together (a host passes when either matches), so one index
// holds them; replacing the settings' list starts it afresh.
void HVDomainManager::rebuildWhitelistIndex() {
  whitelistIndex_ = {};
  for (const std::string& entry : urlWhitelist_) whitelistIndex_.add(entry);
  for (const std::string& entry : whitelist_) whitelistIndex_.add(entry);
  whitelistIndex_.compile();
}

bool HVDomainManager::allowURL(const std::string& text) const {
  std::optional<hv::Url> url = hv::Url::parse(text);
  // Bundle pages and about:blank pass before either list is consulted, so the black list cannot
  // refuse them.
  if (url && hvIsBundlePage(*url)) return true;
  if (hv::equalsIgnoringCase(text, "about:blank")) return true;
  // A URL without a host (or not a URL) matches only a "*" entry.
  const std::string host = url && url->host() ? hv::lowered(*url->host()) : std::string();
  // The host must pass the white list and the full address must miss the black list.
  return whitelistIndex_.matches(host) && !blackListed(text, url);
}

bool HVDomainManager::allowFrameURL(const std::string& frameURL) const {
  // A different frame URL replaces the single kept pair; listsChanged() empties it.
  if (!lastFrame_ || lastFrame_->first != frameURL) lastFrame_.emplace(frameURL, allowURL(frameURL));
  return lastFrame_->second;
}

bool HVDomainManager::isURLBlackListed(const std::string& text) const {
  return blackListed(text, hv::Url::parse(text));
}

bool HVDomainManager::blackListed(const std::string& text, const std::optional<hv::Url>& url) const {
  if (url && hvIsBundlePage(*url)) return false;
  std::string subject = hv::lowered(text);
  if (!subject.empty() && subject.back() == '/') subject.pop_back();
  return blacklistIndex_.matches(subject);
}

bool HVDomainManager::canPostError(const std::string& host) {
  // The list holds expansions, so the host is looked up in the same form.
  std::vector<std::string> expansion;
  addExpansion(expansion, host);
  if (!expansion.empty() && std::count(errorPosted_.begin(), errorPosted_.end(), expansion.front())) return false;
  errorPosted_.insert(errorPosted_.end(), expansion.begin(), expansion.end());
  return true;
}

std::vector<std::string> HVDomainManager::namesFromValue(const hv::Value& list) {
  std::vector<std::string> names;
  const auto add = [&](std::string_view piece) {
    std::string name = hv::trimmed(piece);
    if (!name.empty()) names.push_back(std::move(name));
  };
  if (list.isArray()) {
    for (const hv::Value& v : *list.asArray())
      if (v.isString()) add(*v.asString());
  } else if (list.isString()) {
    std::string_view text = *list.asString();
    size_t start = 0;
    // The <= lets the piece after a final comma be examined, so "a, b,,c," yields "a", "b" and
    // "c"; a value that is neither an array nor text yields no names.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      add(text.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return names;
}
