// The watched thread: work on a thread of its own, a stop flag the waiting thread sets, and what
// escapes the work kept to be rethrown as it is.
#include "threads/watched_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>

#include "common/errors.hpp"

namespace morva::threads {
namespace {

using std::chrono::milliseconds;

// The loop repeats wait_for in 100 ms slices until it returns true; only after that is `answer`
// read, so the write made on the worker thread is finished before the check, and error() must then
// be empty.
TEST(WatchedThread, WorkThatReturnsLeavesNoError) {
  int answer = 0;
  const WatchedWork work = [&](const std::atomic<bool>&) { answer = 42; };
  WatchedThread thread(work);
  while (!thread.wait_for(milliseconds(100))) {
  }
  EXPECT_EQ(answer, 42);
  EXPECT_FALSE(thread.error());
}

// `started` is set first so that the 20 ms wait is only tried once the work is running; that wait
// must time out because the loop ends only on the stop flag, and request_stop is what lets the
// later wait loop finish.
TEST(WatchedThread, StopEndsWorkThatWaitsForIt) {
  std::atomic<bool> started{false};
  const WatchedWork work = [&](const std::atomic<bool>& stop) {
    started = true;
    while (!stop.load()) std::this_thread::sleep_for(milliseconds(1));
  };
  WatchedThread thread(work);
  while (!started) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_FALSE(thread.wait_for(milliseconds(20)));  // it waits for the flag, nothing else
  thread.request_stop();
  while (!thread.wait_for(milliseconds(100))) {
  }
  EXPECT_FALSE(thread.error());
}

// Two escapes are checked in turn: the text of InternalFailure survives the rethrow, and
// std::bad_alloc comes back as bad_alloc.
TEST(WatchedThread, WhatEscapesTheWorkIsKeptAsItIs) {
  const WatchedWork failing = [](const std::atomic<bool>&) { throw InternalFailure("index 9"); };
  WatchedThread thread(failing);
  while (!thread.wait_for(milliseconds(100))) {
  }
  ASSERT_TRUE(thread.error());
  try {
    std::rethrow_exception(thread.error());
  } catch (const InternalFailure& failure) {
    EXPECT_EQ(failure.text(), "index 9");
  }

  const WatchedWork no_memory = [](const std::atomic<bool>&) { throw std::bad_alloc(); };
  WatchedThread second(no_memory);
  while (!second.wait_for(milliseconds(100))) {
  }
  EXPECT_THROW(std::rethrow_exception(second.error()), std::bad_alloc);
}

// The thread leaves scope without request_stop or wait_for, so `ended` can only be true if
// destruction set the stop flag and joined the worker before returning.
TEST(WatchedThread, DestroyedWhileRunningStopsAndJoins) {
  std::atomic<bool> ended{false};
  const WatchedWork work = [&](const std::atomic<bool>& stop) {
    while (!stop.load()) std::this_thread::sleep_for(milliseconds(1));
    ended = true;
  };
  {
    WatchedThread thread(work);
  }
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace morva::threads
