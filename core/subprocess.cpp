/*
 * Runs a shell command with its standard input and output on two pipes. The constructor either
 * sets pid and both parent ends or throws with its descriptors closed; the destructor closes the
 * pipes, then kills and reaps the shell.
 */
#include "core/subprocess.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

SubProcess::SubProcess(const char *command) {
    int to[2], from[2];
    if (pipe(to) != 0)
        throw std::runtime_error(std::string("can't create pipe: ") + std::strerror(errno));
    if (pipe(from) != 0) {
        // Saved because close may overwrite errno.
        int err = errno;
        close(to[0]);
        close(to[1]);
        throw std::runtime_error(std::string("can't create pipe: ") + std::strerror(err));
    }
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        for (int fd : {to[0], to[1], from[0], from[1]})
            close(fd);
        throw std::runtime_error(std::string("can't fork: ") + std::strerror(err));
    }
    if (child == 0) {
        dup2(to[0], STDIN_FILENO);
        dup2(from[1], STDOUT_FILENO);
        // A copy of to[1] left open here would keep the command's input from ever ending.
        for (int fd : {to[0], to[1], from[0], from[1]})
            close(fd);
        execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
        // Reached only when execl fails; _exit skips the exit handlers and stdio buffers inherited
        // from the parent.
        _exit(0);
    }
    pid = child;
    to_child = to[1];
    from_child = from[0];
    close(to[0]);
    close(from[1]);
}

SubProcess::~SubProcess() {
    if (pid == 0)
        return;
    close(to_child);
    close(from_child);
    kill(pid, SIGKILL);
    // Reap the child so that it does not linger as a zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}
