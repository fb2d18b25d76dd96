// What a server hands to each new connection: the server itself, the folder that
// the base connection serves, and the queue the connection must run on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "hv/dispatch.h"

class HTTPServer;

class HTTPConfig {
 public:
  // Stores both as given; no queue.
  HTTPConfig(std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot);
  // Stores the document root standardised and ending in "/"; a null queue is not stored.
  HTTPConfig(std::weak_ptr<HTTPServer> server, std::optional<std::string> documentRoot,
             std::shared_ptr<hv::DispatchQueue> queue);

  std::shared_ptr<HTTPServer> server() const { return server_.lock(); }
  const std::optional<std::string>& documentRoot() const { return documentRoot_; }
  const std::shared_ptr<hv::DispatchQueue>& queue() const { return queue_; }

  // ".", ".." and repeated separators removed; ends in "/".
  static std::string standardizedDirectoryPath(const std::string& path);

 private:
  std::weak_ptr<HTTPServer> server_;
  std::optional<std::string> documentRoot_;
  std::shared_ptr<hv::DispatchQueue> queue_;
};
