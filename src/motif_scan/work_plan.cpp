// The cut of a scan into items and cache blocks.
#include "motif_scan/work_plan.hpp"

#include <algorithm>
#include <numeric>

namespace morva::motif_scan {
namespace {

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

// Range starts cutting sequences [0, n_seq) into at most `wanted` ranges of about equal codes.
// Cuts fall on sequence starts; repeated cuts (a sequence longer than a share) are dropped.
std::vector<std::size_t> even_ranges(std::span<const std::uint64_t> offsets, std::size_t wanted) {
  const std::size_t n_seq = offsets.size() - 1;
  const std::uint64_t first = offsets.front();
  const std::uint64_t codes = offsets.back() - first;
  std::vector<std::size_t> starts{0};
  for (std::size_t r = 1; r < wanted; ++r) {
    // r / wanted of the codes, without overflow for any realistic count
    const std::uint64_t target = first + codes / wanted * r + codes % wanted * r / wanted;
    const auto at = std::lower_bound(offsets.begin(), offsets.end() - 1, target);
    const auto cut = static_cast<std::size_t>(at - offsets.begin());
    if (cut > starts.back() && cut < n_seq) starts.push_back(cut);
  }
  starts.push_back(n_seq);
  return starts;
}

}  // namespace

WorkPlan plan_work(std::size_t n_pssm, std::span<const std::uint64_t> offsets,
                   std::size_t participants) {
  const std::size_t n_seq = offsets.size() - 1;
  const std::size_t wanted = std::max<std::size_t>(participants, 1) * kItemsPerParticipant;
  WorkPlan plan;
  plan.group_size = std::clamp<std::size_t>(n_pssm / wanted, 1, kMostPssmsPerItem);
  plan.groups = ceil_div(n_pssm, plan.group_size);
  std::size_t ranges = 1;
  if (participants > 1 && plan.groups < wanted) {
    const std::uint64_t codes = offsets.back() - offsets.front();
    const std::size_t most = std::max<std::size_t>(1, codes / kLeastRangeCodes);
    ranges = std::min({ceil_div(wanted, plan.groups), most, n_seq});
  }
  plan.range_starts = even_ranges(offsets, ranges);
  return plan;
}

std::vector<std::size_t> widest_first(std::span<const std::uint64_t> widths) {
  std::vector<std::size_t> order(widths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return widths[a] > widths[b]; });
  return order;
}

std::size_t block_end(std::span<const std::uint64_t> offsets, std::size_t first, std::size_t last) {
  const std::size_t most = std::min(last, first + kMostBlockSequences);
  std::size_t end = first + 1;
  while (end < most && offsets[end] - offsets[first] < kBlockCodes) ++end;
  return end;
}

}  // namespace morva::motif_scan
