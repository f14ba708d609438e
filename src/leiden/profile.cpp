/*
 * Builds the profile's timing lines and writes them to standard error. Each *_line function passes
 * its fields through `format`, which returns one newline-terminated string. emit_profile_line then
 * writes that string with raw write calls. profiling_requested only checks whether the environment
 * variable exists, and seconds_since gives the elapsed time on Clock as double seconds. Callers
 * combine these: they time a phase with seconds_since, build a line, and emit it only when
 * profiling.
 */
#include "leiden/profile.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace morva::leiden {
namespace {

// printf-style formatting into a string; every profile format is fixed point ("%.2f").
[[gnu::format(printf, 1, 2)]] std::string format(const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  // The first vsnprintf uses up its argument list, so the measuring pass runs on a copy and `args`
  // stays fresh for the real write.
  va_list copy;
  va_copy(copy, args);
  // A null buffer with size 0 returns only the needed length, without the terminator. A negative
  // result (an encoding error) leaves the string empty.
  const int length = std::vsnprintf(nullptr, 0, pattern, copy);
  va_end(copy);
  std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // The size is given as size()+1 because vsnprintf always writes a terminating NUL, and
  // std::string keeps room for it at data()[size()].
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, args);
  va_end(args);
  return text;
}

// std::uint64_t may be unsigned long rather than unsigned long long, so this cast keeps every %llu
// argument the exact type printf expects.
unsigned long long ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

double seconds_since(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Presence alone counts, so a variable set to an empty value also turns profiling on.
bool profiling_requested() { return std::getenv("MORVA_LEIDEN_PROFILE") != nullptr; }

void emit_profile_line(const std::string& line) {
  // One write per line, so lines of concurrent writers never interleave within a line.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    // A write interrupted by a signal is simply retried; any other error, or a write of zero
    // bytes, ends the loop.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a profile that cannot be written is dropped, not an error
    // After a partial write, the loop continues from the first unwritten byte until the whole line
    // is out.
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

std::string order_line(double gb, double order_s, double copy_s, double symmetry_s,
                       std::size_t threads) {
  // The thread count arrives as std::size_t and goes through ull to match %llu.
  return format("leiden order [%.2f GB]: %.2fs, integer copy %.2fs, symmetry check %.2fs, %llu "
                "threads\n",
                gb, order_s, copy_s, symmetry_s, ull(threads));
}

std::string move_line(const MoveLine& m) {
  // "before" and "rounds" print three decimals; the phase and per-node figures print two.
  return format("  move %llu [%.2f GB]: before %.3fs, rounds %.3fs = propose %.2f one-way %.2f "
                "ahead %.2f apply %.2f next %.2f; per node: visited %.2f, proposed %.2f, moved "
                "%.2f\n",
                ull(m.n), m.gb, m.before_s, m.rounds_s, m.propose_s, m.one_way_s, m.ahead_s,
                m.apply_s, m.next_s, m.visited_per_node, m.proposed_per_node, m.moved_per_node);
}

std::string refine_line(std::uint64_t n, double gb, double before_s, double communities_s,
                        double after_s) {
  return format("  refine %llu [%.2f GB]: before %.3fs, communities %.3fs, after %.3fs\n", ull(n),
                gb, before_s, communities_s, after_s);
}

std::string aggregate_line(std::uint64_t n, double gb, double all_s, double rows_s,
                           double copy_s) {
  return format("  aggregate %llu [%.2f GB]: in all %.3fs, rows %.3fs, copy %.3fs\n", ull(n), gb,
                all_s, rows_s, copy_s);
}

std::string level_line(const LevelLine& l) {
  return format("leiden level [%.2f GB]: %llu nodes -> %llu communities, %llu refined; move "
                "%.2fs (%llu rounds) refine %.2fs aggregate %.2fs\n",
                l.gb, ull(l.n), ull(l.communities), ull(l.refined), l.move_s, ull(l.rounds),
                l.refine_s, l.aggregate_s);
}

std::string total_line(double move_s, double refine_s, double aggregate_s, std::uint64_t rounds,
                       double all_s) {
  return format("leiden total: move %.2fs refine %.2fs aggregate %.2fs, %llu rounds, %.2fs in "
                "all\n",
                move_s, refine_s, aggregate_s, ull(rounds), all_s);
}

}  // namespace morva::leiden
