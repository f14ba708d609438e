// A piece of work run on a thread of its own while the thread that started it stays free to
// watch for something else (signals, in module/released.hpp), with a stop flag the work reads.
// Unlike JobThread it builds no pool and keeps whatever the work throws, to be rethrown as it is
// by the thread that waits. Pure C++, no Python.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace morva::threads {

// Work of a watched thread: reads `stop` at regular points and returns early once it is set.
using WatchedWork = std::function<void(const std::atomic<bool>& stop)>;

class WatchedThread {
 public:
  // Starts work(stop) on a new thread. Throws InternalFailure("failed to spawn thread: ...")
  // when the system refuses the thread. `work` must outlive this object.
  explicit WatchedThread(const WatchedWork& work);
  // Asks the work to stop and joins the thread if it is still running.
  ~WatchedThread();
  WatchedThread(const WatchedThread&) = delete;
  WatchedThread& operator=(const WatchedThread&) = delete;

  // Waits up to `timeout` for the work to end; true once it has (the thread is then joined).
  bool wait_for(std::chrono::milliseconds timeout);

  // Sets the stop flag that the work reads.
  void request_stop() { stop_.store(true, std::memory_order_release); }

  // What escaped the work (null when it returned); read after wait_for returned true.
  std::exception_ptr error() const { return error_; }

 private:
  void run(const WatchedWork& work) noexcept;

  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::exception_ptr error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: started once everything it uses exists
};

}  // namespace morva::threads
