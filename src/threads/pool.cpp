/*
 * Builds a pool sized by count(n), capped at kMaxWorkers, then starts its scheduler's workers,
 * returning a machinery failure instead of throwing when a thread cannot start.
 */
#include "threads/pool.hpp"

#include <algorithm>
#include <system_error>

#include "common/os_error.hpp"
#include "threads/count.hpp"

namespace morva::threads {

Result<std::unique_ptr<Pool>> Pool::create(std::uint64_t n) {
  // count(n) never returns 0, so a pool has at least one worker; the cap keeps the cast to size_t
  // lossless.
  const auto workers = static_cast<std::size_t>(std::min(count(n), kMaxWorkers));
  std::unique_ptr<Pool> pool(new Pool(workers));
  try {
    pool->scheduler_.start();
  } catch (const std::system_error& error) {
    // Destroying the pool joins the workers that did start.
    return Failure::machinery("thread pool: " + system_error_text(error));
  }
  return pool;
}

}  // namespace morva::threads
