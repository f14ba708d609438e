#include "leiden/refine.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

#include "common/errors.hpp"
#include "leiden/coarse.hpp"
#include "leiden/graph.hpp"
#include "leiden/hash.hpp"
#include "leiden/parallel.hpp"
#include "leiden/profile.hpp"
#include "leiden/resident.hpp"
#include "leiden/row_groups.hpp"
#include "leiden/scratch.hpp"
#include "leiden/small_sort.hpp"
#include "leiden/trim.hpp"

namespace morva::leiden {
namespace {

constexpr std::uint64_t kDrawStep = 0xd1b54a32d192ed03ULL;
constexpr double kTwoToMinus53 = 1.0 / 9007199254740992.0;
// Weights whose exponent is below this count as 0.
constexpr double kLowestExponent = -40.0;

std::uint64_t refine_base(std::uint64_t seed, std::uint64_t salt) {
  return mix64(mix64((seed ^ kRefineSeedMask) ^ kPhi) + salt);
}

struct Visit {
  std::uint64_t hash;
  std::uint32_t key;
  std::uint32_t node;
  friend bool operator<(const Visit& a, const Visit& b) {
    return std::tie(a.hash, a.key, a.node) < std::tie(b.hash, b.key, b.node);
  }
};

struct Candidate {
  std::uint32_t refined;
  std::uint32_t key;
  std::uint64_t weight;  // w(v, R)
  double gain;
  double chance;  // weight of the draw
};

struct Scratch {
  std::vector<Visit> order;
  LabelSums links;  // by refined community
  std::vector<Candidate> candidates;
};

template <class Graph>
class Refiner {
 public:
  Refiner(const Graph& graph, std::span<const std::uint32_t> labels, std::uint32_t communities,
          const LevelParams& params, std::uint64_t salt)
      : graph_(graph),
        labels_(labels),
        params_(params),
        base_(refine_base(params.seed, salt)),
        n_(graph.nodes()),
        community_strength_(communities, 0),
        refined_(n_),
        refined_strength_(graph.strength.begin(), graph.strength.end()),
        refined_size_(n_, 1),
        to_own_(n_, 0) {
    check(labels.size() == n_, "refine: one label per node");
    std::iota(refined_.begin(), refined_.end(), std::uint32_t{0});
  }

  // Setup: community strengths, member lists, work list, weights to the own community.
  void set_up(threads::Pool& pool) {
    const std::size_t c = community_strength_.size();
    std::vector<std::uint32_t> count(c + 1, 0);
    for (std::size_t v = 0; v < n_; ++v) {
      const std::uint32_t label = labels_[v];
      if (label >= c) fail_index(label, c);
      community_strength_[label] += graph_.strength[v];
      ++count[label + 1];
    }
    member_start_.assign(c + 1, 0);
    for (std::size_t a = 0; a < c; ++a) member_start_[a + 1] = member_start_[a] + count[a + 1];
    members_.resize(n_);
    std::vector<std::uint64_t> fill(member_start_.begin(), member_start_.end() - 1);
    for (std::size_t v = 0; v < n_; ++v) {
      members_[fill[labels_[v]]++] = static_cast<std::uint32_t>(v);
    }
    for (std::size_t a = 0; a < c; ++a) {
      if (member_start_[a + 1] - member_start_[a] >= 2)
        work_.push_back(static_cast<std::uint32_t>(a));
    }
    loop(pool, n_, n_ > kParallelMin - 1, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t v = lo; v < hi; ++v) {
        std::uint64_t w = 0;
        for (std::uint64_t e = graph_.indptr[v]; e < graph_.indptr[v + 1]; ++e) {
          if (labels_[graph_.indices[e]] == labels_[v]) w += graph_.weights[e];
        }
        to_own_[v] = w;
      }
    });
    ext_ = to_own_;
  }

  void refine_all(threads::Pool& pool) {
    const bool parallel = n_ > kParallelMin - 1;
    ScratchSlots<Scratch> slots(pool.workers() + 1, [] { return Scratch(); });
    auto body = [&](std::size_t lo, std::size_t hi) {
      auto scratch = slots.acquire();
      for (std::size_t i = lo; i < hi; ++i) refine_community(work_[i], *scratch);
    };
    if (parallel && !work_.empty()) {
      pool.for_ranges(0, work_.size(), 1, body);
    } else {
      body(0, work_.size());
    }
  }

