/*
 * Reports changes inside one folder through inotify. start registers a non-blocking inotify
 * descriptor with the run loop. Each readable wake drains the queued events and passes the handler
 * the folder-joined path of each named entry. stop, which the destructor also runs, unregisters
 * and closes the descriptor.
 */
#include "hv/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hv/files.h"
#include "hv/paths.h"
#include "hv/run_loop.h"

namespace hv {

Result<std::shared_ptr<FolderWatch>> FolderWatch::start(const std::string& folder, RunLoop& loop, Handler handler) {
  std::shared_ptr<FolderWatch> watch(new FolderWatch());
  watch->folder_ = folder;
  watch->loop_ = &loop;
  watch->handler_ = std::move(handler);
  watch->fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch->fd_ < 0) return files::posixError(errno, "watch", folder);
  constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
  if (::inotify_add_watch(watch->fd_, folder.c_str(), kEvents) < 0) return files::posixError(errno, "watch", folder);
  // The loop's callback holds only a weak reference, so the registration never keeps the watch
  // alive, and a wake after the watch is gone does nothing.
  std::weak_ptr<FolderWatch> weak = watch;
  watch->watch_ = loop.watchFd(watch->fd_, FdReadable, [weak](unsigned) {
    if (std::shared_ptr<FolderWatch> self = weak.lock()) self->readEvents();
  });
  return watch;
}

FolderWatch::~FolderWatch() { stop(); }

void FolderWatch::stop() {
  if (watch_ && loop_) loop_->unwatchFd(watch_);
  watch_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FolderWatch::readEvents() {
  alignas(inotify_event) char buffer[16 * 1024];
  while (fd_ >= 0) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      // Each record is the header plus len name bytes. Events with no name concern the folder
      // itself and are skipped.
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->len == 0) continue;
      std::string name(event->name, ::strnlen(event->name, event->len));
      if (handler_) handler_(Paths::join(folder_, name));
    }
  }
}

}  // namespace hv
