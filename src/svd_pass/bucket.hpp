// The entries of one decoded chunk, resolved and reordered by minor block (a stable counting
// sort), so that the multiply touches the dense rows of one block at a time and does nothing
// per entry but the multiply-add. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "store/chunk.hpp"
#include "svd_pass/planning.hpp"
#include "svd_pass/product.hpp"

namespace morva::svd_pass {

// An allocator that leaves new elements uninitialised: every bucketed position is written once
// before it is read, so a zero fill would only cost time and fresh pages.
template <class T>
struct NoFill : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoFill<U>;
  };
  NoFill() = default;
  template <class U>
  NoFill(const NoFill<U>&) noexcept {}
  template <class U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <class U, class... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using Buffer = std::vector<T, NoFill<T>>;

// How a stored entry becomes its output row, dense row and value, decided once per pass. An
// entry's major index m and minor index n map through the layout's maps to m' and n' (an entry
// with either map giving -1 is dropped); the output row is m' when output rows follow the
// chunks' major lines ("owned"), else n', and the dense row is the other one.
struct EntryRules {
  std::span<const std::int32_t> major_map;  // empty: the identity
  std::span<const std::int32_t> minor_map;  // empty: the identity
  std::uint64_t major_size;
  std::uint64_t minor_size;
  bool out_is_major;
  bool csr;            // major lines are rows (TF-IDF looks up depth by row, idf by column)
  const Tfidf* tfidf;  // null: values as stored
  std::uint64_t dense_rows;
  bool minor_dense_checked;  // every kept minor index is below dense_rows
};

// The rules of `product` under `strategy`. A map that keeps every index as it is counts as the
// identity.
EntryRules entry_rules(const Product& product, Strategy strategy);

// One resolved entry: its value (TF-IDF applied) is V, the stored type (float or double). The
// three fields lie together, so that bucketing writes one stream per block and the multiply
// reads one.
template <class V>
struct Entry {
  std::uint32_t out_row;
  std::uint32_t dense_row;
  V value;
};

// One chunk's kept entries, grouped by minor block; within a block in ascending major order and,
// within a line, in stored order. Arrays are resized for every chunk and keep their capacity.
struct Bucketed {
  Buffer<Entry<float>> f32;   // the entries of a 32-bit chunk (12 bytes each)
  Buffer<Entry<double>> f64;  // those of a 64-bit chunk
  // starts[b]: position of block b's first entry; starts[n_blocks]: number of entries.
  std::vector<std::uint64_t> starts;
  bool is_f32 = false;  // which array holds the entries

  std::size_t size() const { return is_f32 ? f32.size() : f64.size(); }
};

// Per-thread scratch of bucket: the next free position of each block.
struct Scratch {
  std::vector<std::uint64_t> cursor;
};

// Fills `out` with the kept entries of `chunk` (line l has major index chunk.start + l).
// Offsets outside indices or data, decreasing offsets, minor indices outside [0, minor_size),
// lines outside [0, major_size) or the 32-bit range, map values outside the 32-bit range and
// dense rows outside the dense input: internal failure. Output rows are checked where they are
// written (apply_entries).
void bucket(const store::Chunk& chunk, Blocks blocks, const EntryRules& rules, Scratch& scratch,
            Bucketed& out);

}  // namespace morva::svd_pass
