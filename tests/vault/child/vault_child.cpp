// A second process for the vault's tests: opens a profile's vault with the
// key sources as the environment selects them, like the daemon's start.
//
//   vault_child <folder> put <name> <value>   write one row
//   vault_child <folder> get <name>           print one row
//   vault_child <folder> hold                 print "held", keep the vault
//                                             open until standard input ends
// The first line printed is the key source. Failures print their message
// on standard error and exit with 1.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "vault/vault.hpp"

int main(int argc, char** argv) {
    using namespace tarnwick;
    if (argc < 3) {
        std::cerr << "usage: vault_child <folder> put <name> <value> | get <name> | hold\n";
        return 2;
    }
    const std::string command = argv[2];
    auto opened = vault::Vault::open(argv[1]);
    if (!opened) {
        std::cerr << opened.error().message;
        return 1;
    }
    auto& [vault, source] = *opened;
    std::cout << "source=" << vault::name_of(source) << "\n" << std::flush;
    if (command == "put" && argc == 5) {
        if (auto put = vault->put(argv[3], as_bytes(argv[4])); !put) {
            std::cerr << put.error().message;
            return 1;
        }
        return 0;
    }
    if (command == "get" && argc == 4) {
        const auto value = vault->get_str(argv[3]);
        std::cout << value.value_or("<none>") << "\n";
        return 0;
    }
    if (command == "hold") {
        std::cout << "held\n" << std::flush;
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        return 0;
    }
    std::cerr << "unknown command\n";
    return 2;
}
