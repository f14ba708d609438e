// Whole-file reads through POSIX calls, so that every failure keeps its error number.
#include "genomes/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "threads/os_error.hpp"

namespace morva::genomes {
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

Failure os_failure(int errnum) { return Failure::invalid_input(threads::os_error_text(errnum)); }

// The first buffer size: a regular file's size plus one byte, so that the end of file shows
// up without growing; for pipes and devices, whose size says nothing, a modest start.
std::size_t initial_capacity(const struct stat& info) {
  constexpr std::size_t kStreamStart = 64 * 1024;
  if (S_ISREG(info.st_mode) && info.st_size > 0) {
    return static_cast<std::size_t>(info.st_size) + 1;
  }
  return kStreamStart;
}

// Reads until end of file into `content`, growing it as needed.
Result<Done> read_to_end(int fd, std::size_t capacity, std::string& content) {
  std::size_t filled = 0;
  content.resize(capacity);
  for (;;) {
    if (filled == content.size()) content.resize(content.size() * 2);
    const ssize_t got = ::read(fd, content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return Done{};
}

}  // namespace

Result<std::string> read_whole_file(std::string_view path) {
  // The kernel cannot see past a NUL byte, so such a path names no file it could open.
  if (path.find('\0') != std::string_view::npos) return os_failure(EINVAL);
  const std::string c_path(path);

  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting forever.
  const FileDescriptor file(::open(c_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return os_failure(errno);

  struct stat info;
  if (::fstat(file.get(), &info) != 0) return os_failure(errno);
  if (S_ISDIR(info.st_mode)) return os_failure(EISDIR);

  // Back to blocking reads: a FIFO with a writer is then read to its end instead of failing
  // with EAGAIN; without a writer its read returns end of file at once.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return os_failure(errno);
  }

  std::string content;
  Result<Done> read = read_to_end(file.get(), initial_capacity(info), content);
  if (!read) return read.failure();
  return content;
}

}  // namespace morva::genomes
