// Whole-file reads through POSIX calls, so that every failure keeps its error number.
#include "common/read_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/os_error.hpp"

namespace morva {
namespace {

// Closes the descriptor when the read ends, whichever way it ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Failure os_failure(int errnum) { return Failure::invalid_input(os_error_text(errnum)); }

// The first buffer size: a regular file's size plus one byte, so that the end of file shows
// up without growing; for pipes and devices, whose size says nothing, a modest start.
std::size_t initial_capacity(const struct stat& info) {
  constexpr std::size_t kStreamStart = 64 * 1024;
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    return static_cast<std::size_t>(info.st_size) + 1;
  }
  return kStreamStart;
}

// Most bytes one read asks for, so that the stop flag is read often even on an endless device
// such as /dev/zero.
constexpr std::size_t kMaxReadBytes = std::size_t{16} << 20;
// How long a read waits for a slow writer before it looks at the stop flag again.
constexpr int kPollMilliseconds = 20;

// Waits until the descriptor is readable or kPollMilliseconds have passed.
Result<Done> wait_readable(int fd) {
  struct pollfd wanted = {fd, POLLIN, 0};
  if (::poll(&wanted, 1, kPollMilliseconds) < 0 && errno != EINTR) return os_failure(errno);
  return Done{};
}

// Reads until end of file into `content`, filling its first `capacity` bytes and then blocks of
// kMaxReadBytes, joined at the end: a growing stream never waits on a large copy. The
// descriptor is non-blocking, so a writer that is slow or silent never holds the read past the
// next look at `stop`; a set flag ends the read with Failure "interrupted".
Result<Done> read_to_end(int fd, std::size_t capacity, const std::atomic<bool>& stop,
                         std::string& content) {
  std::vector<std::string> more;
  std::string* into = &content;
  std::size_t filled = 0;
  content.resize(capacity);
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return Failure::invalid_input("interrupted");
    if (filled == into->size()) {
      more.emplace_back(kMaxReadBytes, '\0');
      into = &more.back();
      filled = 0;
    }
    const std::size_t wanted = std::min(into->size() - filled, kMaxReadBytes);
    const ssize_t got = ::read(fd, into->data() + filled, wanted);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        Result<Done> waited = wait_readable(fd);
        if (!waited) return waited.failure();
        continue;
      }
      return os_failure(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  into->resize(filled);
  if (!more.empty()) {
    std::size_t total = content.size();
    for (const std::string& block : more) total += block.size();
    content.reserve(total);
    for (std::string& block : more) {
      content += block;
      std::string().swap(block);
    }
  }
  return Done{};
}

}  // namespace

Result<std::string> read_whole_file(std::string_view path, const std::atomic<bool>& stop) {
  // The kernel cannot see past a NUL byte, so such a path names no file it could open.
  if (path.find('\0') != std::string_view::npos) return os_failure(EINVAL);
  const std::string c_path(path);

  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting forever.
  const FileDescriptor file(::open(c_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return os_failure(errno);

  struct stat info;
  if (::fstat(file.get(), &info) != 0) return os_failure(errno);
  if (S_ISDIR(info.st_mode)) return os_failure(EISDIR);

  // The descriptor stays non-blocking: a FIFO without a writer reads as empty at once, and one
  // with a writer is read to its end between looks at `stop` (see read_to_end).
  std::string content;
  Result<Done> read = read_to_end(file.get(), initial_capacity(info), stop, content);
  if (!read) return read.failure();
  return content;
}

Result<std::string> read_whole_file(std::string_view path) {
  const std::atomic<bool> never{false};
  return read_whole_file(path, never);
}

}  // namespace morva
