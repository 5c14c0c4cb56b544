#ifndef HALVEX_CORE_SUBPROCESS_HPP
#define HALVEX_CORE_SUBPROCESS_HPP

// A shell command run as a child process: the library writes its standard
// input through to_child and reads its standard output from from_child.
class SubProcess {
public:
    explicit SubProcess(const char *command);
    ~SubProcess();
    SubProcess(const SubProcess &) = delete;
    SubProcess &operator=(const SubProcess &) = delete;

    int pid = 0;
    int to_child = -1;
    int from_child = -1;
};

#endif
