// Sequential pieces of the pool's stable parallel sort: a stable merge, the split point of a
// merge at a given output position (co-rank), and a stable bottom-up merge sort of one run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace morva::threads::sorting {

// Moves the stable merge of a[0, na) and b[0, nb) (each sorted by `less`) to out; on ties the
// elements of a come first. out must not overlap the inputs.
template <class T, class Less>
void merge(T* a, std::size_t na, T* b, std::size_t nb, T* out, Less& less) {
  T* const a_end = a + na;
  T* const b_end = b + nb;
  if constexpr (std::is_trivially_copyable_v<T>) {
    // Selecting the source by pointer lets the compiler use a conditional move (random keys
    // would mispredict a branch half of the time). The shorter remainder bounds the steps that
    // need no end check.
    while (a != a_end && b != b_end) {
      const auto steps = std::min(a_end - a, b_end - b);
      for (std::ptrdiff_t k = 0; k < steps; ++k) {
        const bool take_b = less(*b, *a);
        *out++ = *(take_b ? b : a);
        b += take_b;
        a += !take_b;
      }
    }
  } else {
    while (a != a_end && b != b_end) {
      if (less(*b, *a)) {
        *out++ = std::move(*b++);
      } else {
        *out++ = std::move(*a++);
      }
    }
  }
  out = std::move(a, a_end, out);
  std::move(b, b_end, out);
}

// merge() for two runs of the same length n >= 1 of trivially copyable items. The front takes
// the smallest remaining item and the back the largest, n steps each: neither side can run past
// a run's end within n steps, so no end checks are needed, and the two independent chains
// overlap in the processor. Ties go to a at the front and to b at the back, which is stable.
template <class T, class Less>
void merge_equal_lengths(const T* a, const T* b, std::size_t n, T* out, Less& less) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::size_t a_lo = 0, b_lo = 0, out_lo = 0;
  std::ptrdiff_t a_hi = static_cast<std::ptrdiff_t>(n) - 1, b_hi = a_hi;
  std::size_t out_hi = 2 * n - 1;
  for (std::size_t k = 0; k < n; ++k) {
    const bool front_b = less(b[b_lo], a[a_lo]);
    out[out_lo++] = front_b ? b[b_lo] : a[a_lo];
    b_lo += front_b;
    a_lo += !front_b;
    const bool back_a = less(b[b_hi], a[a_hi]);
    out[out_hi--] = back_a ? a[a_hi] : b[b_hi];
    a_hi -= back_a;
    b_hi -= !back_a;
  }
}

// The number of elements of a among the first k elements of merge(a, b), for k <= na + nb.
// Merging a[0, i) with b[0, k - i) then gives exactly those k elements, so a merge can be cut
// into independent pieces at any output positions.
template <class T, class Less>
std::size_t co_rank(std::size_t k, const T* a, std::size_t na, const T* b, std::size_t nb,
                    Less& less) {
  // a[i] is among the first k iff fewer than k - i elements of b precede it, that is iff
  // b[k - i - 1] does not precede it; this holds for a prefix of the i.
  std::size_t lo = k > nb ? k - nb : 0;
  std::size_t hi = std::min(k, na);
  while (lo < hi) {
    const std::size_t i = lo + (hi - lo) / 2;
    if (!less(b[k - i - 1], a[i])) {
      lo = i + 1;
    } else {
      hi = i;
    }
  }
  return lo;
}

// Stable insertion sort of x[0, n).
template <class T, class Less>
void insertion_sort(T* x, std::size_t n, Less& less) {
  for (std::size_t i = 1; i < n; ++i) {
    if (!less(x[i], x[i - 1])) continue;
    T item = std::move(x[i]);
    std::size_t j = i;
    do {
      x[j] = std::move(x[j - 1]);
      --j;
    } while (j > 0 && less(item, x[j - 1]));
    x[j] = std::move(item);
  }
}

// Merge passes a bottom-up sort of n items needs after sorting runs of `run` items.
inline unsigned merge_passes(std::size_t n, std::size_t run) {
  unsigned passes = 0;
  for (std::size_t width = run; width < n; width *= 2) ++passes;
  return passes;
}

// Bottom-up merge passes over data[0, n) whose runs of `width` items are sorted, alternating
// between data and scratch; returns where the sorted items end up.
template <class T, class Less>
T* merge_passes_from(T* data, T* scratch, std::size_t n, std::size_t width, Less& less) {
  T* from = data;
  T* to = scratch;
  for (; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      if constexpr (std::is_trivially_copyable_v<T>) {
        if (mid - lo == hi - mid) {
          merge_equal_lengths(from + lo, from + mid, mid - lo, to + lo, less);
          continue;
        }
      }
      merge(from + lo, mid - lo, from + mid, hi - mid, to + lo, less);
    }
    std::swap(from, to);
  }
  return from;
}

// Stable sort of data[0, n), using scratch[0, n); the sorted items end in scratch if
// `into_scratch`, else in data. Large inputs are first sorted in tiles that fit a core's cache,
// so most merge passes run there. The run length at the bottom is chosen so that the last merge
// pass already writes where the result belongs, saving a final copy.
template <class T, class Less>
void sort_run(T* data, T* scratch, std::size_t n, bool into_scratch, Less& less) {
  // Branchless merges are cheap enough to start from short runs; moves of other types are not.
  constexpr std::size_t kRun = std::is_trivially_copyable_v<T> ? 4 : 16;
  constexpr std::size_t kTileBytes = 512 * 1024;
  constexpr std::size_t kTile = std::max<std::size_t>(kTileBytes / sizeof(T), 4 * kRun);
  T* const target = into_scratch ? scratch : data;
  T* sorted;
  if (n > kTile) {
    // After the tiles, merge_passes(n, kTile) passes remain; each tile ends where that many
    // alternations will carry the result to `target`.
    const bool tiles_in_scratch = (merge_passes(n, kTile) % 2 == 1) != into_scratch;
    for (std::size_t lo = 0; lo < n; lo += kTile) {
      sort_run(data + lo, scratch + lo, std::min(kTile, n - lo), tiles_in_scratch, less);
    }
    sorted = tiles_in_scratch ? merge_passes_from(scratch, data, n, kTile, less)
                              : merge_passes_from(data, scratch, n, kTile, less);
  } else {
    std::size_t run = kRun;
    if ((merge_passes(n, run) % 2 == 1) != into_scratch) run *= 2;
    for (std::size_t lo = 0; lo < n; lo += run) {
      insertion_sort(data + lo, std::min(run, n - lo), less);
    }
    sorted = merge_passes_from(data, scratch, n, run, less);
  }
  if (sorted != target) std::move(sorted, sorted + n, target);
}

}  // namespace morva::threads::sorting
