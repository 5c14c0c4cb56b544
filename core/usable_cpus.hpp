#ifndef HALVEX_CORE_USABLE_CPUS_HPP
#define HALVEX_CORE_USABLE_CPUS_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace HVX {

// The CPUs this process may run on: its affinity mask, lowered to its control
// group's CPU quota where one is set; 0 when the platform cannot tell. A batch
// system's CPU set or a container's quota narrows it, where the hardware
// count would start more threads than can run at once.
size_t usable_cpus();

// The CPUs a quota amounts to, ceil(quota / period) and at least 1; 0 when
// no quota is set or the text holds none. cgroup v2's cpu.max holds
// "<quota> <period>" or "max <period>"; v1's cpu.cfs_quota_us holds the quota
// (-1: none) and cpu.cfs_period_us the period, both in microseconds.
size_t cpus_of_quota(std::string_view cpu_max);
size_t cpus_of_quota(std::string_view quota_us, std::string_view period_us);

// This process's group in the text of /proc/self/cgroup: the cgroup v2 entry
// ("0::/path") when `controller` is empty, else the v1 line whose list of
// controllers holds `controller` ("4:cpu,cpuacct:/path").
std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup, std::string_view controller);

} // namespace HVX

#endif
