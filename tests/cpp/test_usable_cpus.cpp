/*
 * Checks how cgroup text becomes a number of CPUs and how a controller's path is found in a cgroup
 * listing. All input is given as strings: a v2 text alone or a v1 pair of quota and period for the
 * count, and whole listings for the path.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/usable_cpus.hpp"
#include "tests/cpp/case_names.hpp"

namespace {

struct Quota {
    const char *quota, *period; // period null: a cgroup v2 cpu.max text in quota
    // 0 stands for no limit: none is set, the text cannot be parsed, or the period is zero.
    size_t cpus;
};

class CpuQuota : public ::testing::TestWithParam<Quota> {};

TEST_P(CpuQuota, IsRoundedUpToWholeCpus) {
    const Quota &q = GetParam();
    EXPECT_EQ(q.period ? HVX::cpus_of_quota(q.quota, q.period) : HVX::cpus_of_quota(q.quota), q.cpus)
        << q.quota << " / " << (q.period ? q.period : "");
}

// A fraction counts as a whole CPU: 250000 / 100000 = 2.5 gives 3, and 1000 / 100000 = 0.01 gives
// 1.
INSTANTIATE_TEST_SUITE_P(
    CgroupFiles, CpuQuota,
    ::testing::Values(
        // v2 cpu.max
        Quota{"max 100000\n", nullptr, 0}, Quota{"200000 100000\n", nullptr, 2}, Quota{"150000 100000\n", nullptr, 2},
        Quota{"50000 100000\n", nullptr, 1}, Quota{"1000 100000\n", nullptr, 1}, Quota{"400000 50000", nullptr, 8},
        Quota{"", nullptr, 0}, Quota{"200000\n", nullptr, 0}, Quota{"2x 100000\n", nullptr, 0},
        Quota{"200000 0\n", nullptr, 0},
        // v1 cpu.cfs_quota_us and cpu.cfs_period_us
        Quota{"-1\n", "100000\n", 0}, Quota{"300000\n", "100000\n", 3}, Quota{"250000\n", "100000\n", 3},
        Quota{"20000\n", "100000\n", 1}, Quota{"", "100000\n", 0}, Quota{"300000\n", "", 0},
        Quota{"300000\n", "0\n", 0}),
                         CASE_NAMES(Quota, c.period ? "v1" : "v2", c.quota, c.period));

TEST(CgroupPath, FindsTheV2EntryAndTheV1LineOfAController) {
    const std::string hybrid = "12:pids:/user.slice\n"
                               "4:cpu,cpuacct:/docker/abc\n"
                               "3:cpuset:/\n"
                               "1:name=systemd:/user.slice/x.scope\n"
                               "0::/user.slice/x.scope\n";
    EXPECT_EQ(HVX::cgroup_path(hybrid, ""), "/user.slice/x.scope");
    // The name must match one whole entry of the comma-separated list; cpuset only begins with
    // cpu.
    EXPECT_EQ(HVX::cgroup_path(hybrid, "cpu"), "/docker/abc");
    EXPECT_EQ(HVX::cgroup_path(hybrid, "cpuacct"), "/docker/abc");
    EXPECT_EQ(HVX::cgroup_path(hybrid, "memory"), std::nullopt);
    // a path may hold the separator; v1 alone has no v2 entry
    EXPECT_EQ(HVX::cgroup_path("0::/a:b\n", ""), "/a:b");
    EXPECT_EQ(HVX::cgroup_path("2:cpuacct:/\n1:cpu:/batch/job7", ""), std::nullopt);
    // The cpuacct line comes first and must not be taken for cpu. The last line counts although it
    // has no newline.
    EXPECT_EQ(HVX::cgroup_path("2:cpuacct:/\n1:cpu:/batch/job7", "cpu"), "/batch/job7");
    EXPECT_EQ(HVX::cgroup_path("", ""), std::nullopt);
    EXPECT_EQ(HVX::cgroup_path("garbage\n", "cpu"), std::nullopt);
}

} // namespace