  std::vector<std::uint32_t> take_refined() { return std::move(refined_); }

 private:
  void refine_community(std::uint32_t community, Scratch& scratch) {
    const std::uint64_t first = member_start_[community], last = member_start_[community + 1];
    auto& order = scratch.order;
    order.clear();
    for (std::uint64_t i = first; i < last; ++i) {
      const std::uint32_t v = members_[i];
      const std::uint64_t key = graph_.key[v];
      order.push_back({mix64(base_ ^ (key * kPhi)), graph_.key[v], v});
    }
    small_sort(order.begin(), order.end(), std::less<Visit>{});
    const double total = static_cast<double>(community_strength_[community]);
    for (std::size_t j = 0; j < order.size(); ++j) {
      // Members are visited in random order, so every row is a fresh miss: a pipeline of
      // requests, the row offsets three visits ahead, the row two ahead, the labels and refined
      // communities of the next one's neighbours. (Inline on purpose: a helper holding only
      // prefetches counts as pure and is dropped.)
      if (j + 3 < order.size()) __builtin_prefetch(&graph_.indptr[order[j + 3].node]);
      if (j + 2 < order.size()) {
        const std::uint64_t row = graph_.indptr[order[j + 2].node];
        __builtin_prefetch(&graph_.indices[row]);
        __builtin_prefetch(&graph_.indices[row] + 16);
        __builtin_prefetch(&graph_.weights[row]);
      }
      if (j + 1 < order.size()) {
        const std::uint32_t next = order[j + 1].node;
        for (std::uint64_t e = graph_.indptr[next]; e < graph_.indptr[next + 1]; ++e) {
          __builtin_prefetch(&labels_[graph_.indices[e]]);
          __builtin_prefetch(&refined_[graph_.indices[e]]);
        }
      }
      visit_node(order[j].node, community, total, scratch);
    }
  }

  void visit_node(std::uint32_t v, std::uint32_t community, double total, Scratch& scratch) {
    if (refined_size_[refined_[v]] != 1) return;
    const double k_v = static_cast<double>(graph_.strength[v]);
    const double g = params_.g;
    if ((total - k_v) * (g * k_v) > static_cast<double>(to_own_[v])) return;

    // An entry to another community is summed into v's own group, which is no candidate: no
    // branch on where a neighbour lies (its refined id is only read when it lies inside).
    const std::uint32_t own = refined_[v];
    LabelSums& links = scratch.links;
    links.start(graph_.indptr[v + 1] - graph_.indptr[v]);
    for (std::uint64_t e = graph_.indptr[v]; e < graph_.indptr[v + 1]; ++e) {
      const std::uint32_t u = graph_.indices[e];
      const std::uint32_t r = labels_[u] == community ? refined_[u] : own;
      // The group's strength and outside weight are read below: ask for them now.
      __builtin_prefetch(&refined_strength_[r]);
      __builtin_prefetch(&ext_[r]);
      links.add(r, graph_.weights[e]);
    }

    // Each candidate is judged on its own; they are put in key order below.
    auto& candidates = scratch.candidates;
    candidates.clear();
    double best = 0.0;
    for (std::size_t i = 0; i < links.size(); ++i) {
      const std::uint32_t r = links[i].id;
      const std::uint64_t w = links[i].weight;
      if (r == own) continue;
      const double k_r = static_cast<double>(refined_strength_[r]);
      if ((total - k_r) * (g * k_r) > static_cast<double>(ext_[r])) continue;
      const double gain = (static_cast<double>(w) - (g * k_v) * k_r) * params_.inverse_weight_scale;
      if (gain < 0) continue;
      best = std::max(best, gain);
      candidates.push_back({r, graph_.key[r], w, gain, 0.0});
    }
    if (candidates.empty()) return;
    const double top = std::max(best, 0.0);
    if (params_.seed_given) {
      // A candidate whose chance is 0 adds exactly nothing to the draw's sum (every chance is
      // +0 or positive) and is passed over by its walk: only the others are kept and put in
      // key order, usually a few of many.
      std::size_t kept = 0;
      for (Candidate& c : candidates) {
        c.chance = chance(c.gain, top);
        if (c.chance != 0.0) candidates[kept++] = c;
      }
      candidates.resize(kept);
    }
    small_sort(candidates.begin(), candidates.end(),
               [](const Candidate& x, const Candidate& y) { return x.key < y.key; });

    const Candidate* chosen = params_.seed_given ? draw(v, top, candidates) : greedy(candidates);
    if (chosen == nullptr) return;
    join(v, *chosen);
  }

