/*
 * Runs the work on a thread of its own, named as a job thread, and catches anything it throws.
 * Under mutex_ it stores that error, sets done_ and signals ended_. wait_for waits for that flag
 * and then joins; the destructor sets the stop flag and joins only if the thread is still
 * joinable.
 */
#include "threads/watched_thread.hpp"

#include <system_error>

#include "common/errors.hpp"
#include "common/os_error.hpp"
#include "threads/thread_name.hpp"

namespace morva::threads {

WatchedThread::WatchedThread(const WatchedWork& work) {
  try {
    thread_ = std::thread([this, &work] { run(work); });
  } catch (const std::system_error& error) {
    throw InternalFailure("failed to spawn thread: " + system_error_text(error));
  }
}

WatchedThread::~WatchedThread() {
  if (!thread_.joinable()) return;
  request_stop();
  thread_.join();
}

bool WatchedThread::wait_for(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    if (!ended_.wait_for(lock, timeout, [this] { return done_; })) return false;
  }
  // done_ is set before run returns, so this join waits at most for run's last steps; a second
  // call finds the thread no longer joinable.
  if (thread_.joinable()) thread_.join();
  return true;
}

void WatchedThread::run(const WatchedWork& work) noexcept {
  name_this_thread(kJobThreadName);
  std::exception_ptr error;
  try {
    work(stop_);
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(mutex_);
  // The error is stored under the lock before done_, so a caller that saw done_ in wait_for reads
  // error_ without locking.
  error_ = error;
  done_ = true;
  ended_.notify_one();
}

}  // namespace morva::threads
