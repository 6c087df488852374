// What this device reads when it asks at another person's home: their
// person record's home link, their home's record (open or not, and its
// ways), and a door's answer to the ask. The first byte picks the reader;
// a record's input is its packet's DNS message, taken as verified for the
// fixed key's address.

#include "daemon/ways/home_reads.hpp"
#include "fuzz_util.hpp"
#include "record_keys.hpp"
#include "substrate/packet.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_home_reads {

namespace {
// The extra byte is the picker, so a record's value can still reach its full permitted size.
constexpr std::size_t k_max_input = tarnwick::hail::packet::k_max_value + 1;
const std::string k_unreachable = "could not reach their Tarnwick (";
}  // namespace

TARNWICK_FUZZ_TARGET(home_reads) {
    using namespace tarnwick;
    if (size == 0 || size > k_max_input) return -1;
    const std::uint8_t pick = data[0] % 3;
    ++data;
    --size;
    const auto& key = fuzz::record_key();
    hail::SignedPacket packet{key.address(), Bytes(hail::packet::k_header, 0), 7};
    // The header stays zeroed and the input follows it, so fuzzed bytes begin exactly where the
    // DNS message does.
    packet.body.insert(packet.body.end(), data, data + size);

    if (pick == 0) {
        const std::string did = "did:dht:" + key.address();
        const auto link = daemon::home_link_in(did, packet);
        // Three outcomes are told apart: an error, a record read that holds no link, and a link,
        // which must then be non-empty.
        if (link) fuzz::require(!link->has_value() || !(*link)->empty(), "home link: an empty link is none");
        else fuzz::require(link.error().message.starts_with(did + "'s record: "), "home link: the error names the DID");
        return 0;
    }
    if (pick == 1) {
        // Tried first without a capability, then with the fixed one, so both plain and sealed
        // records get past this point.
        auto record = packet.open(nullptr);
        if (!record) record = packet.open(&fuzz::record_capability());
        if (!record) return 0;
        // Times on both sides of the limit: for a record published at 1000, 11799 is 10799 seconds
        // later and still open, while 11800 is 10800 later and closed.
        for (const std::uint64_t now : {std::uint64_t{0}, record->published_at, record->published_at + 10'799,
                                        record->published_at + 10'800, ~std::uint64_t{0}}) {
            const bool open = daemon::home_open(*record, now);
            fuzz::require(!open || record->open, "home: a record not open is never open");
            // The sum wraps for a publication time near the 64-bit maximum, and such records skip
            // the exact check; the second comparison keeps the unsigned subtraction below from
            // wrapping.
            if (record->open && record->published_at + 10'800 > record->published_at && now >= record->published_at)
                fuzz::require(open == (now - record->published_at < 10'800), "home: open for three hours");
        }
        for (const auto& here : {std::optional<std::string>(), std::optional<std::string>("192.168.1.9")})
            for (const auto& way : daemon::home_ways(*record, key.address(), here))
                fuzz::require(!way.empty() && way.find(key.address()) != std::string::npos,
                              "home: every way names the home's address");
        return 0;
    }
    // Two bytes, high one first, form the status, so 0x00 0xC8 is 200 and values far outside
    // HTTP's range also occur.
    if (size < 2) return 0;
    const int status = data[0] << 8 | data[1];
    const std::string_view body = fuzz::text_of(data + 2, size - 2);
    const auto answer = daemon::ask_answer(status, body);
    if (status == 200) {
        fuzz::require(answer && *answer == body, "answer: a 200 gives its body whole");
        return 0;
    }
    fuzz::require(!answer, "answer: only a 200 gives a body");
    fuzz::require(utf8_valid(answer.error().message), "answer: its message is text");
    // Only the prefix is compared for a 504; any other status must carry exactly what body_text
    // makes of the body, which the check above requires to be valid UTF-8 even for raw bytes.
    if (status == 504) fuzz::require(answer.error().message.starts_with(k_unreachable), "answer: 504 is unreachable");
    else fuzz::require(answer.error().message == daemon::body_text(body), "answer: the body is the message");
    return 0;
}

}  // namespace tarnwick::fuzz::target_home_reads
