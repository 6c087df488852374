// The one benchmark program's entry: runs the bench it is called as
// (bench_<name>), with the rest of its words.

#include <cstdio>
#include <map>
#include <string_view>

#include "bench_util.hpp"

namespace {

// The table is built on the first call, because benches enlist themselves during static
// initialisation, whose order across source files is not fixed; a plain global could be used
// before it exists.
std::map<std::string_view, tarnwick::bench::Main>& benches() {
    static std::map<std::string_view, tarnwick::bench::Main> enlisted;
    return enlisted;
}

}  // namespace

bool tarnwick::bench::enlist(const char* name, Main main) {
    // The key only views `name`, so that must outlive the table, as the macro's literal does; a
    // name already enlisted keeps its first entry.
    benches().emplace(name, main);
    return true;
}

int main(int argc, char** argv) {
    std::string_view called = argc > 0 ? argv[0] : "";
    // "build/release/bench/bench_chat" becomes "bench_chat" here, then "chat" below.
    if (const auto slash = called.rfind('/'); slash != std::string_view::npos) called.remove_prefix(slash + 1);
    constexpr std::string_view k_prefix = "bench_";
    if (called.starts_with(k_prefix)) called.remove_prefix(k_prefix.size());
    if (const auto found = benches().find(called); found != benches().end()) return found->second(argc, argv);
    std::fprintf(stderr, "bench: no bench \"%.*s\"; run the program as bench_<name>, one of:\n",
                 static_cast<int>(called.size()), called.data());
    for (const auto& [name, main] : benches()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(name.size()), name.data());
    return 2;
}
