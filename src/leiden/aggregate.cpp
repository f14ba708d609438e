#include <algorithm>
#include <array>
#include <bit>
#include <memory>

#include "common/errors.hpp"
#include "leiden/coarse.hpp"
#include "leiden/graph.hpp"
#include "leiden/level.hpp"
#include "leiden/parallel.hpp"
#include "leiden/profile.hpp"
#include "leiden/row_groups.hpp"
#include "leiden/scratch.hpp"
#include "leiden/small_sort.hpp"

namespace morva::leiden {
namespace {

// The new nodes' members, ascending within each new node (a counting sort of the nodes).
struct Members {
  std::vector<std::uint64_t> start;
  std::vector<std::uint32_t> nodes;
};

// What one worker reuses from row to row.
struct RowScratch {
  LabelSums links;                   // the row's weights by new node
  std::vector<std::uint64_t> keys;   // (id, group position), to sort
  std::vector<std::uint64_t> spare;  // the radix sort's other buffer
};

// Rows this long or longer are put in order by a radix sort, shorter ones by small_sort.
constexpr std::size_t kRadixSortMin = 64;

// Sorts (id, position) keys by their ids, 8 bits a pass over the `id_bytes` low bytes of the
// ids. Ids are unique, so this is their plain integer order, the one a comparison sort gives;
// unlike one, it has no branch that depends on the data.
void sort_by_id(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& spare,
                unsigned id_bytes) {
  const std::size_t n = keys.size();
  spare.resize(n);
  for (unsigned pass = 0; pass < id_bytes; ++pass) {
    const unsigned shift = 32 + 8 * pass;
    std::array<std::uint32_t, 256> start{};
    for (const std::uint64_t key : keys) ++start[(key >> shift) & 0xff];
    if (start[(keys[0] >> shift) & 0xff] == n) continue;  // one digit for all: nothing moves
    std::uint32_t sum = 0;
    for (std::uint32_t& slot : start) {
      const std::uint32_t count = slot;
      slot = sum;
      sum += count;
    }
    for (const std::uint64_t key : keys) spare[start[(key >> shift) & 0xff]++] = key;
    keys.swap(spare);
  }
}

// Writes the row of new node `a` into `out_ids`/`out_weights` and returns its length.
template <class Graph>
std::uint64_t build_row(const Graph& graph, const std::vector<std::uint32_t>& node_map,
                        const Members& members, std::uint32_t a, std::uint64_t bound,
                        std::uint32_t new_nodes, RowScratch& scratch, std::uint32_t* out_ids,
                        std::uint64_t* out_weights) {
  LabelSums& links = scratch.links;
  std::vector<std::uint64_t>& keys = scratch.keys;
  links.start(std::min<std::uint64_t>(bound, new_nodes));
  const std::uint64_t last = members.start[a + 1];
  for (std::uint64_t i = members.start[a]; i < last; ++i) {
    const std::uint32_t v = members.nodes[i];
    // The members' rows lie apart, and each entry looks up node_map somewhere: a pipeline of
    // requests, the row offsets three members ahead, the row two ahead, the next member's
    // node_map entries. (Inline on purpose: a helper holding only prefetches counts as pure
    // and is dropped.)
    if (i + 3 < last) __builtin_prefetch(&graph.indptr[members.nodes[i + 3]]);
    if (i + 2 < last) {
      const std::uint64_t row = graph.indptr[members.nodes[i + 2]];
      __builtin_prefetch(&graph.indices[row]);
      __builtin_prefetch(&graph.indices[row] + 16);
      __builtin_prefetch(&graph.weights[row]);
    }
    if (i + 1 < last) {
      const std::uint32_t next = members.nodes[i + 1];
      for (std::uint64_t e = graph.indptr[next]; e < graph.indptr[next + 1]; ++e) {
        __builtin_prefetch(&node_map[graph.indices[e]]);
      }
    }
    // Entries inside the new node are summed too (no branch) and dropped below.
    for (std::uint64_t e = graph.indptr[v]; e < graph.indptr[v + 1]; ++e) {
      links.add(node_map[graph.indices[e]], static_cast<std::uint64_t>(graph.weights[e]));
    }
  }
  // Rows come out by id: the groups' ids with their positions packed below them, sorted as
  // plain integers (ids are unique, so are the keys), move less than the groups themselves.
  keys.clear();
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (links[i].id != a) keys.push_back((static_cast<std::uint64_t>(links[i].id) << 32) | i);
  }
  if (keys.size() >= kRadixSortMin) {
    const auto id_bits = static_cast<unsigned>(std::bit_width(std::max(new_nodes, 2u) - 1));
    sort_by_id(keys, scratch.spare, (id_bits + 7) / 8);
  } else {
    small_sort(keys.begin(), keys.end(), std::less<std::uint64_t>{});
  }
  const std::size_t length = keys.size();
  for (std::size_t j = 0; j < length; ++j) {
    const LabelSums::Group& group = links[static_cast<std::uint32_t>(keys[j])];
    out_ids[j] = group.id;
    out_weights[j] = group.weight;
  }
  return length;
}

}  // namespace

