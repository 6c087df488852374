#pragma once
// What every fuzz target shares: the libFuzzer entry point and a check that
// stops the run where a round trip or an invariant breaks, so that the fuzzer
// reports the input like a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "util/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tarnwick::fuzz {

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
