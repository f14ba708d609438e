// A thread pool built for one call, with exactly as many workers as asked, and its parallel
// primitives: loops, ordered collection, first-in-order search, stable sort, installed jobs.
// Every primitive gives the same result for every worker count. Pure C++, no Python.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "threads/merge_sort.hpp"
#include "threads/scheduler.hpp"

namespace morva::threads {

// Most workers a pool will have; larger requests are lowered to it.
inline constexpr std::uint64_t kMaxWorkers = 65535;

// Loops that are run by several threads call their bodies concurrently: a body must only write
// what belongs to its own items (or use atomics). Loops may nest: a body may start another
// loop on the same pool. The first exception a body throws (InternalFailure, std::bad_alloc or
// any other) is rethrown to the thread that started the loop once all its chunks have stopped.
class Pool {
 public:
  // A pool with exactly min(count(n), kMaxWorkers) worker threads (no names, default stack).
  // If the system refuses a thread, the workers started so far are joined and the result is
  // Failure::machinery("thread pool: <system's error text> (os error <errno>)").
  static Result<std::unique_ptr<Pool>> create(std::uint64_t n);

  // Shuts down and joins every worker: no thread outlives the pool. No operation may be running.
  ~Pool() = default;

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t workers() const { return scheduler_.workers(); }

  // Runs job() on one of the pool's workers (inline if called on one) and blocks the caller
  // until it returns; the parallel loops of the job then run on the pool. Returns job()'s value
  // and rethrows its exception.
  template <class F>
  auto install(F&& job) -> std::invoke_result_t<F&>;

  // Parallel loop over [begin, end): body(lo, hi) for consecutive chunks of at least `grain`
  // items (only the chunk that ends at `end` may be shorter), each item in exactly one chunk.
  // Chunks are handed out dynamically; the calling thread (a worker or an outside thread) works
  // on them too.
  template <class F>
  void for_ranges(std::size_t begin, std::size_t end, std::size_t grain, F&& body);

  // body(i) for every i in [begin, end), in chunks of at least `grain` items.
  template <class F>
  void for_each(std::size_t begin, std::size_t end, F&& body, std::size_t grain = 1);

  // result[i] = item(i) for i in [0, n), whichever thread computes it. T must be default
  // constructible and move assignable (and not bool, whose vector packs bits).
  template <class T, class F>
  std::vector<T> collect(std::size_t n, F&& item);

  // The smallest i in [begin, end) with pred(i), or nullopt; the same answer for every worker
  // count. pred may not be evaluated beyond an index already found true.
  template <class F>
  std::optional<std::size_t> find_first(std::size_t begin, std::size_t end, F&& pred);

  // Stable parallel sort by `less` (a strict weak order): equal items keep their order, so the
  // result is the one std::stable_sort gives, for every worker count. Uses a scratch buffer of
  // items.size() elements; T must be default constructible and move assignable. If `less`
  // throws, the exception is rethrown and the items are left in an unspecified order (for types
  // that are not trivially copyable some may be moved-from).
  template <class T, class Less = std::less<T>>
  void sort(std::span<T> items, Less less = {});

 private:
  explicit Pool(std::size_t workers) : scheduler_(workers) {}

  template <class F>
  static void* erase(F& callable) {
    return const_cast<void*>(static_cast<const void*>(std::addressof(callable)));
  }

  Scheduler scheduler_;
};

// Below this many items the sort runs on the calling thread alone.
inline constexpr std::size_t kParallelSortMin = 4096;

template <class F>
auto Pool::install(F&& job) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto dispatch = [this](auto& run) {
    using Run = std::remove_reference_t<decltype(run)>;
    scheduler_.run_job(
        [](void* context, std::size_t, std::size_t) { (*static_cast<Run*>(context))(); },
        erase(run));
  };
  if constexpr (std::is_void_v<R>) {
    auto run = [&job] { std::invoke(job); };
    dispatch(run);
  } else if constexpr (std::is_reference_v<R>) {
    std::remove_reference_t<R>* out = nullptr;
    auto run = [&job, &out] {
      auto&& value = std::invoke(job);
      out = std::addressof(value);
    };
    dispatch(run);
    return static_cast<R>(*out);
  } else {
    std::optional<R> out;
    auto run = [&job, &out] { out.emplace(std::invoke(job)); };
    dispatch(run);
    return std::move(*out);
  }
}

template <class F>
void Pool::for_ranges(std::size_t begin, std::size_t end, std::size_t grain, F&& body) {
  using Body = std::remove_reference_t<F>;
  scheduler_.run_loop(
      begin, end, grain,
      [](void* context, std::size_t lo, std::size_t hi) { (*static_cast<Body*>(context))(lo, hi); },
      erase(body));
}

template <class F>
void Pool::for_each(std::size_t begin, std::size_t end, F&& body, std::size_t grain) {
  for_ranges(begin, end, grain, [&body](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) body(i);
  });
}

template <class T, class F>
std::vector<T> Pool::collect(std::size_t n, F&& item) {
  static_assert(!std::is_same_v<T, bool>, "collect into std::vector<bool> would race on bits");
  std::vector<T> result(n);
  for_ranges(0, n, 1, [&result, &item](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) result[i] = item(i);
  });
  return result;
}

