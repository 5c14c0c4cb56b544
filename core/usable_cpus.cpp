/*
 * Works out how many CPUs the process can use on Linux from the scheduler's affinity mask and the
 * control group's CPU quota. usable_cpus takes the smaller of the two, with 0 standing for an
 * unknown mask or an absent quota. quota_cpus finds the group with cgroup_path, reads its files
 * with text_of and hands the text to cpus_of_quota, so the parsers work on plain strings and need
 * no system access. cgroup v2 is tried first, and v1 only when v2 yields no quota.
 */
#include "core/usable_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>

namespace HVX {

namespace {

// The whole number that `text` holds, blanks and a line end around it allowed.
std::optional<long long> number_in(std::string_view text) {
    constexpr std::string_view blanks = " \t\n";
    const size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos)
        return std::nullopt;
    text.remove_prefix(begin);
    long long value = 0;
    // from_chars skips no leading blanks, hence the trim above. On "max" it reports an error,
    // which is how an unlimited v2 quota becomes nullopt and then 0.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const std::string_view rest = text.substr(size_t(end - text.data()));
    if (error != std::errc() || rest.find_first_not_of(blanks) != std::string_view::npos)
        return std::nullopt;
    return value;
}

size_t cpus_of(std::optional<long long> quota, std::optional<long long> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0)
        return 0;
    // Rounds up by adding the remainder test, so no sum of quota and period can overflow: 150000 /
    // 100000 gives 1 + 1 = 2, and 50000 / 100000 gives 0 + 1 = 1.
    return size_t(std::max(1LL, *quota / *period + (*quota % *period != 0)));
}

// A file that cannot be opened reads as empty text, in which the parsers find no group and no
// quota.
std::string text_of(const std::string &path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The CPUs of the affinity mask, asked with a set large enough for the
// machine's CPU numbers (the fixed cpu_set_t stops at 1024).
size_t affinity_cpus() {
    // Doubles from 1024 up to 4194304. The kernel answers EINVAL while the set is smaller than its
    // own mask, so only that error is worth another round.
    for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t *set = CPU_ALLOC(cpus);
        if (!set)
            return 0;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        const bool read = sched_getaffinity(0, bytes, set) == 0;
        // Saved at once, since CPU_FREE may change errno before it is tested.
        const int error = errno;
        const size_t count = read ? size_t(CPU_COUNT_S(bytes, set)) : 0;
        CPU_FREE(set);
        if (read || error != EINVAL)
            return count;
    }
    return 0;
}

// The quota of the group `path` under the hierarchy mounted at `mount`, else
// of the mount's own root: a container's mount shows its own group there
// while /proc/self/cgroup names it as the host sees it.
template <class Read> size_t quota_under(const std::string &mount, const std::string &path, Read read) {
    if (const size_t cpus = read(mount + path))
        return cpus;
    // For "/" the first read was already of the mount's root.
    return path == "/" ? 0 : read(mount);
}

size_t quota_cpus() {
    const std::string groups = text_of("/proc/self/cgroup");
    if (const auto v2 = cgroup_path(groups, ""))
        if (const size_t cpus = quota_under("/sys/fs/cgroup", *v2, [](const std::string &dir) {
                return cpus_of_quota(text_of(dir + "/cpu.max"));
            }))
            return cpus;
    if (const auto v1 = cgroup_path(groups, "cpu"))
        return quota_under("/sys/fs/cgroup/cpu", *v1, [](const std::string &dir) {
            return cpus_of_quota(text_of(dir + "/cpu.cfs_quota_us"), text_of(dir + "/cpu.cfs_period_us"));
        });
    return 0;
}

} // namespace

size_t cpus_of_quota(std::string_view cpu_max) {
    const size_t blank = cpu_max.find(' ');
    if (blank == std::string_view::npos)
        return 0;
    return cpus_of(number_in(cpu_max.substr(0, blank)), number_in(cpu_max.substr(blank + 1)));
}

size_t cpus_of_quota(std::string_view quota_us, std::string_view period_us) {
    return cpus_of(number_in(quota_us), number_in(period_us));
}

std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup, std::string_view controller) {
    for (std::string_view rest = proc_self_cgroup; !rest.empty();) {
        // On a last line without a line end, find gives npos and min turns it into the length; the
        // min below likewise keeps remove_prefix within the view.
        const size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // hierarchy-ID:controller-list:path, where the path may hold ':'
        const size_t first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos)
            continue;
        const std::string_view id = line.substr(0, first), list = line.substr(first + 1, second - first - 1);
        bool found = controller.empty() && id == "0" && list.empty();
        // Whole names are compared, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
        for (std::string_view names = list; !found && !controller.empty() && !names.empty();) {
            const size_t comma = std::min(names.find(','), names.size());
            found = names.substr(0, comma) == controller;
            names.remove_prefix(std::min(comma + 1, names.size()));
        }
        if (found)
            return std::string(line.substr(second + 1));
    }
    return std::nullopt;
}

size_t usable_cpus() {
    const size_t cpus = affinity_cpus(), quota = quota_cpus();
    // A mask of 8 with a quota of 2 gives 2, an unknown mask (0) with a quota of 2 also gives 2,
    // and without a quota the mask's count stands.
    return quota && (quota < cpus || !cpus) ? quota : cpus;
}

} // namespace HVX
