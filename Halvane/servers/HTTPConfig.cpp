/*
 * Holds what a connection is built with; the three-argument constructor normalises the document
 * root and keeps a queue only if one is given, while the two-argument one stores the root as
 * passed.
 */
#include "servers/HTTPConfig.h"

#include <filesystem>

HTTPConfig::HTTPConfig(std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot)
    : server_(std::move(server)), documentRoot_(std::move(documentRoot)) {}

HTTPConfig::HTTPConfig(std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot,
                       std::shared_ptr<hv::DispatchQueue> queue)
    : server_(std::move(server)) {
  if (documentRoot) documentRoot_ = standardizedDirectoryPath(*documentRoot);
  if (queue) queue_ = std::move(queue);
}

// An empty path comes back empty; otherwise a normalised path gets a trailing "/". Example:
// "/srv//www/./a/.." gives "/srv/www/", and an empty normalisation becomes "./".
std::string HTTPConfig::standardizedDirectoryPath(const std::string& path) {
  if (path.empty()) return path;
  std::string s = std::filesystem::path(path).lexically_normal().string();
  if (s.empty()) s.push_back('.');  // not s = ".": GCC 12 warns falsely of an overlapping copy
  if (s.back() != '/') s.push_back('/');
  return s;
}
