// The DNS message inside a signed packet's value: TXT answers read from it
// write back to a message that reads to the same records, up to the
// writer's one normalisation of names (trailing full stops dropped; a label
// read may itself end in one).

#include "fuzz_util.hpp"
#include "substrate/dns.hpp"

namespace tarnwick::fuzz::target_dns_message {

namespace {
// The message is a packet's value, at most 1000 bytes; the codec itself
// caps messages at 4096.
constexpr std::size_t k_max_input = tarnwick::hail::dns::k_max_message;
}  // namespace

TARNWICK_FUZZ_TARGET(dns_message) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const ByteView message(data, size);
    const auto records = hail::dns::decode(message);
    for (std::size_t at = 0; at < size && at < 64; ++at) (void)hail::dns::read_name(message, at);
    if (!records) return 0;
    const auto encoded = hail::dns::encode(*records);
    if (!encoded) return 0;  // names the writer refuses (empty labels, overlong after repair)
    fuzz::require(encoded->size() <= hail::dns::k_max_message, "dns: encoded message over the cap");
    const auto again = hail::dns::decode(*encoded);
    fuzz::require(again.has_value(), "dns: its own message is refused");
    auto expected = *records;
    for (auto& record : expected)
        while (!record.name.empty() && record.name.back() == '.') record.name.pop_back();
    fuzz::require(*again == expected, "dns: records read back differ");
    return 0;
}

}  // namespace tarnwick::fuzz::target_dns_message
