/*
 * Tests how a thread count is chosen. parse_thread_count accepts only a plain positive decimal,
 * optionally signed with '+'. count(n) returns n when it is nonzero; for 0 it takes the
 * environment variable if that parses, and otherwise the CPUs in the caller's affinity mask,
 * lowered to the cgroup quota. cgroup_cpu_limit is driven against FakeRoot directories that hold
 * fake /proc/self/cgroup, /proc/self/mountinfo and quota files. Those cases cover cgroup v1 and
 * v2, nested cgroups, mounted subtrees and escaped mount points.
 */
#include "threads/count.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "scoped_variable.hpp"

namespace morva::threads {
namespace {

// The CPUs of this thread's affinity mask, read directly from the kernel.
std::uint64_t kernel_affinity_count() {
  // The set is zeroed first so that CPU_COUNT counts only what sched_getaffinity filled in; pid 0
  // asks for the calling thread's mask.
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  return static_cast<std::uint64_t>(CPU_COUNT(&set));
}

// The answer count(0) should give when the variable is unusable: the affinity CPUs, lowered to the
// cgroup quota when one is found on the real system.
std::uint64_t expected_cpus() {
  std::uint64_t cpus = kernel_affinity_count();
  if (const auto quota = cgroup_cpu_limit()) cpus = std::min(cpus, *quota);
  return cpus;
}

// A leading '+' and leading zeros are accepted, and UINT64_MAX is the largest value. Zero, one
// past UINT64_MAX, whitespace on either side, a minus sign, a doubled sign and trailing letters
// are all refused.
TEST(ParseThreadCount, AcceptsOnlyAPlainPositiveDecimal) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"3", 3},
      {"+3", 3},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"-3", std::nullopt},
      {"++3", std::nullopt},
      {"+", std::nullopt},
      {"three", std::nullopt},
      {"3x", std::nullopt},
      {"", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE: a digit, but not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_thread_count(c.text), c.expected) << "text '" << c.text << "'";
  }
}

// count(4) never consults the variable. With 0 the variable decides only when it parses, so every
// refused text falls back to expected_cpus().
TEST(Count, VariableDecidesOnlyWhenValidAndNEqualsZero) {
  const std::uint64_t cpus = expected_cpus();
  const struct {
    const char* value;  // nullptr: unset
    std::uint64_t expected;
  } cases[] = {
      {"3", 3},        {"+3", 3},    {"0", cpus},
      {" 3", cpus},    {"3 ", cpus}, {"-3", cpus},
      {"three", cpus}, {"", cpus},   {"18446744073709551616", cpus},
      {nullptr, cpus},
  };
  for (const auto& c : cases) {
    // Each case sets or unsets the variable for this iteration only, before count reads it.
    ScopedVariable variable(kThreadCountVariable, c.value);
    EXPECT_EQ(count(0), c.expected) << "MORVA_NUM_THREADS=" << (c.value ? c.value : "(unset)");
    EXPECT_EQ(count(4), 4u) << "MORVA_NUM_THREADS=" << (c.value ? c.value : "(unset)");
  }
}

TEST(Count, FollowsTheAffinityMaskOfTheCallingThread) {
  ScopedVariable variable(kThreadCountVariable, nullptr);
  // A thread of its own, so narrowing its mask leaves the rest of the process alone.
  std::uint64_t narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Pinning the thread to the CPU it is on now keeps the new mask non-empty, so
    // sched_setaffinity can succeed.
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // count reads the mask of the thread that calls it, so it sees one CPU here.
    narrowed = count(0);
  }).join();
  EXPECT_EQ(narrowed, 1u);
  // Back on the test thread the mask is untouched, so affinity_cpu_count still matches the
  // kernel's own count.
  EXPECT_EQ(affinity_cpu_count(), kernel_affinity_count());
}