template <class F>
std::optional<std::size_t> Pool::find_first(std::size_t begin, std::size_t end, F&& pred) {
  // `found` only decreases and always holds an index whose pred is true (or end), so no chunk
  // below the true answer is ever cut short.
  std::atomic<std::size_t> found{end};
  for_ranges(begin, end, 1, [&found, &pred](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (i >= found.load(std::memory_order_relaxed)) return;
      if (pred(i)) {
        std::size_t seen = found.load(std::memory_order_relaxed);
        while (i < seen && !found.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  });
  const std::size_t first = found.load(std::memory_order_relaxed);
  if (first < end) return first;
  return std::nullopt;
}

// Runs of about equal size are sorted in parallel (two or more per participant, a power of two
// in all), then merged pairwise round by round; each merge is cut into pieces at fixed output
// positions (co_rank), so every participant works in every round. Stability makes the result
// unique, so it does not depend on how the work was split.
//
// A worked example: 20,000 items on a pool of 2 workers called from outside, so 3 participants.
// Runs double while runs < 6 and a run would keep 1024 items: 8 runs of 2,500 (bound(r) =
// 2500 r), 3 rounds. The rounds are odd, so the runs are sorted into scratch and the rounds go
// scratch -> items -> scratch -> items. piece_size = max(1024, 20000 / 12 + 1) = 1667.
// Round 1 merges runs 0+1, 2+3, 4+5, 6+7; the first merge, lo = 0, mid = 2500, hi = 5000, gets
//   {out_lo 0, from_a 0}, {out_lo 1667, from_a a1}, {out_lo 3334, from_a a2},
//   {out_lo 5000, from_a 2500}   <- the end marker: all of [lo, mid) lies before hi
// where a1, a2 are co_rank(1667), co_rank(3334): say 900 and 1700 (a = [lo, mid), b =
// [mid, hi), both relative). A piece writes out[out_lo, next.out_lo), merging a[from_a,
// next.from_a) with b[out_lo - lo - from_a, next.out_lo - lo - next.from_a), where next is the
// piece after it: the second piece merges a[900, 1700) with b[767, 1634) into out[1667, 3334).
// The last piece of a merge takes its ends from the marker, which writes nothing and needs no
// co_rank. Round 2 has two merges of 10,000 (pieces at 0, 1667, ..., 8335 and a
// marker at 10000 each), round 3 one of 20,000 (12 pieces and a marker at 20000).
template <class T, class Less>
void Pool::sort(std::span<T> items, Less less) {
  static_assert(std::is_default_constructible_v<T> && std::is_move_assignable_v<T>,
                "sort needs default constructible, move assignable items for its scratch buffer");
  const std::size_t n = items.size();
  if (n < 2) return;
  auto scratch_owner = std::make_unique_for_overwrite<T[]>(n);
  T* const data = items.data();
  T* const scratch = scratch_owner.get();
  const std::size_t participants = scheduler_.participants();
  if (n < kParallelSortMin || participants == 1) {
    sorting::sort_run(data, scratch, n, false, less);
    return;
  }

  constexpr std::size_t kMinRun = 1024;
  std::size_t runs = 1;
  unsigned rounds = 0;
  while (runs < 2 * participants && n / (runs * 2) >= kMinRun) {
    runs *= 2;
    ++rounds;
  }
  const auto bound = [n, runs](std::size_t r) { return (n / runs) * r + std::min(r, n % runs); };

  // With an odd number of rounds the runs are sorted into the scratch buffer, so that the last
  // round writes back into the items.
  const bool runs_in_scratch = rounds % 2 == 1;
  for_each(0, runs, [&](std::size_t r) {
    Less local = less;
    const std::size_t lo = bound(r);
    sorting::sort_run(data + lo, scratch + lo, bound(r + 1) - lo, runs_in_scratch, local);
  });

  struct Piece {
    std::size_t lo, mid, hi;  // the two runs being merged: [lo, mid) and [mid, hi)
    std::size_t out_lo;       // the first output position this piece writes
    std::size_t from_a;       // co_rank at out_lo: items of [lo, mid) written before it
  };
  const std::size_t piece_size = std::max<std::size_t>(kMinRun, n / (4 * participants) + 1);
  T* from = runs_in_scratch ? scratch : data;
  T* to = runs_in_scratch ? data : scratch;
  std::vector<Piece> pieces;
  for (std::size_t width = 1; width < runs; width *= 2) {
    pieces.clear();
    for (std::size_t r = 0; r < runs; r += 2 * width) {
      const std::size_t lo = bound(r);
      const std::size_t mid = bound(r + width);
      const std::size_t hi = bound(r + 2 * width);
      for (std::size_t out = lo; out < hi; out += piece_size) {
        pieces.push_back({lo, mid, hi, out, 0});
      }
      pieces.push_back({lo, mid, hi, hi, mid - lo});  // end marker of this merge
    }
    // All split points are found before any item moves: moving an item may change what a
    // comparison on it sees.
    for_each(0, pieces.size(), [&](std::size_t p) {
      Piece& piece = pieces[p];
      if (piece.out_lo == piece.hi) return;
      Less local = less;
      piece.from_a =
          sorting::co_rank(piece.out_lo - piece.lo, from + piece.lo, piece.mid - piece.lo,
                           from + piece.mid, piece.hi - piece.mid, local);
    });
    for_each(0, pieces.size(), [&](std::size_t p) {
      const Piece& piece = pieces[p];
      if (piece.out_lo == piece.hi) return;
      const Piece& next = pieces[p + 1];
      const std::size_t a0 = piece.from_a, a1 = next.from_a;
      const std::size_t b0 = piece.out_lo - piece.lo - a0;
      const std::size_t b1 = next.out_lo - piece.lo - a1;
      Less local = less;
      sorting::merge(from + piece.lo + a0, a1 - a0, from + piece.mid + b0, b1 - b0,
                     to + piece.out_lo, local);
    });
    std::swap(from, to);
  }
}

}  // namespace morva::threads
