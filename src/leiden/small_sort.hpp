// The sort used for the short per-node lists of the Leiden phases (a row's labels, a
// community's members): insertion sort up to 20 items, else an unstable sort. Every caller's
// key is unique or only sums equal items, so the sort's stability never shows in a result.
#pragma once

#include <algorithm>
#include <cstddef>

namespace morva::leiden {

inline constexpr std::size_t kInsertionSortMax = 20;

template <class It, class Less>
void small_sort(It first, It last, Less less) {
  if (last - first <= static_cast<std::ptrdiff_t>(kInsertionSortMax)) {
    for (It i = first + (first == last ? 0 : 1); i < last; ++i) {
      auto item = std::move(*i);
      It j = i;
      for (; j > first && less(item, *(j - 1)); --j) *j = std::move(*(j - 1));
      *j = std::move(item);
    }
  } else {
    std::sort(first, last, less);
  }
}

}  // namespace morva::leiden
