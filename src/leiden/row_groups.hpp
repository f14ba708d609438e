// Sums of one row's entries grouped by id, in a table sized by the row rather than by the node
// count, so that a short row's lookups stay in the first-level cache however large the graph.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morva::leiden {

// Open addressing keyed by id; the groups come out in order of first appearance. Rows hold
// few ids many times over or many ids once each in no predictable pattern: an entry is added
// without a branch on whether its id is new (the slot and the group are written either way),
// so the loop does not stall on mispredictions. The table is four times the row, which keeps
// probes short.
class LabelSums {
 public:
  struct Group {
    std::uint32_t id;
    std::uint64_t weight;
  };

  // Prepares for a row of at most `length` entries. Only the slots of the previous row's
  // groups are freed (every other slot is free already), so a row costs its groups, not its
  // table.
  void start(std::size_t length) {
    for (std::uint32_t i = 0; i < count_; ++i) slots_[slot_of_[i]].group = kEmpty;
    count_ = 0;
    const std::size_t capacity = std::max<std::size_t>(16, std::bit_ceil(length * 4));
    shift_ = 64 - std::countr_zero(capacity);
    mask_ = capacity - 1;
    if (slots_.size() < capacity) slots_.resize(capacity, Slot{0, kEmpty});
    if (groups_.size() < length) {
      groups_.resize(length);
      slot_of_.resize(length);
    }
  }

  // Adds `weight` to group `id`.
  void add(std::uint32_t id, std::uint64_t weight) {
    std::size_t at = static_cast<std::size_t>((id * 0x9e3779b97f4a7c15ULL) >> shift_);
    while (slots_[at].group != kEmpty && slots_[at].id != id) at = (at + 1) & mask_;
    const bool fresh = slots_[at].group == kEmpty;
    const std::uint32_t group = fresh ? count_ : slots_[at].group;
    slots_[at] = Slot{id, group};
    slot_of_[group] = at;
    Group& sum = groups_[group];
    sum.weight = (fresh ? 0 : sum.weight) + weight;
    sum.id = id;
    count_ += fresh ? 1 : 0;
  }

  // The groups in order of first appearance.
  std::size_t size() const { return count_; }
  const Group& operator[](std::size_t i) const { return groups_[i]; }

  // The position of group `id`, or size() when the row has none.
  std::size_t find(std::uint32_t id) const {
    std::size_t at = static_cast<std::size_t>((id * 0x9e3779b97f4a7c15ULL) >> shift_);
    for (;;) {
      const Slot slot = slots_[at];
      if (slot.group == kEmpty) return count_;
      if (slot.id == id) return slot.group;
      at = (at + 1) & mask_;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  // A slot holds its id beside the group's position, so that a probe compares ids without a
  // second, dependent load from the groups (the probe is the inner loop of every phase).
  struct Slot {
    std::uint32_t id;
    std::uint32_t group;  // kEmpty: a free slot
  };
  std::vector<Slot> slots_;
  std::vector<Group> groups_;
  std::vector<std::size_t> slot_of_;  // the slot of each group of the current row
  std::uint32_t count_ = 0;
  int shift_ = 60;
  std::size_t mask_ = 15;
};

}  // namespace morva::leiden
