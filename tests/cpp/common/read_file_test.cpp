// Whole-file reads: error texts from the operating system, directories and FIFOs.
#include "common/read_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace morva {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the test temp dir, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the trailing XXXXXX in place through data(), so pattern then holds the
    // created directory's name.
    std::string pattern = testing::TempDir() + "genomes_read_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // remove_all also clears files the tests made read-only or turned into FIFOs.
  ~ScratchDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Builds the message form the tests expect from read_whole_file: the strerror text, then the
// number, e.g. ENOENT gives "No such file or directory (os error 2)".
std::string expected_os_error(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

TEST(ReadWholeFile, OsErrorsCarryTheirTextAndNumber) {
  ScratchDir dir;
  struct Case {
    std::string path;
    int errnum;
  };
  // The empty path is expected to give ENOENT, "." inside the directory EISDIR, and the eight-byte
  // string with a NUL in the middle EINVAL.
  const Case cases[] = {
      {dir.file("missing"), ENOENT},
      {"", ENOENT},
      {dir.file("."), EISDIR},
      {dir.file("missing/below"), ENOENT},
      {std::string("bad\0path", 8), EINVAL},
  };
  for (const Case& c : cases) {
    const Result<std::string> read = read_whole_file(c.path);
    ASSERT_FALSE(read.ok()) << c.path;
    // Every operating-system failure here is expected to be classed as invalid input.
    EXPECT_EQ(read.failure().kind, FailureKind::kInvalidInput);
    EXPECT_EQ(read.failure().message, expected_os_error(c.errnum)) << c.path;
  }
  // Pins the texts, so the expected messages are checked against fixed words and not only against
  // strerror itself.
  EXPECT_EQ(expected_os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(expected_os_error(EISDIR), "Is a directory (os error 21)");
}

TEST(ReadWholeFile, NotDirectoryAndPermission) {
  ScratchDir dir;
  const std::string plain = dir.file("plain");
  std::ofstream(plain) << "x";
  // A path that goes through a regular file as if it were a directory gives ENOTDIR.
  const Result<std::string> below = read_whole_file(plain + "/below");
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.failure().message, expected_os_error(ENOTDIR));

  // root reads anything, so the permission case only means something for other users.
  if (::geteuid() != 0) {
    // Mode 0 takes away every permission from the file.
    ASSERT_EQ(::chmod(plain.c_str(), 0), 0);
    const Result<std::string> denied = read_whole_file(plain);
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.failure().message, expected_os_error(EACCES));
  }
}

TEST(ReadWholeFile, RegularFilesExactBytes) {
  ScratchDir dir;
  // 3 MiB plus 17 bytes, so the size is no multiple of a power-of-two buffer; the bytes run
  // through 0 to 250, NULs included.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& content : {std::string(), std::string("chr1\t1\n"), big}) {
    // Each content gets its own file named from its size: "f0", "f7" and "f3145745".
    const std::string path = dir.file(std::string("f").append(std::to_string(content.size())));
    std::ofstream(path, std::ios::binary) << content;
    const Result<std::string> read = read_whole_file(path);
    ASSERT_TRUE(read.ok()) << read.failure().message;
    EXPECT_EQ(read.value().size(), content.size());
    // EXPECT_TRUE on the comparison keeps gtest from printing megabytes when it fails.
    EXPECT_TRUE(read.value() == content);
  }
}

TEST(ReadWholeFile, FifoWithoutWriterReadsEmpty) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer unless the open is non-blocking, so a blocking
  // open would hang this test; the result expected is an empty string.
  const Result<std::string> read = read_whole_file(fifo);
  ASSERT_TRUE(read.ok()) << read.failure().message;
  EXPECT_EQ(read.value(), "");
}

TEST(ReadWholeFile, FifoWithWriterIsReadToEnd) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader held open here lets the writer open at once; the writer then pauses with the pipe
  // empty, which a non-blocking read would report as EAGAIN instead of waiting.
  const int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string head = "chr1\t10\n";
  const std::string tail(200 * 1024, 'a');  // larger than the first buffer and the pipe
  std::thread produce([&] {
    // The pause lets read_whole_file take the head and find the pipe empty while a writer is still
    // open.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t sent = 0;
    while (sent < tail.size()) {
      const ssize_t n = ::write(writer, tail.data() + sent, tail.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(writer);
  });
  // The head is in the pipe before the read starts, so the first read returns data rather than
  // finding the pipe empty.
  ASSERT_EQ(::write(writer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const Result<std::string> read = read_whole_file(fifo);
  // The thread closes the writer after the tail, which gives the reader its end of file; the join
  // comes after the read because the tail is larger than the pipe and blocks until read.
  produce.join();
  ::close(holder);
  ASSERT_TRUE(read.ok()) << read.failure().message;
  EXPECT_TRUE(read.value() == head + tail);
}

}  // namespace
}  // namespace morva
