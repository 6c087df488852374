#pragma once
// What every fuzz target shares: its entry point, and a check that stops the
// run where a round trip or an invariant breaks, so that the fuzzer reports
// the input like a crash.
//
// Every target is compiled into one fuzz program (compiling and linking
// seventy programs took most of the fuzz build); each target's file wraps
// its code in a namespace of its own and opens its entry with
// TARNWICK_FUZZ_TARGET(name), which enlists it under that name. The program
// runs the target it is called as: build/fuzz/fuzz/fuzz_<name> is a link to
// it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "util/bytes.hpp"

namespace tarnwick::fuzz {

using Target = int (*)(const std::uint8_t* data, std::size_t size);
// Called before main, once per target; returns true.
bool enlist(const char* name, Target target);

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    __builtin_trap();
}

inline void require(bool holds, const char* what) {
    if (!holds) broken(what);
}

}  // namespace tarnwick::fuzz

#define TARNWICK_FUZZ_TARGET(name)                                                      \
    int test_one_input(const std::uint8_t* data, std::size_t size);                     \
    [[maybe_unused]] const bool enlisted = ::tarnwick::fuzz::enlist(#name, &test_one_input); \
    int test_one_input(const std::uint8_t* data, std::size_t size)
