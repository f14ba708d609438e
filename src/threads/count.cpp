/*
 * Decides how many threads to use. count returns an explicit nonzero request first, then a
 * positive value parsed from the environment variable kThreadCountVariable, then available_cpus,
 * and 1 as the last resort. available_cpus starts from the CPUs in the affinity mask, or the
 * online CPUs, and lowers that to the tightest cgroup CPU quota. cgroup_cpu_limit matches the
 * process's entries in proc/self/cgroup against the cgroup mounts in proc/self/mountinfo. For each
 * match it reads the quota at every directory from the process's cgroup up to the mount point,
 * with all paths taken under a given root.
 */
#include "threads/count.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/decimal.hpp"
#include "common/read_file.hpp"

namespace morva::threads {
namespace {

// The file's content, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  Result<std::string> content = read_whole_file(path.native());
  if (!content) return std::nullopt;
  return std::move(content).value();
}

// Empty fields are kept: "a,,b" gives three parts, and an empty text gives one empty part. When no
// separator is left, the last part runs to the end of the text.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Strips only spaces, tabs and newlines; text that is all blank gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n");
  return text.substr(first, last - first + 1);
}

// Matches whole items only: "cpu,cpuacct" contains "cpu", but "cpuacct" on its own does not.
bool has_item(std::string_view comma_list, std::string_view item) {
  for (const auto& part : split(comma_list, ',')) {
    if (part == item) return true;
  }
  return false;
}

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Decodes only a backslash followed by three octal digits, so "a\040b" becomes "a b". Any
    // other backslash is copied unchanged.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view octal = field.substr(i + 1, 3);
      if (std::all_of(octal.begin(), octal.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// quota / period rounded down, at least 1.
std::uint64_t cpus_of_quota(std::uint64_t quota, std::uint64_t period) {
  // Quota 150000 with period 100000 gives 1, and 50000 with 100000 gives 0, which is raised to 1.
  // Callers reject a zero period before calling.
  return std::max<std::uint64_t>(1, quota / period);
}

// cgroup v2: "cpu.max" holds "max PERIOD" (no limit) or "QUOTA PERIOD".
std::optional<std::uint64_t> v2_limit(const std::filesystem::path& dir) {
  const auto text = read_file(dir / "cpu.max");
  if (!text) return std::nullopt;
  // "200000 100000" gives 2. A "max" quota, or any field that does not parse as digits, gives no
  // limit at this level.
  const auto fields = split(trim(*text), ' ');
  if (fields.size() != 2) return std::nullopt;
  const auto quota = parse_decimal_digits(fields[0]);
  const auto period = parse_decimal_digits(fields[1]);
  if (!quota || !period || *period == 0) return std::nullopt;
  return cpus_of_quota(*quota, *period);
}

// cgroup v1: cpu.cfs_quota_us is -1 when unlimited.
std::optional<std::uint64_t> v1_limit(const std::filesystem::path& dir) {
  const auto quota_text = read_file(dir / "cpu.cfs_quota_us");
  const auto period_text = read_file(dir / "cpu.cfs_period_us");
  if (!quota_text || !period_text) return std::nullopt;
  const auto quota = parse_decimal_digits(trim(*quota_text));
  const auto period = parse_decimal_digits(trim(*period_text));
  // A zero quota or period, or a value that does not parse, gives no limit at this level.
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return cpus_of_quota(*quota, *period);
}

// One cgroup hierarchy this process belongs to, as seen through one mount.
struct Hierarchy {
  bool v2 = false;
  std::string mount_root;   // the part of the hierarchy the mount shows
  std::string mount_point;  // where it is mounted
  std::string cgroup_path;  // the process's cgroup within the hierarchy
};

// The process's cgroup per hierarchy: "0::PATH" for v2, "ID:CONTROLLERS:PATH" for v1 with the
// "cpu" controller.
void read_process_cgroups(std::string_view text, std::optional<std::string>& v2_path,
                          std::optional<std::string>& v1_cpu_path) {
  // "0::/a" sets the v2 path to "/a", and "4:cpu,cpuacct:/a/b" sets the v1 path to "/a/b". The
  // path is everything after the second colon. Lines with fewer than two colons are skipped, such
  // as the empty line after a trailing newline.
  for (const auto& line : split(text, '\n')) {
    const auto first = line.find(':');
    if (first == std::string::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, first);
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      v2_path = std::move(path);
    } else if (has_item(controllers, "cpu")) {
      v1_cpu_path = std::move(path);
    }
  }
}

// The cgroup mounts that matter: cgroup2, and cgroup v1 carrying the "cpu" controller.
std::vector<Hierarchy> read_cgroup_mounts(std::string_view mountinfo) {
  std::vector<Hierarchy> mounts;
  for (const auto& line : split(mountinfo, '\n')) {
    const auto fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // In mountinfo, optional fields end at a lone "-". At least six fields must come before it,
    // mount root and mount point among them at indexes 3 and 4. At least three must come after it:
    // the filesystem type, the source and the super options.
    if (dash == fields.end() || fields.end() - dash < 4 || dash - fields.begin() < 6) continue;
    const std::string& fstype = *(dash + 1);
    const std::string& super_options = *(dash + 3);
    Hierarchy mount;
    if (fstype == "cgroup2") {
      mount.v2 = true;
    } else if (fstype != "cgroup" || !has_item(super_options, "cpu")) {
      continue;
    }
    mount.mount_root = unescape_mount_field(fields[3]);
    mount.mount_point = unescape_mount_field(fields[4]);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// The directories to inspect, from the process's cgroup up to the mount point. When the cgroup
// lies outside what the mount shows (another namespace's view), only the mount point is known.
std::vector<std::filesystem::path> cgroup_chain(const std::filesystem::path& root,
                                                const Hierarchy& h) {
  // The mount point is made relative and joined under root, so a root of "/" reads the live system
  // and any other root redirects every read.
  const std::filesystem::path top = root / std::filesystem::path(h.mount_point).relative_path();
  std::string inside;
  const std::string& base = h.mount_root;
  // A mount root of "/" shows the whole hierarchy. Otherwise the cgroup path must start with the
  // mount root at a component boundary: root "/a" with cgroup "/a/b" leaves "/b", while cgroup
  // "/ab" leaves nothing and only the mount point is checked.
  if (base == "/") {
    inside = h.cgroup_path;
  } else if (h.cgroup_path.compare(0, base.size(), base) == 0 &&
             (h.cgroup_path.size() == base.size() || h.cgroup_path[base.size()] == '/')) {
    inside = h.cgroup_path.substr(base.size());
  }
  std::vector<std::filesystem::path> chain;
  std::filesystem::path relative = std::filesystem::path(inside).relative_path();
  // Walks upward: an inside path of "/a/b" gives top/a/b, then top/a, and then top is added after
  // the loop.
  while (!relative.empty()) {
    chain.push_back(top / relative);
    relative = relative.parent_path();
  }
  chain.push_back(top);
  return chain;
}

}  // namespace

std::optional<std::uint64_t> parse_thread_count(std::string_view text) {
  // One leading "+" is accepted, so "+8" gives 8. Zero is rejected, so count falls through to CPU
  // detection.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto value = parse_decimal_digits(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> affinity_cpu_count() {
  // Grow the mask until it holds every CPU the kernel knows of (EINVAL means too small).
  for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int status = sched_getaffinity(0, bytes, set);
    const int count = status == 0 ? CPU_COUNT_S(bytes, set) : 0;
    // errno is saved before CPU_FREE, which could change it.
    const int error = errno;
    CPU_FREE(set);
    if (status == 0 && count > 0) return static_cast<std::uint64_t>(count);
    if (status != 0 && error == EINVAL) continue;
    // An allocation failure, any other error, or an empty mask falls back to the online CPU count.
    break;
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<std::uint64_t>(online);
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_cpu_limit(const std::filesystem::path& root) {
  const auto cgroups = read_file(root / "proc/self/cgroup");
  const auto mountinfo = read_file(root / "proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  std::optional<std::string> v2_path;
  std::optional<std::string> v1_cpu_path;
  read_process_cgroups(*cgroups, v2_path, v1_cpu_path);

  std::optional<std::uint64_t> limit;
  for (Hierarchy& mount : read_cgroup_mounts(*mountinfo)) {
    // A v2 mount uses the "0::" path and a v1 cpu mount uses the cpu controller's path; a mount
    // with no matching process entry is skipped.
    const auto& path = mount.v2 ? v2_path : v1_cpu_path;
    if (!path) continue;
    mount.cgroup_path = *path;
    for (const auto& dir : cgroup_chain(root, mount)) {
      const auto level = mount.v2 ? v2_limit(dir) : v1_limit(dir);
      // The smallest limit found at any level of any hierarchy wins, since a cgroup's quota also
      // caps its descendants.
      if (level && (!limit || *level < *limit)) limit = level;
    }
  }
  return limit;
}

std::optional<std::uint64_t> available_cpus() {
  auto cpus = affinity_cpu_count();
  if (!cpus) return std::nullopt;
  // Called with its default root. An affinity count of 16 and a cpu.max of "400000 100000" give 4.
  if (const auto quota = cgroup_cpu_limit()) cpus = std::min(*cpus, *quota);
  return cpus;
}

std::uint64_t count(std::uint64_t n) {
  // A nonzero request is used as given, ahead of the environment variable.
  if (n != 0) return n;
  if (const char* text = std::getenv(kThreadCountVariable)) {
    // A value that does not parse, or parses to zero, is ignored, and CPU detection decides
    // instead.
    if (const auto value = parse_thread_count(text)) return *value;
  }
  return available_cpus().value_or(1);
}

}  // namespace morva::threads
