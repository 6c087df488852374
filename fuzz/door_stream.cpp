// A request stream as the door reads it: the bytes in pieces through the
// reader with its size limit, then the space prefix and the link proof of
// a HELLO line.

#include "door/conn.hpp"
#include "door/line.hpp"
#include "door/reply.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_door_stream {

TARNWICK_FUZZ_TARGET(door_stream) {
    using namespace tarnwick;
    using namespace tarnwick::door;
    if (size > 65536) return -1;
    const auto text = fuzz::text_of(data, size);
    RequestReader reader;
    // Pieces of varying size, as the transport hands them over.
    for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step * 3 % 4093 + 1)
        reader.feed(text.substr(at, step));
    auto request = std::move(reader).finish();
    auto* bytes = std::get_if<std::string>(&request);
    fuzz::require(bytes != nullptr, "reader: a small request refused");
    fuzz::require(*bytes == text, "reader: the bytes changed");
    const Request split = split_request(*bytes);
    std::string_view line = split.line;
    if (auto prefixed = space_prefix(line)) {
        fuzz::require(prefixed->first.find(' ') == std::string_view::npos, "prefix: an address with a blank");
        fuzz::require(prefixed->second.size() < line.size(), "prefix: the line did not shrink");
        line = prefixed->second;
    }
    if (auto proof = hello_proof(line)) fuzz::require(line.starts_with("HELLO "), "proof: from a line not HELLO");
    return 0;
}

}  // namespace tarnwick::fuzz::target_door_stream
