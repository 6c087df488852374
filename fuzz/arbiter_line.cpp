// One line from the frame arbiter, as the daemon's reader decodes it: its
// type, its `id`, a reply's status, content type and base64 body, and the
// `frame` split. A line not stamped with the channel key is stray; a body
// kept is exactly what its base64 text says; a split instance key joins
// back to itself. The same bytes through the line splitter come out as
// lines without a newline, each within the cap. An answer read straight
// from the bytes is the one the full parse reads.

#include "frames/channel.hpp"
#include "frames/reader.hpp"
#include "fuzz_util.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_arbiter_line {

TARNWICK_FUZZ_TARGET(arbiter_line) {
    using namespace tarnwick;
    using namespace tarnwick::arbiter;
    if (size > 256 * 1024) return -1;
    const std::string_view text = fuzz::text_of(data, size);
    const std::string skey = "0123456789abcdef0123456789abcdef";
    const Incoming in = read_line(text, skey);
    // The answers read from the bytes agree with the full parse.
    const Incoming full = read_line_parsed(text, skey);
    fuzz::require(in.kind == full.kind, "arbiter_line: the fast path chose another kind");
    fuzz::require(in.waiter == full.waiter, "arbiter_line: the fast path chose another waiter");
    fuzz::require(in.reply == full.reply, "arbiter_line: the fast path read another reply");

    auto parsed = parse_json(text);
    const bool stamped = parsed && parsed->is_object() && parsed->contains("skey") && (*parsed)["skey"] == skey;
    fuzz::require(stamped == (in.kind != Incoming::Kind::stray), "arbiter_line: stray decided wrongly");
    if (in.kind == Incoming::Kind::answer) {
        const json& line = full.line;
        const auto body = line.find("body");
        if (!in.reply.body.empty()) {
            fuzz::require(body != line.end() && body->is_string(), "arbiter_line: a body from nowhere");
            fuzz::require(base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(in.reply.body.data()),
                                                 in.reply.body.size())) == body->get<std::string>(),
                          "arbiter_line: the body is not what its base64 says");
        }
        const auto id = line.find("id");
        if (in.waiter != 0)
            fuzz::require(id != line.end() && id->is_number_unsigned() && id->get<std::uint64_t>() == in.waiter,
                          "arbiter_line: a waiter id from nowhere");
    }
    if (in.kind == Incoming::Kind::kv || in.kind == Incoming::Kind::key || in.kind == Incoming::Kind::file) {
        const auto id = in.line.find("id");
        fuzz::require(id == in.line.end() ? in.id.is_null() : in.id == *id, "arbiter_line: the id is not copied");
    }
    if (auto parts = split_instance(text)) {
        fuzz::require(parts->first + "/" + parts->second == text, "arbiter_line: the split does not join back");
        fuzz::require(parts->first.find('/') == std::string::npos, "arbiter_line: split after the first slash");
    }

    constexpr std::size_t cap = 64;
    LineSplitter splitter(cap);
    std::size_t at = 0;
    const auto read = [&](char* p, std::size_t n) -> long {
        // Small reads, so lines cross them.
        const std::size_t take = std::min({n, size - at, std::size_t{7}});
        std::copy_n(text.data() + at, take, p);
        at += take;
        return static_cast<long>(take);
    };
    for (;;) {
        auto piece = splitter.next(read);
        if (piece.got == LineSplitter::Got::end) break;
        fuzz::require(piece.text.find('\n') == std::string::npos, "arbiter_line: a newline inside a line");
        if (piece.got == LineSplitter::Got::line) fuzz::require(piece.text.size() <= cap, "arbiter_line: over the cap");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_arbiter_line
