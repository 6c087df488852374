#pragma once
// Real programs played as people play them, for the end-to-end tests: each
// computer a `Side` on a fresh data root, started as a person starts it,
// its room opened by the link `tarnwick code --url` prints, and stages of
// a browser script run in a person's own Chromium profile. Every answer a
// page was given, each page's text at its screenshots and each program's
// standard error across its runs are kept for `answers_are_calm`,
// `texts_are_calm` and `error_lines`.
//
// Test thread only, as `TwoDaemons`.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "chromium.hpp"
#include "folder_snapshot.hpp"
#include "model/space_folders.hpp"
#include "running.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing {

class PersonRooms : public TwoDaemons {
protected:
    // A computer that starts, pairs or syncs 50 MiB takes a while on a busy
    // machine: the bound on one such event, as the browser scripts' waits.
    static constexpr auto k_long = std::chrono::seconds(180);

    // `script`: the stages' browser script under tests/program/browser;
    // `prefix`: what the screenshots' names begin with, and the figures' tag.
    PersonRooms(std::string script, std::string prefix) : script_(std::move(script)), prefix_(std::move(prefix)) {}

    void SetUp() override {
        TwoDaemons::SetUp();
        shots = std::filesystem::path(TARNWICK_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(shots);
        uploads = temp() / "to upload";
        std::filesystem::create_directories(uploads);
        // (The test's body is not run then; a subclass's SetUp still is.)
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    }

    // As a person's own computers run: test mode stands in for the
    // desktop's keyring; no pairing reflector off this machine.
    Environment env_of(const Side& side) const {
        Environment e = env(side);
        e["TARNWICK1_TEST_MODE"] = "1";
        e["TARNWICK1_PAIR_REFLECTOR"] = "";
        return e;
    }
    void start_side(Side& side) {
        side.running = std::make_unique<Running>(side.words, env_of(side));
        ASSERT_TRUE(side.running->wait_out("\n  lookups  : ", k_long)) << side.name << ": " << side.running->out()
                                                                       << side.running->err();
    }
    void stop_side(Side& side) {
        if (!side.running) return;
        logs[side.name] += side.running->err();
        stop(side);
    }
    // What `tarnwick code --url` prints for the side, as a person runs it.
    std::string room_link(const Side& side) const { return room_link_with(env_of(side), side.name); }
    std::string room_link_with(const Environment& e, const std::string& name) const {
        const Ran ran = run({"code", "--url"}, e);
        EXPECT_EQ(ran.status, 0) << name << ": " << ran.out << ran.err;
        return ran.out.substr(0, ran.out.find('\n'));
    }
    // Starts `side` on its fresh root with the pairing link; the mark it
    // shows before it claims, or empty.
    std::string start_pairing(Side& side, std::string_view link) {
        return TwoDaemons::start_pairing(side, link, env_of(side));
    }

    // Runs one stage of `script` (or of the script named) in the browser
    // profile `profile` (the person's own; P's unless named); its result,
    // with every answer a page was given kept for the end.
    json stage(const std::string& name, json words, const std::function<void(std::string_view)>& on_line = {},
               const std::string& profile = "browser", const std::string& script = {}) {
        words["prefix"] = prefix_;
        const auto ran = run_browser(source_root() / "tests/program/browser" / (script.empty() ? script_ : script),
                                     {name, shots.string(), words.dump()}, on_line, name, temp() / profile);
        if (ran.skip) {
            skipped = *ran.skip;
            return nullptr;
        }
        EXPECT_TRUE(ran.result.is_object()) << name << ": " << ran.output << programs_said();
        if (!ran.result.is_object()) return nullptr;
        for (const auto& answer : ran.result["answers"]) answers.push_back(answer);
        // A stage that stopped short has no words for the checks after it.
        if (ran.result.contains("error")) {
            ADD_FAILURE() << name << ": " << ran.output << programs_said();
            return nullptr;
        }
        for (const auto& [shot, text] : ran.result["texts"].items()) texts[shot] = text.get<std::string>();
        EXPECT_EQ(ran.result["page_errors"], json::array()) << name;
        EXPECT_EQ(ran.result["csp"], json::array()) << name;
        return ran.result;
    }
    // What the running programs said on standard error, for a failure.
    virtual std::string programs_said() {
        std::string out;
        for (Side* side : sides())
            if (side->running) out += "\n--- " + side->name + ":\n" + side->running->err();
        return out;
    }
    virtual std::vector<Side*> sides() { return {&a, &b}; }

    // The side's folder of the space named `name`, own or kept.
    static std::filesystem::path space_folder(const Side& side, const std::string& name) {
        for (const auto& [found, record] : space::every(side.folder(), Env::system()))
            if (record.name == name) return found;
        return {};
    }
    // A file of `bytes` random bytes (the same for the same size) to upload.
    std::filesystem::path make_upload(const std::string& name, std::size_t bytes) {
        std::mt19937_64 bits(bytes);
        std::string text(bytes, '\0');
        for (auto& byte : text) byte = static_cast<char>(bits());
        const std::filesystem::path file = uploads / name;
        write(file, text);
        return file;
    }

    // No 500 and no 501 on any request a page made; the count printed.
    void answers_are_calm() {
        std::set<std::string> seams;
        for (const auto& answer : answers) {
            const int status = answer["status"].get<int>();
            if (status == 501) seams.insert(answer["method"].get<std::string>() + " " + answer["path"].get<std::string>());
            EXPECT_LT(status, 500) << answer.dump();
        }
        std::cout << "[" << prefix_ << "] " << answers.size() << " answers to the pages; 501 (not in this version yet):";
        for (const auto& seam : seams) std::cout << " " << seam;
        std::cout << (seams.empty() ? " none\n" : "\n");
        EXPECT_TRUE(seams.empty());
    }
    // No raw JSON or stack trace on a page; its error layer down but at the
    // screenshots named in `refusals`. At those named in `reports` the page
    // shows a report as the JSON it sends, which is the point there.
    void texts_are_calm(const std::set<std::string>& refusals = {}, const std::set<std::string>& reports = {}) {
        for (const auto& [shot, text] : texts) {
            if (!reports.contains(shot)) {
                EXPECT_EQ(text.find("{\""), std::string::npos) << shot << ": " << text;
                EXPECT_EQ(text.find("\":"), std::string::npos) << shot << ": " << text;
            }
            EXPECT_FALSE(std::regex_search(text, std::regex("\\n\\s*at \\S+ \\(|Error: |TypeError"))) << shot << ": " << text;
            if (shot.ends_with(":error") && !refusals.contains(shot.substr(0, shot.size() - 6))) {
                EXPECT_EQ(text, "") << shot;
            }
        }
    }
    // Every line of a program's standard error that reads as an error, but
    // those `expected` says are the test's own doing or the point; each is
    // printed and fails the test. The count is printed per program.
    void error_lines(const std::string& name, const std::string& log,
                     const std::function<bool(const std::string& line, std::size_t at)>& expected) {
        static const std::regex error_line("(error|fail|panic|abort|refus)", std::regex::icase);
        // Tests point the built-in catalog at a closed loopback port, so that
        // none reaches the outside one: its failed read is the test's doing.
        const char* test_catalog = std::getenv("TARNWICK1_BUILTIN_CATALOG");
        const std::string unread_catalog = test_catalog ? "catalog " + std::string(test_catalog) + ": " : std::string();
        std::istringstream lines(log);
        std::size_t count = 0;
        std::size_t at = 0;
        for (std::string line; std::getline(lines, line); at += line.size() + 1) {
            if (!unread_catalog.empty() && line.starts_with(unread_catalog)) continue;
            if (expected && expected(line, at)) {
                std::cout << "[" << prefix_ << "] " << name << " said, as expected: " << line << "\n";
                continue;
            }
            if (std::regex_search(line, error_line)) {
                std::cout << "[" << prefix_ << "] " << name << " said: " << line << "\n";
                ADD_FAILURE() << name << ": " << line;
                ++count;
            }
        }
        std::cout << "[" << prefix_ << "] " << name << ": " << count << " error lines\n";
    }

    std::filesystem::path shots;
    std::filesystem::path uploads;
    std::vector<json> answers;
    std::map<std::string, std::string> texts;
    std::map<std::string, std::string> logs;  // each program's standard error, across its runs
    std::optional<std::string> skipped;

private:
    std::string script_;
    std::string prefix_;
};

}  // namespace tarnwick::testing