template <class Graph>
LevelResult aggregate(const Graph& graph, std::vector<std::uint32_t> node_map,
                      std::uint32_t new_nodes, std::span<const std::uint32_t> labels,
                      threads::Pool& pool, double& rows_s, double& copy_s) {
  const std::size_t n = graph.nodes();
  const std::size_t c = new_nodes;
  check(node_map.size() == n && labels.size() == n, "aggregate: one entry per node");
  LevelResult result;
  Coarse& out = result.graph;
  result.next.assign(c, 0);
  out.strength.assign(c, 0);
  out.key.assign(c, 0xffffffffu);
  std::vector<std::uint64_t> bound(c, 0);
  Members members;
  members.start.assign(c + 1, 0);
  for (std::size_t v = 0; v < n; ++v) {
    const std::uint32_t a = node_map[v];
    if (a >= c) fail_index(a, c);
    members.start[a + 1] += 1;
  }
  for (std::size_t a = 0; a < c; ++a) members.start[a + 1] += members.start[a];
  members.nodes.resize(n);
  {
    std::vector<std::uint64_t> fill(members.start.begin(), members.start.end() - 1);
    for (std::size_t v = 0; v < n; ++v)
      members.nodes[fill[node_map[v]]++] = static_cast<std::uint32_t>(v);
  }
  // Each new node's sums from its own members (integer sums and a minimum: any order); the
  // next label is the last member's, as every member has the same.
  loop(pool, c, c > kParallelMin - 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t a = lo; a < hi; ++a) {
      for (std::uint64_t i = members.start[a]; i < members.start[a + 1]; ++i) {
        const std::uint32_t v = members.nodes[i];
        result.next[a] = labels[v];
        out.strength[a] += graph.strength[v];
        out.key[a] = std::min(out.key[a], graph.key[v]);
        bound[a] += graph.indptr[v + 1] - graph.indptr[v];
      }
    }
  });

  // Blocks of consecutive new nodes, grouped into waves; the scratch holds one wave's
  // unmerged bound. A block closes at kAggregateBlock new nodes or once its bound reaches
  // kAggregateBlockWork entries, so that a level of few heavy new nodes (the coarse levels of
  // dense communities) still splits into enough blocks to share. Rows come out in order
  // whatever the cut, so it changes no result.
  std::vector<std::size_t> block_start{0};
  std::vector<std::uint64_t> block_bound;
  std::uint64_t total_bound = 0;
  {
    std::uint64_t sum = 0;
    for (std::size_t a = 0; a < c; ++a) {
      sum += bound[a];
      total_bound += bound[a];
      if (a + 1 - block_start.back() == kAggregateBlock || sum >= kAggregateBlockWork ||
          a + 1 == c) {
        block_start.push_back(a + 1);
        block_bound.push_back(sum);
        sum = 0;
      }
    }
  }
  const std::size_t blocks = block_bound.size();
  const bool parallel =
      blocks > 1 && (c > kParallelMin - 1 || total_bound >= kAggregateParallelWork);
  const std::size_t wave_blocks =
      parallel ? kWaveBlocksPerThread * std::max<std::size_t>(pool.workers(), 1) : blocks;
  std::uint64_t largest_wave = 0;
  for (std::size_t w = 0; w < blocks; w += wave_blocks) {
    std::uint64_t sum = 0;
    for (std::size_t b = w; b < std::min(blocks, w + wave_blocks); ++b) sum += block_bound[b];
    largest_wave = std::max(largest_wave, sum);
  }
  // Uninitialised buffers: pages beyond what is written are never touched.
  auto scratch_ids = std::make_unique_for_overwrite<std::uint32_t[]>(largest_wave);
  auto scratch_weights = std::make_unique_for_overwrite<std::uint64_t[]>(largest_wave);
  auto all_ids = std::make_unique_for_overwrite<std::uint32_t[]>(total_bound);
  auto all_weights = std::make_unique_for_overwrite<std::uint64_t[]>(total_bound);
  std::vector<std::uint64_t> row_length(c, 0);
  std::vector<std::uint64_t> block_offset(wave_blocks + 1, 0);  // in scratch, per wave
  std::vector<std::uint64_t> block_length(blocks, 0);
  std::uint64_t written = 0;
  ScratchSlots<RowScratch> slots(pool.workers() + 1, [] { return RowScratch(); });

  for (std::size_t w = 0; w < blocks; w += wave_blocks) {
    const std::size_t w_end = std::min(blocks, w + wave_blocks);
    const auto rows_started = Clock::now();
    for (std::size_t b = w; b < w_end; ++b) {
      block_offset[b - w + 1] = block_offset[b - w] + block_bound[b];
    }
    auto rows = [&](std::size_t lo, std::size_t hi) {
      auto lease = slots.acquire();
      for (std::size_t b = w + lo; b < w + hi; ++b) {
        std::uint64_t at = block_offset[b - w];
        for (std::size_t a = block_start[b]; a < block_start[b + 1]; ++a) {
          const std::uint64_t length =
              build_row(graph, node_map, members, static_cast<std::uint32_t>(a), bound[a],
                        new_nodes, *lease, scratch_ids.get() + at, scratch_weights.get() + at);
          row_length[a] = length;
          at += length;
        }
        block_length[b] = at - block_offset[b - w];
      }
    };
    if (parallel) {
      pool.for_ranges(0, w_end - w, 1, rows);
    } else {
      rows(0, w_end - w);
    }
    rows_s += seconds_since(rows_started);

    const auto copy_started = Clock::now();
    std::vector<std::uint64_t> out_at(w_end - w + 1, written);
    for (std::size_t b = w; b < w_end; ++b) out_at[b - w + 1] = out_at[b - w] + block_length[b];
    auto copy = [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::uint64_t from = block_offset[i], to = out_at[i], len = block_length[w + i];
        std::copy_n(scratch_ids.get() + from, len, all_ids.get() + to);
        std::copy_n(scratch_weights.get() + from, len, all_weights.get() + to);
      }
    };
    if (parallel) {
      pool.for_ranges(0, w_end - w, 1, copy);
    } else {
      copy(0, w_end - w);
    }
    written = out_at[w_end - w];
    copy_s += seconds_since(copy_started);
  }
  scratch_ids.reset();
  scratch_weights.reset();

  out.indptr.assign(c + 1, 0);
  for (std::size_t a = 0; a < c; ++a) out.indptr[a + 1] = out.indptr[a] + row_length[a];
  check(out.indptr[c] == written, "aggregate: row lengths add up to the entries written");
  out.indices.assign(all_ids.get(), all_ids.get() + written);
  all_ids.reset();
  out.weights.assign(all_weights.get(), all_weights.get() + written);
  all_weights.reset();
  result.node_map = std::move(node_map);
  return result;
}

template LevelResult aggregate<Fine>(const Fine&, std::vector<std::uint32_t>, std::uint32_t,
                                     std::span<const std::uint32_t>, threads::Pool&, double&,
                                     double&);
template LevelResult aggregate<Coarse>(const Coarse&, std::vector<std::uint32_t>, std::uint32_t,
                                       std::span<const std::uint32_t>, threads::Pool&, double&,
                                       double&);

}  // namespace morva::leiden
