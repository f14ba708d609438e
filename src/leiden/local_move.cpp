#include "leiden/local_move.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "common/errors.hpp"
#include "leiden/ahead.hpp"
#include "leiden/coarse.hpp"
#include "leiden/free_list.hpp"
#include "leiden/graph.hpp"
#include "leiden/hash.hpp"
#include "leiden/parallel.hpp"
#include "leiden/resident.hpp"
#include "leiden/row_groups.hpp"
#include "leiden/scratch.hpp"
#include "leiden/trim.hpp"

namespace morva::leiden {
namespace {

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kRoundStep = 0xd1b54a32d192ed03ULL;
// A next queue holding at least 1/kScanShare of the nodes is read off the queue marks in node
// order rather than sorted.
constexpr std::size_t kScanShare = 16;
// Proposals ask for the labels of the neighbours of the node this many places ahead in the queue.
constexpr std::size_t kLabelsAhead = 2;

template <class T>
std::atomic_ref<T> atomic(T& item) {
  return std::atomic_ref<T>(item);
}

void atomic_min(std::uint64_t& slot, std::uint64_t value) {
  auto ref = atomic(slot);
  std::uint64_t seen = ref.load(std::memory_order_relaxed);
  while (value < seen && !ref.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// What one worker's proposals reuse from node to node.
struct MoveScratch {
  LabelSums sums;                   // the row's weights by label
  std::vector<std::uint32_t> keys;  // smallest neighbour key by group, on a tie
};

struct Counters {
  std::uint64_t visited = 0, proposed = 0, moved = 0;
  double propose_s = 0, one_way_s = 0, ahead_s = 0, apply_s = 0, next_s = 0;
};

// The state of one local move: the graph, the partition, and the per-community arrays.
template <class Graph>
class Mover {
 public:
  Mover(const Graph& graph, std::span<std::uint32_t> labels, const LevelParams& params,
        std::uint64_t salt, threads::Pool& pool)
      : graph_(graph),
        labels_(labels),
        params_(params),
        pool_(pool),
        n_(graph.nodes()),
        base_(mix64(mix64(params.seed ^ kPhi) + salt)),
        comm_strength_(n_, 0),
        comm_size_(n_, 0),
        out_min_(n_, kNone),
        in_min_(n_, kNone),
        counter_(n_, 0),
        in_queue_(n_, 0),
        scratches_(pool.workers() + 1, [] { return MoveScratch(); }) {
    check(labels.size() == n_, "local move: one label per node");
    for (std::size_t v = 0; v < n_; ++v) {
      const std::uint32_t a = labels_[v];
      if (a >= n_) fail_index(a, n_);
      comm_strength_[a] += graph_.strength[v];
      comm_size_[a] += 1;
    }
  }

  // Runs the rounds; returns how many were performed.
  std::uint64_t run(ProfileTotals& totals, Counters& counters) {
    std::vector<std::uint32_t> queue(n_);
    std::iota(queue.begin(), queue.end(), std::uint32_t{0});
    std::uint64_t round = 0;
    while (!queue.empty()) {
      if (params_.stop.load(std::memory_order_relaxed)) break;
      if (round == kRoundCap) {
        totals.round_cap_hit = true;
        break;
      }
      queue = one_round(queue, round, counters);
      ++round;
    }
    return round;
  }

 private:
  std::vector<std::uint32_t> one_round(const std::vector<std::uint32_t>& queue, std::uint64_t round,
                                       Counters& counters) {
    auto clock = Clock::now();
    auto lap = [&clock](double& into) {
      const auto now = Clock::now();
      into += std::chrono::duration<double>(now - clock).count();
      clock = now;
    };

    const std::uint64_t round_base = base_ + round * kRoundStep;
    std::vector<Proposal> proposals = gather_proposals(queue, round_base);
    lap(counters.propose_s);

    std::vector<std::uint32_t> deferred;
    std::vector<std::uint32_t> accepted = one_way(proposals, deferred);
    lap(counters.one_way_s);

    std::vector<std::uint32_t> kept = ahead_test(proposals, accepted, deferred);
    lap(counters.ahead_s);

    std::vector<std::uint32_t> moved = apply(proposals, kept);
    lap(counters.apply_s);

    std::vector<std::uint32_t> next = next_queue(deferred, moved);
    lap(counters.next_s);

    counters.visited += queue.size();
    counters.proposed += proposals.size();
    counters.moved += moved.size();
    return next;
  }

  std::vector<Proposal> gather_proposals(const std::vector<std::uint32_t>& queue,
                                         std::uint64_t round_base) {
    return gather<Proposal>(pool_, queue.size(), queue.size() >= kParallelMin,
                            [&](std::size_t lo, std::size_t hi, std::vector<Proposal>& out) {
                              auto scratch = scratches_.acquire();
                              // The labels of a queued node's neighbours are random reads:
                              // they are asked for kLabelsAhead nodes before the node is
                              // summed, since one node's summing is shorter than a miss on a
                              // loaded machine. (Inline on purpose: a helper holding only
                              // prefetches counts as pure and is dropped.)
                              for (std::size_t i = lo; i < std::min(hi, lo + kLabelsAhead); ++i) {
                                const std::uint32_t next = queue[i];
                                const std::uint64_t end = graph_.indptr[next + 1];
                                for (std::uint64_t e = graph_.indptr[next]; e < end; ++e) {
                                  __builtin_prefetch(&labels_[graph_.indices[e]]);
                                }
                              }
                              for (std::size_t i = lo; i < hi; ++i) {
                                if (i + kLabelsAhead < hi) {
                                  const std::uint32_t next = queue[i + kLabelsAhead];
                                  const std::uint64_t end = graph_.indptr[next + 1];
                                  for (std::uint64_t e = graph_.indptr[next]; e < end; ++e) {
                                    __builtin_prefetch(&labels_[graph_.indices[e]]);
                                  }
                                }
                                propose(queue[i], round_base, out, *scratch);
                              }
                            });
  }

  // The best move of node v on the frozen state, appended to `out` if there is one.
  void propose(std::uint32_t v, std::uint64_t round_base, std::vector<Proposal>& out,
               MoveScratch& scratch) const {
    const std::uint32_t a = labels_[v];
    const std::uint64_t k_v = graph_.strength[v];
    // Grouping by label: the sums do not depend on the order of the entries, and the best
    // group is the largest gain with ties by the smallest key, an order of its own. The keys
    // are only looked up on an exact tie, which is rare.
    const std::uint64_t begin = graph_.indptr[v], end = graph_.indptr[v + 1];
    // Plain pointers: the group writes would otherwise make the compiler reload the arrays'
    // addresses on every entry.
    const std::uint32_t* const indices = graph_.indices.data();
    const auto* const weights = graph_.weights.data();
    const std::uint32_t* const labels = labels_.data();
    const std::uint64_t* const comm_strength = comm_strength_.data();
    const double kg = static_cast<double>(k_v) * params_.g;

    // Most visits, once blocks have formed, end in no proposal: a node well inside its
    // community. A first pass without the table settles those: no other community's gain
    // w_c - K_c kg can exceed w_c <= (weight to all other communities), so when staying is
    // worth at least that and is not negative, neither a move nor a new community is proposed,
    // exactly as the full evaluation below would find (NaN and infinite terms fail the test and
    // take the full way).
    std::uint64_t w_own = 0, w_all = 0;
    for (std::uint64_t e = begin; e < end; ++e) {
      const auto weight = static_cast<std::uint64_t>(weights[e]);
      w_own += labels[indices[e]] == a ? weight : 0;
      w_all += weight;
    }
    const std::uint64_t w_other = w_all - w_own;
    const double stay =
        static_cast<double>(w_own) - kg * static_cast<double>(comm_strength_[a] - k_v);
    if (stay >= 0 && static_cast<double>(w_other) <= stay) return;

    // Integer sums: the same in any order. Each group's community strength is read below: it
    // is asked for now (a label seen before asks again, which costs nothing).
    LabelSums& sums = scratch.sums;
    sums.start(end - begin);
    for (std::uint64_t e = begin; e < end; ++e) {
      const std::uint32_t label = labels[indices[e]];
      __builtin_prefetch(&comm_strength[label]);
      sums.add(label, static_cast<std::uint64_t>(weights[e]));
    }

    double best = -std::numeric_limits<double>::infinity();
    std::size_t best_group = 0;
    bool keys_known = false;
    for (std::size_t i = 0; i < sums.size(); ++i) {
      const std::uint32_t label = sums[i].id;
      const std::uint64_t w = sums[i].weight;
      if (label == a) continue;
      const double gain = static_cast<double>(w) - static_cast<double>(comm_strength[label]) * kg;
      if (gain > best) {
        best = gain;
        best_group = i;
      } else if (gain == best) {
        if (!keys_known) {
          smallest_keys(v, scratch);
          keys_known = true;
        }
        if (scratch.keys[i] < scratch.keys[best_group]) best_group = i;
      }
    }

    Proposal proposal;
    if (best >= 0 && best > stay) {
      proposal.target = sums[best_group].id;
      proposal.gain = best - stay;
    } else if (stay < 0 && comm_size_[a] >= 2) {
      proposal.target = kNewCommunity;
      proposal.gain = 0 - stay;
    } else {
      return;
    }
    const std::uint64_t key = graph_.key[v];
    const std::uint64_t h = mix64(round_base ^ (key * kPhi));
    proposal.priority = (h & 0xffffffff00000000ULL) | key;
    proposal.node = v;
    out.push_back(proposal);
  }

  // E_D for every group of v's row at once, into scratch.keys (by group position): the
  // smallest key among v's neighbours with that label. One pass over the row, however many
  // ties there are.
  void smallest_keys(std::uint32_t v, MoveScratch& scratch) const {
    const LabelSums& sums = scratch.sums;
    scratch.keys.assign(sums.size(), std::numeric_limits<std::uint32_t>::max());
    for (std::uint64_t e = graph_.indptr[v]; e < graph_.indptr[v + 1]; ++e) {
      const std::uint32_t u = graph_.indices[e];
      const std::size_t i = sums.find(labels_[u]);
      check(i < scratch.keys.size(), "local move: a neighbour's label has a group");
      scratch.keys[i] = std::min(scratch.keys[i], graph_.key[u]);
    }
  }

  // The one-way rule: a community only loses or only gains nodes in a round. Returns the
  // positions of the accepted proposals; the nodes of the others go to `deferred`.
  std::vector<std::uint32_t> one_way(const std::vector<Proposal>& proposals,
                                     std::vector<std::uint32_t>& deferred) {
    const std::size_t m = proposals.size();
    const bool parallel = m > kParallelMin - 1;
    loop(pool_, m, parallel, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const Proposal& p = proposals[i];
        atomic_min(out_min_[labels_[p.node]], p.priority);
        if (p.target != kNewCommunity) atomic_min(in_min_[p.target], p.priority);
      }
    });
    std::vector<std::uint8_t> ok(m, 0);
    loop(pool_, m, parallel, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const Proposal& p = proposals[i];
        const std::uint32_t a = labels_[p.node];
        const bool losing = !(in_min_[a] < out_min_[a]);
        const bool gaining = p.target == kNewCommunity || out_min_[p.target] >= in_min_[p.target];
        ok[i] = losing && gaining;
      }
    });
    loop(pool_, m, parallel, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const Proposal& p = proposals[i];
        atomic(out_min_[labels_[p.node]]).store(kNone, std::memory_order_relaxed);
        if (p.target != kNewCommunity) {
          atomic(in_min_[p.target]).store(kNone, std::memory_order_relaxed);
        }
      }
    });
    std::vector<std::uint32_t> accepted;
    accepted.reserve(m);
    for (std::size_t i = 0; i < m; ++i) {
      if (ok[i]) {
        accepted.push_back(static_cast<std::uint32_t>(i));
      } else {
        deferred.push_back(proposals[i].node);
      }
    }
    return accepted;
  }

  // Keeps an accepted proposal only if its gain beats what the moves ahead of it in its two
  // groups can take away. Returns the positions of the kept proposals; the others are deferred.
  std::vector<std::uint32_t> ahead_test(const std::vector<Proposal>& proposals,
                                        const std::vector<std::uint32_t>& accepted,
                                        std::vector<std::uint32_t>& deferred) {
    const std::size_t m = accepted.size();
    std::vector<std::uint32_t> to_group(m), from_group(m);
    std::vector<std::uint64_t> priority(m), strength(m);
    loop(pool_, m, m > kParallelMin - 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) {
        const Proposal& p = proposals[accepted[j]];
        to_group[j] = p.target == kNewCommunity ? kNoGroup : p.target;
        from_group[j] = labels_[p.node];
        priority[j] = p.priority;
        strength[j] = graph_.strength[p.node];
      }
    });
    std::vector<std::uint64_t> s_in(m), s_out(m);
    ahead(to_group, priority, strength, counter_, s_in, pool_);
    ahead(from_group, priority, strength, counter_, s_out, pool_);

    std::vector<std::uint8_t> keep(m, 0);
    loop(pool_, m, m > kParallelMin - 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) {
        const double bound = static_cast<double>(s_in[j] + s_out[j]) *
                             (params_.g * static_cast<double>(strength[j]));
        keep[j] = proposals[accepted[j]].gain > bound;
      }
    });
    std::vector<std::uint32_t> kept;
    kept.reserve(m);
    for (std::size_t j = 0; j < m; ++j) {
      if (keep[j]) {
        kept.push_back(accepted[j]);
      } else {
        deferred.push_back(proposals[accepted[j]].node);
      }
    }
    return kept;
  }

  void move_node(std::uint32_t v, std::uint32_t to) {
    const std::uint64_t k_v = graph_.strength[v];
    const std::uint32_t a = labels_[v];
    atomic(comm_strength_[a]).fetch_sub(k_v, std::memory_order_relaxed);
    atomic(comm_size_[a]).fetch_sub(1, std::memory_order_relaxed);
    atomic(comm_strength_[to]).fetch_add(k_v, std::memory_order_relaxed);
    atomic(comm_size_[to]).fetch_add(1, std::memory_order_relaxed);
    labels_[v] = to;
  }

  // Applies the kept proposals; returns the moved nodes, moves to new communities first, then
  // the others, each in proposal order.
  std::vector<std::uint32_t> apply(const std::vector<Proposal>& proposals,
                                   const std::vector<std::uint32_t>& kept) {
    loop(pool_, kept.size(), kept.size() > kParallelMin - 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) {
        const Proposal& p = proposals[kept[j]];
        if (p.target != kNewCommunity) move_node(p.node, p.target);
      }
    });
    std::vector<std::uint32_t> moved;
    moved.reserve(kept.size());
    for (const std::uint32_t j : kept) {
      const Proposal& p = proposals[j];
      if (p.target != kNewCommunity) continue;
      const auto empty = free_.take(comm_size_);
      if (!empty) continue;
      move_node(p.node, *empty);
      moved.push_back(p.node);
    }
    for (const std::uint32_t j : kept) {
      if (proposals[j].target != kNewCommunity) moved.push_back(proposals[j].node);
    }
    return moved;
  }

  // Deferred nodes and every neighbour of a moved node now outside its community, sorted and
  // without repeats.
  std::vector<std::uint32_t> next_queue(const std::vector<std::uint32_t>& deferred,
                                        const std::vector<std::uint32_t>& moved) {
    // A plain look first: most neighbours of a moved node are queued already, and a read is
    // cheaper than the exchange that settles who queues a node.
    auto enqueue = [this](std::uint32_t v) {
      auto mark = atomic(in_queue_[v]);
      return mark.load(std::memory_order_relaxed) == 0 &&
             mark.exchange(1, std::memory_order_relaxed) == 0;
    };
    std::vector<std::uint32_t> next;
    for (const std::uint32_t v : deferred) {
      if (enqueue(v)) next.push_back(v);
    }
    std::vector<std::uint32_t> touched = gather<std::uint32_t>(
        pool_, moved.size(), moved.size() > kParallelMin - 1,
        [&](std::size_t lo, std::size_t hi, std::vector<std::uint32_t>& out) {
          for (std::size_t i = lo; i < hi; ++i) {
            const std::uint32_t v = moved[i];
            const std::uint32_t label = labels_[v];
            for (std::uint64_t e = graph_.indptr[v]; e < graph_.indptr[v + 1]; ++e) {
              const std::uint32_t u = graph_.indices[e];
              if (labels_[u] != label && enqueue(u)) out.push_back(u);
            }
          }
        });
    next.insert(next.end(), touched.begin(), touched.end());
    if (next.size() * kScanShare >= n_) {
      // A large share of the nodes: reading the marks in node order gives the same sorted list
      // without a sort.
      return gather<std::uint32_t>(
          pool_, n_, n_ >= kParallelMin,
          [&](std::size_t lo, std::size_t hi, std::vector<std::uint32_t>& out) {
            for (std::size_t v = lo; v < hi; ++v) {
              if (in_queue_[v] == 0) continue;
              in_queue_[v] = 0;
              out.push_back(static_cast<std::uint32_t>(v));
            }
          });
    }
    if (next.size() >= kParallelMin) {
      pool_.sort(std::span<std::uint32_t>(next));
    } else {
      std::sort(next.begin(), next.end());
    }
    for (const std::uint32_t v : next) in_queue_[v] = 0;
    return next;
  }

  const Graph& graph_;
  std::span<std::uint32_t> labels_;
  const LevelParams& params_;
  threads::Pool& pool_;
  const std::size_t n_;
  const std::uint64_t base_;
  std::vector<std::uint64_t> comm_strength_;
  std::vector<std::uint32_t> comm_size_;
  std::vector<std::uint64_t> out_min_, in_min_;
  std::vector<std::uint32_t> counter_;
  std::vector<std::uint8_t> in_queue_;
  FreeList free_;
  ScratchSlots<MoveScratch> scratches_;
};

}  // namespace

