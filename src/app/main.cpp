// The tarnwick program's entry. For now it knows only its version; the
// daemon, its commands and its options come with their own areas.

#include <cstdio>
#include <cstring>

#include "tarnwick/version.hpp"

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0 ||
                      std::strcmp(argv[1], "version") == 0)) {
        std::printf("%s\n", tarnwick::k_version);
        return 0;
    }
    std::fputs(
        "usage: tarnwick [serve <folder> [--hours TEXT] | code [--url] | version | usage [<since>] | update "
        "[--check] | lock] [--relay URL]... [--reflector HOST:PORT]... [--lan] [--qr] [--pair LINK] "
        "[--no-encrypt]\n",
        stderr);
    return 2;
}
