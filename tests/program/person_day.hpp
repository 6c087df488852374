#pragma once
// A person's computers as a person runs them, for the tests that follow a
// person through days in the room: A (the first computer), A2 (`b`, paired
// as the person's own), a third of theirs (`c`) and B (`q`, the computer of
// another person, Q), each on a fresh data root, in test mode (which stands
// in for the desktop's keyring) and with no pairing reflector off this
// machine. Each browser stage runs one script's stage in a browser profile
// kept for the test; every answer a page was given, the page's text at each
// screenshot and each program's standard error across its runs are kept
// for the checks at the end: no 500 or 501, no raw JSON or stack trace on
// a page, no error line but the expected ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
#include "eventually.hpp"
#include "folder_snapshot.hpp"
#include "model/space_folders.hpp"
#include "running.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing {

class PersonDay : public TwoDaemons {
public:
    // One file to upload: its name, its size, and the size the room shows
    // (none where it is not the test's to know).
    struct Upload {
        const char* name;
        std::size_t bytes;
        const char* shown;
    };

protected:
    // The bound on one event that may carry 50 MiB or a start on a busy
    // machine, as the browser scripts' waits are bounded.
    static constexpr auto k_long = std::chrono::seconds(180);

    void SetUp() override {
        TwoDaemons::SetUp();
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
        a.name = "A";
        b.name = "A2";
        c.name = "A3";
        c.data = temp() / "c";
        q.name = "B";
        q.data = temp() / "q";
        shots = std::filesystem::path(TARNWICK_BINARY_DIR) / "screenshots";
        std::filesystem::create_directories(shots);
        uploads = temp() / "to upload";
        std::filesystem::create_directories(uploads);
    }
    void TearDown() override {
        if (c.running) stop(c);
        if (q.running) stop(q);
        TwoDaemons::TearDown();
    }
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
    // Stopped, what it said on standard error kept for the end.
    void stop_side(Side& side) {
        if (!side.running) return;
        logs[side.name] += side.running->err();
        stop(side);
    }
    // What `tarnwick code --url` prints for the side, as a person runs it.
    std::string room_link(const Side& side) {
        const Ran ran = run({"code", "--url"}, env_of(side));
        EXPECT_EQ(ran.status, 0) << side.name << ": " << ran.out << ran.err;
        return ran.out.substr(0, ran.out.find('\n'));
    }
    // Runs one stage of `script` in the browser profile `profile` (the
    // person's own; P's unless named); its result, with every answer a
    // page was given kept for the end.
    json stage_in(const std::filesystem::path& script, const std::string& name, const json& words,
                  const std::function<void(std::string_view)>& on_line = {}, const std::string& profile = "browser") {
        const auto ran = run_browser(script, {name, shots.string(), words.dump()}, on_line, name, temp() / profile);
        if (ran.skip) {
            skipped = *ran.skip;
            return nullptr;
        }
        EXPECT_TRUE(ran.result.is_object()) << name << ": " << ran.output << programs_said();
        if (!ran.result.is_object()) return nullptr;
        for (const auto& answer : ran.result["answers"]) answers.push_back(answer);
        // A stage that stopped short has no words for the checks after it.
        // Its error first: a report cut to its first lines still says which
        // step stopped and why.
        if (ran.result.contains("error")) {
            ADD_FAILURE() << name << ": " << ran.result["error"].dump() << "\n" << ran.output << programs_said();
            return nullptr;
        }
        for (const auto& [shot, text] : ran.result["texts"].items()) texts[shot] = text.get<std::string>();
        EXPECT_EQ(ran.result["page_errors"], json::array()) << name;
        EXPECT_EQ(ran.result["csp"], json::array()) << name;
        return ran.result;
    }
    static std::filesystem::path first_day_script() { return source_root() / "tests/program/browser/first_day.cjs"; }
    // What the running programs said on standard error, for a failure.
    virtual std::string programs_said() {
        std::string out;
        for (Side* side : {&a, &b, &c, &q})
            if (side->running) out += "\n--- " + side->name + ":\n" + side->running->err();
        return out;
    }
    // Starts `side` on its fresh root with the pairing link; the mark it
    // shows before it claims, or empty.
    std::string start_pairing(Side& side, std::string_view link) {
        return TwoDaemons::start_pairing(side, link, env_of(side));
    }
    // The side's folder of the space named `name`, own or kept.
    static std::filesystem::path space_folder(const Side& side, const std::string& name) {
        for (const auto& [found, record] : space::every(side.folder(), Env::system()))
            if (record.name == name) return found;
        return {};
    }
    std::filesystem::path make_upload(const Upload& one) {
        std::mt19937_64 bits(one.bytes);
        std::string bytes(one.bytes, '\0');
        for (auto& byte : bytes) byte = static_cast<char>(bits());
        const std::filesystem::path file = uploads / one.name;
        write(file, bytes);
        return file;
    }
    std::vector<std::string> names_in_space() const {
        std::vector<std::string> out;
        for (const auto& one : in_space) out.emplace_back(one.name);
        return out;
    }
    void expect_rows(const json& rows, const std::vector<Upload>& expected, const std::string& where) {
        ASSERT_EQ(rows.size(), expected.size()) << where << ": " << rows.dump();
        for (const auto& one : expected) {
            const auto row = std::find_if(rows.begin(), rows.end(), [&](const json& r) { return r["name"] == one.name; });
            ASSERT_NE(row, rows.end()) << where << ": " << one.name << " in " << rows.dump();
            if (one.shown) {
                EXPECT_EQ((*row)["size"], one.shown) << where << ": " << one.name;
            }
        }
    }