std::uint64_t move_priority(std::uint64_t seed, std::uint64_t salt, std::uint64_t round,
                            std::uint32_t key) {
  const std::uint64_t base = mix64(mix64(seed ^ kPhi) + salt) + round * kRoundStep;
  const std::uint64_t h = mix64(base ^ (static_cast<std::uint64_t>(key) * kPhi));
  return (h & 0xffffffff00000000ULL) | key;
}

template <class Graph>
std::uint64_t local_move(const Graph& graph, std::span<std::uint32_t> labels,
                         const LevelParams& params, std::uint64_t salt, ProfileTotals& totals,
                         threads::Pool& pool, Clock::time_point level_started) {
  Mover<Graph> mover(graph, labels, params, salt, pool);
  const double before_s = seconds_since(level_started);
  const auto rounds_started = Clock::now();
  Counters counters;
  const std::uint64_t rounds = mover.run(totals, counters);
  totals.rounds += rounds;
  const std::size_t n = graph.nodes();
  if (params.profiling && n > kTrimMinNodes) {
    const double per = static_cast<double>(n);
    emit_profile_line(move_line(
        {n, resident_gb(), before_s, seconds_since(rounds_started), counters.propose_s,
         counters.one_way_s, counters.ahead_s, counters.apply_s, counters.next_s,
         static_cast<double>(counters.visited) / per, static_cast<double>(counters.proposed) / per,
         static_cast<double>(counters.moved) / per}));
  }
  return rounds;
}

template std::uint64_t local_move<Fine>(const Fine&, std::span<std::uint32_t>, const LevelParams&,
                                        std::uint64_t, ProfileTotals&, threads::Pool&,
                                        Clock::time_point);
template std::uint64_t local_move<Coarse>(const Coarse&, std::span<std::uint32_t>,
                                          const LevelParams&, std::uint64_t, ProfileTotals&,
                                          threads::Pool&, Clock::time_point);

}  // namespace morva::leiden
