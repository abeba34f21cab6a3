// Runs a shell command for tests that check our output against real tools.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

struct CommandResult {
    int status;  // exit status, or -1 when it did not exit normally
    std::string out;
};

inline CommandResult run_command(const std::string& cmd) {
    CommandResult r{-1, std::string()};
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.out.append(buf, n);
    }
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string shell_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}
