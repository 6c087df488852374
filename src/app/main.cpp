// The tarnwick program's entry. For now it knows its version and the
// `signoff` child's command; serving and the other commands come with the
// program entry's own work.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "daemon/signoff.hpp"
#include "tarnwick/version.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0 ||
                      std::strcmp(argv[1], "version") == 0)) {
        std::printf("%s\n", tarnwick::k_version);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "signoff") == 0) {
        std::vector<std::string> relays;
        for (int i = 2; i + 1 < argc; ++i)
            if (std::strcmp(argv[i], "--relay") == 0) relays.emplace_back(argv[++i]);
        tarnwick::signoff::run(relays, std::cin, std::cout, tarnwick::signoff::k_give_up, [] { std::_Exit(0); });
        return 0;
    }
    std::fputs(
        "usage: tarnwick [serve <folder> [--hours TEXT] | code [--url] | version | usage [<since>] | update "
        "[--check] | lock] [--relay URL]... [--reflector HOST:PORT]... [--lan] [--qr] [--pair LINK] "
        "[--no-encrypt]\n",
        stderr);
    return 2;
}