// A fake file-system root holding /proc/self/{cgroup,mountinfo} and cgroup directories.
class FakeRoot {
 public:
  // The name joins the process id with a per-process counter, so concurrent test processes and
  // several roots in one test never share a directory; remove_all clears any leftover directory
  // with the same name.
  FakeRoot() {
    root_ = std::filesystem::temp_directory_path() /
            ("morva_cgroup_test_" + std::to_string(getpid()) + "_" + std::to_string(next_++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "proc/self");
  }
  ~FakeRoot() { std::filesystem::remove_all(root_); }

  // Creates missing parent directories and then replaces the file's contents; the tests rely on
  // this to rewrite cpu.max between calls.
  void write(const std::string& relative, const std::string& text) {
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  const std::filesystem::path& path() const { return root_; }

 private:
  // Counts the roots made in this process, keeping their directory names distinct.
  static inline int next_ = 0;
  std::filesystem::path root_;
};

// A mountinfo line for a cgroup2 mount at /sys/fs/cgroup; the field after " - " gives the
// filesystem type.
constexpr const char* kV2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
// A cgroup v1 mount at /sys/fs/cgroup/cpu,cpuacct whose super options list the cpu controller,
// with root "/".
constexpr const char* kV1CpuMount =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup "
    "rw,cpu,cpuacct\n";

// The quota is divided by the period and rounded down, but never below 1: 150000 / 100000 gives 1,
// and 50000 / 100000 also gives 1. "max", a missing file and text that does not parse all give no
// limit.
TEST(CgroupCpuLimit, ReadsVersion2Quotas) {
  const struct {
    const char* cpu_max;  // nullptr: no file
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"200000 100000\n", 2},         {"150000 100000\n", 1},  {"50000 100000\n", 1},
      {"max 100000\n", std::nullopt}, {nullptr, std::nullopt}, {"garbage\n", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeRoot root;
    // The v2 line "0::path" names the cgroup, and its cpu.max is looked up under the cgroup2 mount
    // point.
    root.write("proc/self/cgroup", "0::/job.slice/run\n");
    root.write("proc/self/mountinfo", kV2Mount);
    if (c.cpu_max != nullptr) root.write("sys/fs/cgroup/job.slice/run/cpu.max", c.cpu_max);
    EXPECT_EQ(cgroup_cpu_limit(root.path()), c.expected)
        << "cpu.max " << (c.cpu_max ? c.cpu_max : "(missing)");
  }
}

TEST(CgroupCpuLimit, TakesTheSmallestQuotaOnThePathToTheRoot) {
  FakeRoot root;
  root.write("proc/self/cgroup", "0::/outer/inner\n");
  root.write("proc/self/mountinfo", kV2Mount);
  root.write("sys/fs/cgroup/cpu.max", "max 100000\n");
  root.write("sys/fs/cgroup/outer/cpu.max", "300000 100000\n");
  root.write("sys/fs/cgroup/outer/inner/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path()), 3u);
  // Inner's quota of 250000 / 50000 = 5 is above outer's 3, so the answer stays 3.
  root.write("sys/fs/cgroup/outer/inner/cpu.max", "250000 50000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path()), 3u);
  // Now inner allows 100000 / 50000 = 2, which is below outer's 3 and becomes the answer.
  root.write("sys/fs/cgroup/outer/inner/cpu.max", "100000 50000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path()), 2u);
}

// v1 keeps the quota and period in two files. A quota of -1 means no limit, and either file
// missing gives no limit; 250000 / 100000 rounds down to 2, and 20000 / 100000 is raised to 1.
TEST(CgroupCpuLimit, ReadsVersion1Quotas) {
  const struct {
    const char* quota;   // nullptr: no file
    const char* period;  // nullptr: no file
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"250000\n", "100000\n", 2},         {"100000\n", "100000\n", 1},
      {"20000\n", "100000\n", 1},          {"-1\n", "100000\n", std::nullopt},
      {nullptr, "100000\n", std::nullopt}, {"200000\n", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeRoot root;
    // Only the line whose controller list includes cpu decides the directory; the memory line and
    // "0::/" lead to no quota here.
    root.write("proc/self/cgroup", "5:memory:/box\n4:cpu,cpuacct:/box\n0::/\n");
    root.write("proc/self/mountinfo", kV1CpuMount);
    const std::string dir = "sys/fs/cgroup/cpu,cpuacct/box/";
    if (c.quota != nullptr) root.write(dir + "cpu.cfs_quota_us", c.quota);
    if (c.period != nullptr) root.write(dir + "cpu.cfs_period_us", c.period);
    EXPECT_EQ(cgroup_cpu_limit(root.path()), c.expected)
        << "quota " << (c.quota ? c.quota : "(missing)") << " period "
        << (c.period ? c.period : "(missing)");
  }
}

TEST(CgroupCpuLimit, CombinesBothVersionsAndMountedSubtrees) {
  FakeRoot root;
  // Hybrid layout; the v1 mount shows only the subtree /docker/abc (a container's view).
  root.write("proc/self/cgroup", "3:cpu:/docker/abc\n0::/user\n");
  root.write("proc/self/mountinfo",
             std::string(kV2Mount) +
                 "40 32 0:40 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n");
  root.write("sys/fs/cgroup/user/cpu.max", "400000 100000\n");
  root.write("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "300000\n");
  root.write("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path()), 3u);

  // Mount points with spaces are escaped in mountinfo.
  FakeRoot spaced;
  spaced.write("proc/self/cgroup", "0::/\n");
  // \040 is the octal escape for a space, which must be decoded to find the directory "cg roups".
  spaced.write("proc/self/mountinfo", "30 23 0:26 / /cg\\040roups rw - cgroup2 cgroup2 rw\n");
  spaced.write("cg roups/cpu.max", "500000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(spaced.path()), 5u);
}

// With no proc files at all, or with a mountinfo that lists only an ext4 root and no cgroup mount,
// no limit is known.
TEST(CgroupCpuLimit, NothingKnownWithoutTheProcFiles) {
  FakeRoot root;
  EXPECT_EQ(cgroup_cpu_limit(root.path()), std::nullopt);
  root.write("proc/self/cgroup", "0::/\n");
  root.write("proc/self/mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  EXPECT_EQ(cgroup_cpu_limit(root.path()), std::nullopt);
}

}  // namespace
}  // namespace morva::threads
