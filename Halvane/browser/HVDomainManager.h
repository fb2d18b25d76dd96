// The URL filter every browser window owns: which addresses may load (white lists from
// the home pages, the settings and the page), which refused ones are on the black list,
// and for which hosts a certificate error report was already posted. Pure logic, shared
// by both engines, the tabs and the pop-ups.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/HVNameSet.h"
#include "browser/HVWordSet.h"
#include "hv/url.h"
#include "hv/value.h"
#include "hv/web_types.h"

class HVDomainManager {
 public:
  // Replaces the white list of the settings and the page with these names.
  void setDomainsToWhitelist(const std::vector<std::string>& names);
  void addDomainsToWhitelist(const std::vector<std::string>& names);
  void setDomainsToBlacklist(const std::vector<std::string>& names);
  // Allows the URL's host (and its sub-domains) for good; nothing without a URL or host.
  void addToWhitelistUsingURL(const std::optional<hv::Url>& url);

  bool allowLoadingResourceRequest(const hv::URLRequest& request) const { return allowURL(request.url); }
  bool allowFollowingLinkWithRequest(const hv::URLRequest& request) const { return allowURL(request.url); }
  bool allowURL(const std::string& url) const;
  // allowURL for the frame a page call comes from. A page calls many times from one frame, so
  // the answer for the last frame URL is kept until a list changes.
  bool allowFrameURL(const std::string& frameURL) const;
  bool isRequestBlackListed(const hv::URLRequest& request) const { return isURLBlackListed(request.url); }
  bool isURLBlackListed(const std::string& url) const;
  // True the first time for a host (and remembers it), false after.
  bool canPostError(const std::string& host);

  // The names of a settings list value (an array of texts, or one comma-separated text).
  static std::vector<std::string> namesFromValue(const hv::Value& list);

  // The stored patterns, in order.
  const std::vector<std::string>& urlWhitelistDomains() const { return urlWhitelist_; }
  const std::vector<std::string>& whitelistDomains() const { return whitelist_; }
  const std::vector<std::string>& blacklistDomains() const { return blacklist_; }

 private:
  // The white lists as a lookup: a decision costs one probe per dot of the host instead
  // of a walk over every entry. Gives the same answers as hvHostMatchesDomainList.
  struct HostIndex {
    bool any = false;
    HVNameSet exact;
    HVNameSet dotSuffixes;  // "*.name" stored as ".name"
    // Entries added are found after the next compile().
    void add(const std::string& entry);
    void compile();
    bool matches(std::string_view lowerHost) const;
  };
  // The black list as a lookup: "*tail", "head*" and "*middle*" each in a word set, so
  // a decision walks the address a few times whatever the number of entries. Same
  // answers as hvSubjectMatchesBlackList.
  struct SubjectIndex {
    HVWordSet suffixes{HVWordSet::Anchor::End};
    HVWordSet prefixes{HVWordSet::Anchor::Start};
    HVWordSet middles{HVWordSet::Anchor::Anywhere};
    void add(const std::string& entry);
    void compile();
    bool matches(std::string_view lowerSubject) const;
  };
  void rebuildWhitelistIndex();
  void listsChanged() { lastFrame_.reset(); }
  bool blackListed(const std::string& text, const std::optional<hv::Url>& url) const;

  std::vector<std::string> urlWhitelist_;
  std::vector<std::string> whitelist_;
  std::vector<std::string> blacklist_;
  std::vector<std::string> errorPosted_;
  HostIndex whitelistIndex_;
  SubjectIndex blacklistIndex_;
  // The last frame URL allowFrameURL decided, and its answer (main thread, as the lists).
  mutable std::optional<std::pair<std::string, bool>> lastFrame_;
};

// Whether a host matches a list of stored patterns ("*", "*.name", or an exact name).
bool hvHostMatchesDomainList(const std::string& lowerHost, const std::vector<std::string>& list);
// Whether a lower-cased address (without a trailing "/") matches a black list: "*tail",
// "head*" and "*middle*" entries, case-insensitive; entries without a star at an end, or of
// stars only, never match. The plain walk the filter's index answers like.
bool hvSubjectMatchesBlackList(const std::string& lowerSubject, const std::vector<std::string>& list);
// The program's own bundle pages are always allowed and never black-listed.
bool hvIsBundlePage(const hv::Url& url);
