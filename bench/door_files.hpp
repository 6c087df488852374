/*
 * Adds a second space to a door that is already serving and builds the request text that reads or
 * uploads its file. The constructor writes the source file, hashes it, and only then publishes the
 * space with a member session. Uploads use the same block and hash as downloads, and finish in the
 * daemon's folder, which must be that of the space.
 */
#pragma once
// A space for the file verbs in the door benchmark: "benchfiles", served by
// the same door, with a file of whole 4 MiB parts on disk and a daemon that
// places a completed upload as the daemon does (a rename into place).

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "door_side.hpp"
#include "store/staging.hpp"
#include "store/walk.hpp"

namespace tarnwick::bench {

inline constexpr std::size_t k_file_part = 4 * 1024 * 1024;

struct PlacingDaemon : NoDaemon {
    std::filesystem::path folder;
    Result<ordered_json> keep_staged(std::string_view, std::string_view path, const std::filesystem::path& staged,
                                     std::string_view, std::uint64_t n, std::string_view) override {
        // A failed placement returns its error here, so the answer is given only once the file is
        // in place; its byte count is the caller's `n`, not measured.
        TRY(store::sync::place_file(folder, path, staged));
        return ordered_json{{"path", std::string(path)}, {"bytes", n}};
    }
};

struct FilesSide {
    std::filesystem::path folder;
    std::shared_ptr<PlacingDaemon> daemon = std::make_shared<PlacingDaemon>();
    std::string token;
    std::string part;  // every part of the file is this block
    std::string hash;  // of the whole file
    std::size_t parts;

    // The folder lies inside the side's own, so it is removed when `side` is destroyed.
    FilesSide(DoorSide& side, std::size_t part_count) : folder(side.folder / "files"), parts(part_count) {
        std::filesystem::create_directories(folder / "_meta");
        daemon->folder = folder;
        part.resize(k_file_part);
        // The second term shifts the pattern every 977 bytes, so it does not simply repeat every
        // 256: byte 977 is (30287 + 1) & 0xff = 80.
        for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>((i * 31 + i / 977) & 0xff);
        {
            // The inner scope closes the stream, flushing its buffer before the file is hashed.
            std::ofstream out(folder / "big.bin", std::ios::binary);
            for (std::size_t i = 0; i < parts; ++i) out.write(part.data(), static_cast<std::streamsize>(part.size()));
        }
        hash = store::sync::hash_file(folder / "big.bin")->hex;
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        if (!rows) die("opening the files space's rows");
        auto access = std::make_unique<door::Access>(space::Tier::open, roles::MemberList{}, side.key);
        auto live = std::make_shared<door::LiveSpace>("benchfiles", "door", "did:dht:bench", folder, space::Space{},
                                                      std::make_shared<door::RowStore>(std::move(*rows)),
                                                      std::move(access), daemon, side.key);
        live->access->roster.set(roles::MemberList{{roles::Member{"did:dht:benchmember", roles::Role::collaborator, ""}}});
        token = live->access->new_device_session("did:dht:benchmember", "did:dht:benchmember", std::nullopt);
        // The door's threads may already be reading this map, so the finished space goes in last
        // and under the lock.
        std::lock_guard lock(side.served->mutex);
        side.served->spaces["benchfiles"] = live;
    }
    std::string get_line(std::size_t i) const {
        return "GET /files/big.bin?at=" + std::to_string(i * k_file_part) + "&len=" + std::to_string(k_file_part) +
               " s:" + token + "\n";
    }
    // With 3 parts, i = 2 gives at=8388608 and n=12582912; `i` must stay below `parts`.
    std::string put_request(std::size_t i) const {
        return "PUT.PART /files/up.bin?at=" + std::to_string(i * k_file_part) +
               "&n=" + std::to_string(parts * k_file_part) + "&h=" + hash + " s:" + token + "\n" + part;
    }
};

}  // namespace tarnwick::bench
