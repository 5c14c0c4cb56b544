"""The CPU time a process has run, which a loaded machine does not stretch
as it does the wall-clock time: the work done between two moments."""
import os


def cpu_seconds(pid="self"):
    """All threads of process `pid` together, user and system (the 14th and
    15th fields of /proc/<pid>/stat, after the command name)."""
    with open("/proc/%s/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