    // A line of a program's standard error that the test expects there,
    // printed when it is passed over: (the program's name, the line, where
    // it begins in that program's log) to its name in the list, or none.
    using Expected = std::function<std::optional<std::string>(const std::string&, const std::string&, std::size_t)>;

    // No 500 and no 501 on a request a page made, no raw JSON or stack
    // trace on a page (the error layer down but on the screenshots named
    // in `refusals`), and every error line of the programs printed: each
    // one not expected fails. `tag` begins the lines printed. At the
    // screenshots named in `reports` the page shows a report as the JSON
    // it sends, which is the point there.
    void nothing_a_person_calls_an_error(const std::string& tag, const std::set<std::string>& refusals,
                                         const Expected& expected, const std::set<std::string>& reports = {}) {
        std::set<std::string> seams;
        for (const auto& answer : answers) {
            const int status = answer["status"].get<int>();
            EXPECT_LT(status, 500) << answer.dump();
            if (status == 501) seams.insert(answer["method"].get<std::string>() + " " + answer["path"].get<std::string>());
        }
        std::cout << "[" << tag << "] " << answers.size() << " answers to the pages; 501 (not in this version yet):";
        for (const auto& seam : seams) std::cout << " " << seam;
        std::cout << (seams.empty() ? " none\n" : "\n");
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
        const std::regex error_line("(error|fail|panic|abort|refus)", std::regex::icase);
        // Tests point the built-in catalog at a closed loopback port, so
        // that none reaches the outside one: its failed read is the test's.
        const char* test_catalog = std::getenv("TARNWICK1_BUILTIN_CATALOG");
        const std::string unread_catalog = test_catalog ? "catalog " + std::string(test_catalog) + ": " : std::string();
        for (const auto& [name, log] : logs) {
            std::istringstream lines(log);
            std::size_t count = 0;
            std::size_t at = 0;
            for (std::string line; std::getline(lines, line); at += line.size() + 1) {
                if (!unread_catalog.empty() && line.starts_with(unread_catalog)) continue;
                if (const auto why = expected ? expected(name, line, at) : std::nullopt) {
                    std::cout << "[" << tag << "] " << name << " said, " << *why << ": " << line << "\n";
                    continue;
                }
                if (std::regex_search(line, error_line)) {
                    std::cout << "[" << tag << "] " << name << " said: " << line << "\n";
                    ADD_FAILURE() << name << ": " << line;
                    ++count;
                }
            }
            std::cout << "[" << tag << "] " << name << ": " << count << " error lines\n";
        }
    }

    Side c;
    Side q;  // the other person's computer
    std::filesystem::path shots;
    std::filesystem::path uploads;
    std::vector<json> answers;
    std::map<std::string, std::string> texts;
    std::map<std::string, std::string> logs;  // each program's standard error, across its runs
    std::optional<std::string> skipped;
    std::vector<Upload> in_space;  // the space's files, as P's computers keep them
};

}  // namespace tarnwick::testing
