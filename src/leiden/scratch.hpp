// Per-worker scratch of the Leiden phases: a few reusable objects that the chunks of a parallel
// loop borrow in turn.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace morva::leiden {

// One scratch object per thread that can run a chunk at once (built lazily by the first chunk
// that needs it), so a large scratch is built once per phase, not once per chunk. A chunk that
// finds every slot busy (not expected) gets a fresh object of its own.
template <class T>
class ScratchSlots {
 public:
  template <class Make>
  ScratchSlots(std::size_t slots, Make make)
      : make_(std::move(make)),
        items_(slots),
        busy_(std::make_unique<std::atomic<bool>[]>(slots)) {}

  class Lease {
   public:
    Lease(T* item, std::atomic<bool>* busy, std::unique_ptr<T> own)
        : item_(item), busy_(busy), own_(std::move(own)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (busy_ != nullptr) busy_->store(false, std::memory_order_release);
    }
    T& operator*() const { return *item_; }
    T* operator->() const { return item_; }

   private:
    T* item_;
    std::atomic<bool>* busy_;
    std::unique_ptr<T> own_;
  };

  Lease acquire() {
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (!busy_[i].exchange(true, std::memory_order_acquire)) {
        if (!items_[i]) items_[i] = std::make_unique<T>(make_());
        return Lease(items_[i].get(), &busy_[i], nullptr);
      }
    }
    auto own = std::make_unique<T>(make_());
    T* item = own.get();
    return Lease(item, nullptr, std::move(own));
  }

 private:
  std::function<T()> make_;
  std::vector<std::unique_ptr<T>> items_;
  std::unique_ptr<std::atomic<bool>[]> busy_;
};

}  // namespace morva::leiden
