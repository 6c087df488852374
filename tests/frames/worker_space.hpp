/*
 * Raising a space ties three things together: the live space is built with the daemon, the daemon
 * finds the space by its address, and the run sits in the space's list of runs. A request then
 * passes through line(), which stamps it with the frame and the code key, through instance_of(),
 * which turns it into an Acting, and on to the kv or file service. A test reads the outcome from
 * the returned json, from the daemon's records of its calls, or from the rows in(). The daemon
 * needs its env and folder before a store or file call, and raise() sets both.
 */
#pragma once
// A live space with a frame session running in it, for the worker
// services: its real row store and shelves, a frame store on disk, both
// clocks held still, and a daemon whose file operations write the space's
// folder and whose keeper of tables held away answers as a test scripts it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "../door/fake_daemon.hpp"
#include "door/access.hpp"
#include "door/worker_services.hpp"
#include "fault_env.hpp"
#include "frames/arbiter.hpp"
#include "frames/manifest.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::arbiter::testing {

inline constexpr std::string_view k_space = "spaceaddress";
inline constexpr std::string_view k_session = "s1";

struct WorkerDaemon : door::testing::FakeDaemon {
    std::map<std::filesystem::path, std::shared_ptr<door::RowStore>> frame_stores;
    // Borrowed from the fixture and null until raise() sets it; frame_store_at() dereferences it
    // to open a store.
    tarnwick::Env* env = nullptr;
    std::filesystem::path space_folder;
    std::vector<std::tuple<std::string, std::string, std::string>> kept;  // path, bytes, writer
    std::vector<std::pair<std::string, std::string>> dropped;              // path, writer
    std::vector<std::pair<std::string, std::string>> asked;                // line, body sent to the keeper
    // Left empty, at_keeper() answers nullopt. Once set, it can script an error, nullopt, or a
    // number with a body.
    std::function<Result<std::optional<std::pair<std::uint16_t, std::string>>>()> keeper;

    Result<std::shared_ptr<door::RowStore>> frame_store_at(const std::filesystem::path& folder, bool) override {
        // The subscript puts a null pointer in for a new folder, and the reference lets the code
        // below fill that slot. If opening fails the slot stays null, so the next call tries
        // again.
        auto& store = frame_stores[folder];
        if (!store) {
            std::filesystem::create_directories(folder);
            auto opened = store::Store::open(folder / "data.jsonl", "door", *env);
            if (!opened) return std::unexpected(opened.error().to_error());
            store = std::make_shared<door::RowStore>(std::move(*opened));
        }
        return store;
    }
    Result<ordered_json> keep_file(std::string_view, std::string_view path, std::string_view bytes,
                                   std::string_view writer) override {
        if (path.empty()) return fail(ErrorKind::invalid, "a file has a name");
        kept.emplace_back(path, bytes, writer);
        const auto target = space_folder / std::string(path);
        std::filesystem::create_directories(target.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before the answer goes back.
        std::ofstream(target, std::ios::binary) << bytes;
        return ordered_json{{"bytes", bytes.size()}, {"path", path}};
    }
    Result<ordered_json> drop_file(std::string_view, std::string_view path, std::string_view writer) override {
        // An empty name would join to the space folder itself, and remove_all below would take the
        // whole space.
        if (path.empty()) return fail(ErrorKind::invalid, "the space itself is not a file");
        dropped.emplace_back(path, writer);
        std::filesystem::remove_all(space_folder / std::string(path));
        return ordered_json{{"dropped", true}, {"path", path}};
    }
    Result<std::optional<std::pair<std::uint16_t, std::string>>> at_keeper(std::string_view, std::string_view line,
                                                                          std::string_view body) override {
        asked.emplace_back(line, body);
        if (!keeper) return std::nullopt;
        return keeper();
    }
};

struct WorkerSpace : ::testing::Test {
    tarnwick::testing::TempFolder temp;
    tarnwick::testing::TickEnv env{1'700'000'000'000};
    std::shared_ptr<WorkerDaemon> daemon = std::make_shared<WorkerDaemon>();
    std::shared_ptr<door::LiveSpace> live;
    std::shared_ptr<door::FrameRun> run;
    std::filesystem::path code_folder;

