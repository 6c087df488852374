#pragma once
// The door's file verbs as the file step uses them, behind one small
// interface: the program's door goes through the peer transport's file
// operations on the connection held for the door; tests script a door.
//
// Blocking: called from the file step's thread on the blocking pool. The
// batch calls may run their requests at once (several streams on the held
// connection); their answers come back in the order asked, so that each
// file's effects still land in order.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "peer/errors.hpp"
#include "substrate/capability.hpp"

namespace tarnwick::daemon::files {

// One send: a put of the local file with its hash and size, or a deletion
// (no local file).
struct Send {
    std::string path;
    std::optional<std::string> base;
    std::optional<std::filesystem::path> local;
    std::string hash;
    std::uint64_t size = 0;
};

class FileDoor {
public:
    virtual ~FileDoor() = default;
    // GET of a whole file: its bytes, none for a 404.
    virtual peer::PeerResult<std::optional<std::string>> get_file(std::string_view path) = 0;
    // Parts from the staging file's length on; true once it holds `size`.
    virtual peer::PeerResult<bool> get_parts(std::string_view path, std::uint64_t size,
                                             const std::filesystem::path& staging) = 0;
    // PUT (whole, or in parts above 4 MiB): the door's status; 0 when the
    // whole file no longer has the hash.
    virtual peer::PeerResult<std::uint16_t> put_any(std::string_view path, std::optional<std::string_view> base,
                                                    const std::filesystem::path& local, std::string_view hash,
                                                    std::uint64_t size) = 0;
    // DELETE: 200, 404 or 409.
    virtual peer::PeerResult<std::uint16_t> delete_file(std::string_view path,
                                                        std::optional<std::string_view> base) = 0;

    // Several whole files; by default one after another.
    virtual std::vector<peer::PeerResult<std::optional<std::string>>> get_files(std::span<const std::string> paths);
    // Several sends; by default one after another.
    virtual std::vector<peer::PeerResult<std::uint16_t>> send(std::span<const Send> sends);

protected:
    peer::PeerResult<std::uint16_t> send_one(const Send& s);
};

// The door at the end of a way, signed in with a token; `width` requests at
// most in flight in the batch calls: a file step's whole batch of sends at
// once, which the door places together. Deletions go in batches wider than
// that: with more asked than the door grants streams, every stream it
// grants is in use, and the next requests open as soon as a dropped
// batch's answers give their streams back.
std::unique_ptr<FileDoor> door_at(std::string way, std::string address, hail::CapabilityKey key, std::string token,
                                  unsigned width = 128);

}  // namespace tarnwick::daemon::files
