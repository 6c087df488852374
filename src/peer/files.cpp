#include "peer/files.hpp"

#include <algorithm>
#include <system_error>

#include "peer/envelope.hpp"
#include "peer/ways.hpp"
#include "store/staging.hpp"
#include "util/blake3.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace tarnwick::peer {
namespace {

PeerResult<Reply> ask_part(const Door& door, const std::string& line, std::string_view body) {
    TRY(line_word(door.token, "a session token"));
    return envelope_within(door.way, door.address, door.key, line + " s:" + door.token, body, k_part_secs);
}

std::uint64_t length_of(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

PeerResult<bool> get_parts(const Door& door, std::string_view path, std::uint64_t size,
                           const std::filesystem::path& staging) {
    std::uint64_t offset = length_of(staging);
    const std::string target = "GET /files/" + enc(path);
    while (offset < size) {
        const std::uint64_t length = std::min<std::uint64_t>(size - offset, k_part_size);
        const Reply reply = TRY(ask_part(door, target + "?at=" + std::to_string(offset) + "&len=" +
                                                   std::to_string(length), {}));
        if (reply.status == 404) return false;
        if (reply.status != 200 || reply.body.empty()) return fail_peer(status_error(reply));
        // More than was asked for is not the part: refused whole, since
        // staged it would spoil the good bytes before it that a later try
        // resumes from.
        if (reply.body.size() > length)
            return fail_peer(Error{ErrorKind::corrupt, std::string(path) + ": the door sent " +
                                                           std::to_string(reply.body.size()) + " bytes for a part of " +
                                                           std::to_string(length)});
        offset = TRY(store::sync::stage_part(staging, offset, as_bytes(reply.body)));
    }
    return offset == size;
}

PeerResult<std::uint16_t> put_parts(const Door& door, std::string_view path, std::optional<std::string_view> base,
                                    const std::filesystem::path& local, std::string_view hash, std::uint64_t size) {
    TRY(line_word(hash, "a file's hash"));
    if (base) TRY(line_word(*base, "a base hash"));
    const std::string target = "PUT.PART /files/" + enc(path);
    const std::string tail = "&n=" + std::to_string(size) + "&h=" + std::string(hash) +
                             (base ? "&base=" + std::string(*base) : std::string());
    // First the offset of the whole size with no body: how much the door has.
    std::uint64_t at = size;
    Bytes part;  // sent as it was read
    std::optional<std::uint64_t> sent_to;  // the end of the part just sent
    for (;;) {
        const Reply reply = TRY(ask_part(door, target + "?at=" + std::to_string(at) + tail, as_text(part)));
        if (reply.status == 400 || reply.status == 200 || reply.status == 409) return reply.status;
        if (reply.status != 202) return fail_peer(status_error(reply));
        const json answer = TRY(parse_json(reply.body));
        const std::uint64_t have = whole_of(answer, "have").value_or(0);
        if (sent_to && have < *sent_to)
            return fail_peer(Error{ErrorKind::unavailable, std::string(path) + ": the door asked again for the part at " +
                                                               std::to_string(have) + " it was just sent"});
        part = TRY(store::sync::read_part(local, have, k_part_size));
        if (part.empty()) return fail_peer(Error{ErrorKind::conflict, std::string(path) + " changed while it was sent"});
        at = have;
        sent_to = have + part.size();
    }
}

PeerResult<std::uint16_t> put_any(const Door& door, std::string_view path, std::optional<std::string_view> base,
                                  const std::filesystem::path& local, std::string_view hash, std::uint64_t size) {
    if (size > k_part_size) return put_parts(door, path, base, local, hash, size);
    const std::string bytes = TRY(read_file(local));
    // Listed with another hash: the file changed since, and goes next time.
    if (blake3_hex(as_bytes(bytes)) != hash) return std::uint16_t{0};
    return put_file(door, path, base, bytes);
}

}  // namespace tarnwick::peer
