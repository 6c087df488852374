#pragma once
// Browser tests: Debian's Chromium, headless, driven by a node script
// through playwright-core (scripts/setup installs all three). The script
// gets the playwright-core folder and a fresh profile folder first, prints
// words the test may act on as it goes, and one JSON line last.
// Needs TARNWICK_TEST_DATA (tests/data), which every test program has.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
// `tag` tells apart the profiles of scripts that run at the same time.
// `kept`, when given, is the profile folder instead of a fresh one, left
// for the next run: one person's browser across several runs.
inline BrowserRun run_browser(const std::filesystem::path& script, const std::vector<std::string>& args,
                              const std::function<void(std::string_view)>& on_line = {},
                              std::string_view tag = {}, const std::filesystem::path& kept = {}) {
    const std::filesystem::path profile =
        !kept.empty() ? kept
                      : std::filesystem::path(::testing::TempDir()) /
                            ("chromium-" + script.stem().string() + "-" + std::to_string(::getpid()) + std::string(tag));
    if (kept.empty()) std::filesystem::remove_all(profile);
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
    if (kept.empty()) std::filesystem::remove_all(profile);

    std::string_view rest(run.output);
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    const auto newline = rest.rfind('\n');
    const auto last = newline == std::string_view::npos ? rest : rest.substr(newline + 1);
    run.result = json::parse(last, nullptr, false);
    if (run.result.is_object() && !run.result.value("launched", true))
        run.skip = "Chromium could not start: " + run.result.value("why", std::string());
    return run;
}

// A browser script run on a thread of its own, its printed lines kept as
// they come, so that the test can act between them. The script must end by
// itself (a page whose stream closes when its daemon stops): the value
// joins it when it goes, so keep it where it outlives the daemons' stop.
class BrowserLines {
public:
    BrowserLines(std::filesystem::path script, std::vector<std::string> args, std::string tag)
        : thread_([this, script = std::move(script), args = std::move(args), tag = std::move(tag)] {
              BrowserRun run = run_browser(
                  script, args,
                  [this](std::string_view line) {
                      std::lock_guard lock(mutex_);
                      lines_.emplace_back(line);
                      cv_.notify_all();
                  },
                  tag);
              std::lock_guard lock(mutex_);
              run_ = std::move(run);
              ended_ = true;
              cv_.notify_all();
          }) {}
    BrowserLines(const BrowserLines&) = delete;
    BrowserLines& operator=(const BrowserLines&) = delete;
    ~BrowserLines() {
        if (thread_.joinable()) thread_.join();
    }

    // The next line past the ones already taken for which `match` holds,
    // the lines before it passed over; none when the script ended first or
    // nothing came within the patience that bounds any one event.
    std::optional<std::string> next(const std::function<bool(std::string_view)>& match) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        cv_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (; taken_ < lines_.size(); ++taken_)
                if (match(lines_[taken_])) {
                    found = lines_[taken_++];
                    return true;
                }
            return ended_;
        });
        return found;
    }
    // Waits for the script's end; its run.
    BrowserRun finish() {
        if (thread_.joinable()) thread_.join();
        return run_;
    }
    // Everything printed so far, for a failure's message.
    std::string said() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& line : lines_) out += line + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::size_t taken_ = 0;
    bool ended_ = false;
    BrowserRun run_;
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace tarnwick::testing