    std::filesystem::path folder() const { return live->folder; }

    // The space raised afresh, its session's manifest granting `data`.
    void raise(std::string_view data = "write") {
        // Everything held from an earlier raising is let go first, so no old store is handed out
        // for the folder made anew below.
        live.reset();
        run.reset();
        daemon->spaces.clear();
        daemon->frame_stores.clear();
        const auto space_folder = temp.path() / "space";
        // Only the space folder is wiped; what a test put into code_folder stays over a second
        // raise().
        std::filesystem::remove_all(space_folder);
        std::filesystem::create_directories(space_folder / "_meta");
        code_folder = temp.path() / "code";
        std::filesystem::create_directories(code_folder);
        auto rows = store::Store::open(space_folder / "_meta" / "space.jsonl", "door", env);
        ASSERT_TRUE(rows) << rows.error().to_error().message;
        auto access = std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, std::nullopt, nullptr, env);
        space::Space record;
        record.trial = true;  // the frame keeps its store under the space's bookkeeping
        live = std::make_shared<door::LiveSpace>(std::string(k_space), "door", "did:dht:person", space_folder,
                                                 std::move(record), std::make_shared<door::RowStore>(std::move(*rows)),
                                                 std::move(access), daemon, std::nullopt);
        run = std::make_shared<door::FrameRun>();
        run->id = std::string(k_session);
        run->source = code_folder.string();
        // An empty `data` leaves the run with no manifest at all. Otherwise the word is pasted in
        // unescaped, so "write" gives {"frame_type":"tandem","data":"write"} and a quote in it
        // would break the JSON.
        if (!data.empty()) {
            auto manifest = library::Manifest::parse(R"({"frame_type":"tandem","data":")" + std::string(data) + "\"}");
            ASSERT_TRUE(manifest) << manifest.error().message;
            run->parsed = std::make_shared<library::Manifest>(std::move(*manifest));
        }
        live->runs.write([&](auto& runs) { runs.push_back(run); });
        daemon->env = &env;
        daemon->space_folder = space_folder;
        daemon->spaces[std::string(k_space)] = live;
    }
    void SetUp() override { raise(); }

    LiveAt lookup() const {
        return [d = daemon](std::string_view address) { return d->live_space(address); };
    }
    // Overwrites any "frame" or "code" the caller gave: {"key":"a"} gains
    // "frame":"spaceaddress/s1" and the key of code_folder.
    json line(json fields) const {
        fields["frame"] = std::string(k_space) + "/" + std::string(k_session);
        fields["code"] = code_key(code_folder);
        return fields;
    }
    Result<json> kv(json fields) {
        const json asked = line(std::move(fields));
        // TRY returns the error from here, so a failure a test sees may come from finding the
        // instance and not from the service.
        const Acting acting = TRY(instance_of(lookup(), asked));
        return kv_for_worker(acting, asked);
    }
    Result<json> file(json fields) {
        const json asked = line(std::move(fields));
        const Acting acting = TRY(instance_of(lookup(), asked));
        return file_for_worker(acting, asked);
    }
    static std::string error_of(const Result<json>& r) { return r ? "ok: " + r->dump() : r.error().message; }

    // Answers nullopt both for a shelf that can't be had and for a key with no winner. The op is
    // copied while `held` is alive, so the caller's copy does not depend on the lock.
    std::optional<store::Op> in(const door::Shelf& shelf, std::string_view key) {
        auto store = live->shelf(shelf);
        if (!store) return std::nullopt;
        auto held = (*store)->lock();
        auto op = held->winner(key);
        return op ? std::optional<store::Op>(store::Op(*op)) : std::nullopt;
    }
    std::optional<store::Op> in_rows(std::string_view key) { return in(door::Shelf{door::Shelf::Rows{}}, key); }
};

}  // namespace tarnwick::arbiter::testing
