#pragma once
// A door for the file step's tests: its files in memory, every request
// written down, and the answers a test plants (a status for a path, a
// failure of the way, a transfer that breaks after some parts).

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/sync/file_door.hpp"
#include "store/staging.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::testing {

class ScriptedDoor : public daemon::files::FileDoor {
public:
    std::map<std::string, std::string> files;        // what the door serves
    std::map<std::string, std::uint16_t> statuses;  // planted status of a PUT or DELETE
    std::map<std::string, std::string> bad;          // a PUT or DELETE answered 400 with this sentence
    std::set<std::string> broken;                    // requests about these fail on the way
    std::optional<std::size_t> parts_left;           // parts served before the way breaks
    std::function<void()> while_fetching;            // runs as a whole file is read, or once a fetch's first part is staged
    std::vector<std::string> asked;                  // "GET p", "PARTS p@offset", "PUT p?base", "DELETE p?base"
    std::vector<std::size_t> batches;                // sizes of the batch calls
    // Answers writes as a door does: a base other than the file there, a
    // put without one over other bytes, a put below a file or where files
    // lie below, and a deletion of such a folder are refused (409); a
    // deletion of nothing, or below a file, finds nothing (404).
    bool checks = false;

    peer::PeerResult<std::optional<std::string>> get_file(std::string_view path) override {
        note("GET " + std::string(path));
        if (broken.contains(std::string(path))) return fail_way();
        if (while_fetching) while_fetching();
        const auto it = files.find(std::string(path));
        if (it == files.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    peer::PeerResult<bool> get_parts(std::string_view path, std::uint64_t size,
                                     const std::filesystem::path& staging) override {
        const auto it = files.find(std::string(path));
        while (true) {
            const auto held = store::sync::held_ranges(staging);
            if (!held) return peer::fail_peer(held.error());
            const std::uint64_t have = held->prefix();
            if (have >= size) return have == size;
            note("PARTS " + std::string(path) + "@" + std::to_string(have));
            if (parts_left && (*parts_left)-- == 0) return fail_way();
            if (it == files.end()) return false;
            const std::string part = it->second.substr(std::min<std::size_t>(have, it->second.size()),
                                                       store::sync::k_part_max);
            if (part.empty()) return false;
            std::filesystem::create_directories(staging.parent_path());
            auto staged = store::sync::stage_part(staging, have, as_bytes(part));
            if (!staged) return peer::fail_peer(staged.error());
            if (have == 0 && while_fetching) while_fetching();
        }
    }
    peer::PeerResult<std::uint16_t> put_any(std::string_view path, std::optional<std::string_view> base,
                                            const std::filesystem::path& local, std::string_view hash,
                                            std::uint64_t) override {
        note("PUT " + std::string(path) + "?" + std::string(base.value_or("")));
        if (broken.contains(std::string(path))) return fail_way();
        if (const auto b = bad.find(std::string(path)); b != bad.end()) return refuse(b->second);
        if (const auto s = statuses.find(std::string(path)); s != statuses.end()) return s->second;
        std::ifstream in(local, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (blake3_hex(as_bytes(bytes)) != hash) return std::uint16_t{0};
        if (const auto refused = refuses(std::string(path), base, &bytes)) return *refused;
        files[std::string(path)] = bytes;
        return std::uint16_t{200};
    }
    peer::PeerResult<std::uint16_t> delete_file(std::string_view path, std::optional<std::string_view> base) override {
        note("DELETE " + std::string(path) + "?" + std::string(base.value_or("")));
        if (broken.contains(std::string(path))) return fail_way();
        if (const auto b = bad.find(std::string(path)); b != bad.end()) return refuse(b->second);
        if (const auto s = statuses.find(std::string(path)); s != statuses.end()) return s->second;
        if (const auto refused = refuses(std::string(path), base, nullptr)) return *refused;
        return static_cast<std::uint16_t>(files.erase(std::string(path)) ? 200 : 404);
    }
    std::vector<peer::PeerResult<std::optional<std::string>>> get_files(std::span<const std::string> paths) override {
        batches.push_back(paths.size());
        return FileDoor::get_files(paths);
    }
    std::vector<peer::PeerResult<std::uint16_t>> send(std::span<const daemon::files::Send> sends) override {
        batches.push_back(sends.size());
        return FileDoor::send(sends);
    }

    std::size_t count(std::string_view prefix) const {
        std::size_t n = 0;
        for (const auto& a : asked) n += a.starts_with(prefix);
        return n;
    }

private:
    // What `checks` refuses of a put of `bytes`, or of a deletion (none).
    std::optional<std::uint16_t> refuses(const std::string& path, std::optional<std::string_view> base,
                                         const std::string* bytes) const {
        if (!checks) return std::nullopt;
        const std::string below = path + "/";
        if (const auto it = files.lower_bound(below); it != files.end() && it->first.starts_with(below))
            return std::uint16_t{409};
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
            if (files.contains(path.substr(0, slash))) return static_cast<std::uint16_t>(bytes ? 409 : 404);
        const auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        if (base ? blake3_hex(as_bytes(it->second)) != *base : bytes && *bytes != it->second) return std::uint16_t{409};
        return std::nullopt;
    }

    void note(std::string line) {
        std::lock_guard lock(mutex_);
        asked.push_back(std::move(line));
    }
    static std::unexpected<peer::PeerError> fail_way() { return peer::fail_peer(peer::PeerError::no_answer("door")); }
    // As the peer's file verbs give a 400 answer.
    static std::unexpected<peer::PeerError> refuse(const std::string& sentence) {
        return peer::fail_peer(Error{ErrorKind::invalid, "400: " + sentence});
    }
    std::mutex mutex_;
};

}  // namespace tarnwick::testing
