// The one fuzz program's entry: libFuzzer's two hooks, handing each input
// to the target the program was called as (fuzz_<name>).

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include "fuzz_util.hpp"

namespace {

// A local static, because enlist runs from other files' static initialisers in no fixed order; the
// map is built at the first call.
std::map<std::string_view, tarnwick::fuzz::Target>& targets() {
    static std::map<std::string_view, tarnwick::fuzz::Target> enlisted;
    return enlisted;
}

tarnwick::fuzz::Target g_chosen = nullptr;

}  // namespace

// The map's key views the name without copying it, so the name must last; the macro passes a
// literal. A name enlisted twice keeps its first target.
bool tarnwick::fuzz::enlist(const char* name, Target target) {
    targets().emplace(name, target);
    return true;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    std::string_view called = *argc > 0 ? (*argv)[0] : "";
    // Folder first, then prefix: build/fuzz/fuzz/fuzz_h3_frames becomes h3_frames.
    if (const auto slash = called.rfind('/'); slash != std::string_view::npos) called.remove_prefix(slash + 1);
    constexpr std::string_view k_prefix = "fuzz_";
    if (called.starts_with(k_prefix)) called.remove_prefix(k_prefix.size());
    if (const auto found = targets().find(called); found != targets().end()) {
        g_chosen = found->second;
        return 0;
    }
    std::fprintf(stderr, "fuzz: no target \"%.*s\"; run the program as fuzz_<target>, one of:\n",
                 static_cast<int>(called.size()), called.data());
    for (const auto& [name, target] : targets()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(name.size()), name.data());
    std::exit(2);
}

// No null check is needed: LLVMFuzzerInitialize runs first and exits if it finds no target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return g_chosen(data, size); }