  double chance(double gain, double top) const {
    const double exponent = (gain - top) / params_.theta;
    return exponent < kLowestExponent ? 0.0 : std::exp(exponent);
  }

  // `candidates` holds the ones of positive chance (already computed), in key order.
  const Candidate* draw(std::uint32_t v, double top,
                        const std::vector<Candidate>& candidates) const {
    const double stay = chance(0.0, top);
    double sum = stay;
    for (const Candidate& c : candidates) sum += c.chance;
    const std::uint64_t key = graph_.key[v];
    const std::uint64_t h = mix64((base_ + kDrawStep) ^ (key * kPhi));
    const double u = static_cast<double>(h >> 11) * kTwoToMinus53;
    double y = sum * u - stay;
    if (y < 0) return nullptr;
    const Candidate* last_positive = nullptr;
    for (const Candidate& c : candidates) {
      if (c.chance == 0.0) continue;
      last_positive = &c;
      y -= c.chance;
      if (y < 0) return &c;
    }
    return last_positive;
  }

  static const Candidate* greedy(const std::vector<Candidate>& candidates) {
    const Candidate* chosen = nullptr;
    for (const Candidate& c : candidates) {
      if (chosen == nullptr || c.gain > chosen->gain) chosen = &c;
    }
    return chosen != nullptr && chosen->gain > 0 ? chosen : nullptr;
  }

  void join(std::uint32_t v, const Candidate& to) {
    const std::uint32_t r = to.refined;
    ext_[r] += to_own_[v] - 2 * to.weight;
    refined_strength_[r] += graph_.strength[v];
    refined_size_[r] += 1;
    refined_size_[refined_[v]] = 0;
    refined_[v] = r;
  }

  const Graph& graph_;
  std::span<const std::uint32_t> labels_;
  const LevelParams& params_;
  const std::uint64_t base_;
  const std::size_t n_;
  std::vector<std::uint64_t> community_strength_;
  std::vector<std::uint64_t> member_start_;
  std::vector<std::uint32_t> members_;
  std::vector<std::uint32_t> work_;
  // Per refined community (named by a node id); a community's worker only touches the entries
  // of its own members, so no two workers share an entry.
  std::vector<std::uint32_t> refined_;
  std::vector<std::uint64_t> refined_strength_;
  std::vector<std::uint32_t> refined_size_;
  std::vector<std::uint64_t> to_own_;  // w(v, C - v), fixed
  std::vector<std::uint64_t> ext_;
};

}  // namespace

double refine_draw(std::uint64_t seed, std::uint64_t salt, std::uint32_t key) {
  const std::uint64_t h =
      mix64((refine_base(seed, salt) + kDrawStep) ^ (static_cast<std::uint64_t>(key) * kPhi));
  return static_cast<double>(h >> 11) * kTwoToMinus53;
}

template <class Graph>
std::vector<std::uint32_t> refine(const Graph& graph, std::span<const std::uint32_t> labels,
                                  std::uint32_t communities, const LevelParams& params,
                                  std::uint64_t salt, threads::Pool& pool) {
  const auto started = Clock::now();
  Refiner<Graph> refiner(graph, labels, communities, params, salt);
  refiner.set_up(pool);
  const double before_s = seconds_since(started);
  const auto loop_started = Clock::now();
  refiner.refine_all(pool);
  const double communities_s = seconds_since(loop_started);
  const auto after_started = Clock::now();
  std::vector<std::uint32_t> refined = refiner.take_refined();
  if (params.profiling && graph.nodes() > kTrimMinNodes) {
    const double gb = resident_gb();
    emit_profile_line(
        refine_line(graph.nodes(), gb, before_s, communities_s, seconds_since(after_started)));
  }
  return refined;
}

template std::vector<std::uint32_t> refine<Fine>(const Fine&, std::span<const std::uint32_t>,
                                                 std::uint32_t, const LevelParams&, std::uint64_t,
                                                 threads::Pool&);
template std::vector<std::uint32_t> refine<Coarse>(const Coarse&, std::span<const std::uint32_t>,
                                                   std::uint32_t, const LevelParams&, std::uint64_t,
                                                   threads::Pool&);

}  // namespace morva::leiden
