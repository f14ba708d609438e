#include "threads/job_thread.hpp"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

#include "common/errors.hpp"
#include "common/os_error.hpp"
#include "threads/thread_name.hpp"

namespace morva::threads {

// Carries at most one JobOutcome from the job thread to the waiting thread; the receiver also
// learns when the sender has gone without sending.
class JobThread::Channel {
 public:
  enum class Received { kMessage, kClosed, kTimeout };

  void send(JobOutcome outcome) {
    std::lock_guard lock(mutex_);
    if (!message_) message_ = std::move(outcome);
    changed_.notify_one();
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_one();
  }

  Received receive_for(std::chrono::milliseconds timeout, JobOutcome& out) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return message_ || closed_; })) {
      return Received::kTimeout;
    }
    if (!message_) return Received::kClosed;
    out = std::move(*message_);
    return Received::kMessage;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<JobOutcome> message_;
  bool closed_ = false;
};

JobThread::JobThread(std::unique_ptr<Pool> pool, const ReleasedJob& job)
    : pool_(std::move(pool)), channel_(std::make_unique<Channel>()) {
  try {
    thread_ =
        std::thread(run, std::ref(pool_), std::ref(*channel_), std::cref(job), std::cref(stop_));
  } catch (const std::system_error& error) {
    // The members' destructors shut the pool down as this leaves.
    throw InternalFailure("failed to spawn thread: " + system_error_text(error));
  }
}

JobThread::~JobThread() {
  if (!thread_.joinable()) return;
  request_stop();
  thread_.join();
}

std::optional<JobOutcome> JobThread::wait_for(std::chrono::milliseconds timeout) {
  JobOutcome outcome;
  switch (channel_->receive_for(timeout, outcome)) {
    case Channel::Received::kTimeout:
      return std::nullopt;
    case Channel::Received::kClosed:
      outcome = {JobOutcome::Kind::kFailure, kNoResultText};
      break;
    case Channel::Received::kMessage:
      break;
  }
  thread_.join();
  return outcome;
}

void JobThread::run(std::unique_ptr<Pool>& pool, Channel& channel, const ReleasedJob& job,
                    const std::atomic<bool>& stop) noexcept {
  name_this_thread(kJobThreadName);
  // Closes the sending end when this function ends, however it ends.
  struct SenderEnd {
    Channel& channel;
    ~SenderEnd() { channel.close(); }
  } sender{channel};
  std::optional<JobOutcome> outcome;
  try {
    Pool& installed = *pool;
    installed.install([&] { job(installed, stop); });
    outcome.emplace();
  } catch (const InternalFailure& failure) {
    try {
      const std::string& text = failure.text();
      outcome = JobOutcome{JobOutcome::Kind::kFailure, !text.empty() ? text : kUntoldFailureText};
    } catch (const std::bad_alloc&) {
      outcome = JobOutcome{JobOutcome::Kind::kNoMemory, {}};
    }
  } catch (const std::bad_alloc&) {
    outcome = JobOutcome{JobOutcome::Kind::kNoMemory, {}};
  } catch (...) {
    // Nothing to report: the waiting thread learns that the worker ended without a result.
  }
  if (outcome) {
    try {
      channel.send(std::move(*outcome));
    } catch (...) {
      // The closed channel still tells the waiting thread that no result came.
    }
  }
  pool.reset();
}

}  // namespace morva::threads
