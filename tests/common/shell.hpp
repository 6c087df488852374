#pragma once
// Commands run through the shell by tests that read a tool's answer (curl,
// a script of their own). Every call blocks until the command ends.

#include <cstdio>
#include <string>

namespace tarnwick::testing {

// What the command printed on its standard output; empty where it could
// not be started.
inline std::string shell_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// "<body> <status>" of one request made by curl with these arguments; what
// curl says of an error stands beside the body.
inline std::string curl(const std::string& args) {
    return shell_output("curl -s -o - -w ' %{http_code}' " + args + " 2>&1");
}

}  // namespace tarnwick::testing
