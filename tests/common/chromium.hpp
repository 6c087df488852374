#pragma once
// Browser tests: Debian's Chromium, headless, driven by a node script
// through playwright-core (scripts/setup installs all three). The script
// gets the playwright-core folder and a fresh profile folder first, prints
// words the test may act on as it goes, and one JSON line last.
// Needs TARNWICK_TEST_DATA (tests/data), which every test program has.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tarnwick::testing {

inline std::filesystem::path source_root() {
    return std::filesystem::path(TARNWICK_TEST_DATA).parent_path().parent_path();
}

inline std::filesystem::path playwright_dir() { return source_root() / "tools/node/node_modules/playwright-core"; }

// Why a browser test cannot run on this machine, or none.
inline std::optional<std::string> browser_missing() {
    if (!std::filesystem::exists("/usr/bin/chromium")) return "Chromium is not installed (scripts/setup installs it)";
    if (!std::filesystem::exists(playwright_dir())) return "playwright-core is not installed (scripts/setup installs it)";
    if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
    return std::nullopt;
}

struct BrowserRun {
    std::string output;          // everything the script printed
    json result;                 // its last line, parsed; discarded when it is no JSON object
    std::optional<std::string> skip;  // why Chromium could not start
};

// Runs `node <script> <playwright-core> <profile> <args...>` to its end,
// handing every printed line (without its newline) to `on_line` as it comes.
inline BrowserRun run_browser(const std::filesystem::path& script, const std::vector<std::string>& args,
                              const std::function<void(std::string_view)>& on_line = {}) {
    const std::filesystem::path profile =
        std::filesystem::path(::testing::TempDir()) /
        ("chromium-" + script.stem().string() + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(profile);
    std::filesystem::create_directories(profile);
    // Every word is ours (paths, ports, hex codes): quoting keeps a path
    // with a blank whole.
    const auto quoted = [](const std::string& word) { return "'" + word + "'"; };
    std::string command = "node " + quoted(script.string()) + " " + quoted(playwright_dir().string()) + " " +
                          quoted(profile.string());
    for (const auto& word : args) command += " " + quoted(word);
    command += " 2>&1";

    BrowserRun run;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[65536];
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            run.output += line;
            std::string_view said(line);
            if (said.ends_with('\n')) said.remove_suffix(1);
            if (on_line) on_line(said);
        }
        ::pclose(pipe);
    }
    std::filesystem::remove_all(profile);

    std::string_view rest(run.output);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    const auto newline = rest.rfind('\n');
    const auto last = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
    run.result = json::parse(last, nullptr, false);
    if (run.result.is_object() && !run.result.value("launched", true))
        run.skip = "Chromium could not start: " + run.result.value("why", std::string());
    return run;
}

}  // namespace tarnwick::testing
