// Small extensions of the platform's event, file, URL and window classes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hv/url.h"
#include "hv/window.h"

namespace nb {

// The keyboard's current modifier state (not that of an event).
bool isControlKeyDown();
bool isOptionKeyDown();
bool isCommandKeyDown();
bool isShiftKeyDown();

// A four-character code as text ("TEXT"); a zero byte ends it.
std::string fourCharCodeString(uint32_t code);
// The item's type and creator codes (from its Finder information); nullopt, with a system
// log line, when the item's attributes cannot be read.
std::optional<std::string> fileHFSTypeCodeAsStringAtPath(const std::string& path);
std::optional<std::string> fileHFSCreatorCodeAsStringAtPath(const std::string& path);

// Creates the folder and its missing ancestors one by one with `mode`. False when an
// ancestor is not a folder or a folder cannot be made; an existing folder is success.
bool mkdirsAtPath(const std::string& path, std::optional<mode_t> mode = std::nullopt);

// The URL with a raw query text appended after "?" (or "&" when it has a query); the URL
// itself for an empty or missing text; nullopt when the result is not a URL.
std::optional<hv::Url> URLByAppendingQueryString(const hv::Url& url, const std::optional<std::string>& query);

// The window controllers of class T among the application's windows, in window order:
// a window's delegate when it is a T, else its window controller when that is.
template <typename T>
std::vector<std::shared_ptr<T>> existingControllersForClass() {
  std::vector<std::shared_ptr<T>> found;
  for (const std::shared_ptr<hv::Window>& window : hv::Window::windows()) {
    if (auto delegate = std::dynamic_pointer_cast<T>(window->delegate())) {
      found.push_back(std::move(delegate));
    } else if (auto controller = std::dynamic_pointer_cast<T>(window->windowController())) {
      found.push_back(std::move(controller));
    }
  }
  return found;
}

template <typename T>
std::shared_ptr<T> existingControllerForClass() {
  auto all = existingControllersForClass<T>();
  return all.empty() ? nullptr : all.front();
}

}  // namespace nb
