#pragma once
// A space record: when it was made, whether the door is open, the hours
// text, an optional manifest hash and the executors, as a set of TXT records
// signed as one packet, plain or sealed under a capability key.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "substrate/capability.hpp"
#include "substrate/dns.hpp"
#include "substrate/executor.hpp"
#include "substrate/keys.hpp"
#include "substrate/record_error.hpp"
#include "substrate/signed_packet.hpp"

namespace tarnwick::hail {

inline constexpr std::string_view k_record_version = "2";

struct FrameRecord {
    std::string frame_pk;
    std::uint64_t seq = 0;
    std::uint64_t published_at = 0;
    bool open = false;
    std::optional<std::string> manifest_hash;
    std::string hours;
    std::vector<Executor> executors;

    // Head line first, then one line per executor.
    std::vector<std::string> hail_lines() const;
    // _did.<address> and _k0._did.<address>.
    std::vector<TxtRecord> did_records(const PublicKey& key) const;
    std::vector<TxtRecord> to_records(const PublicKey& key) const;
    RecordResult<std::vector<TxtRecord>> to_sealed_records(const PublicKey& key, const CapabilityKey& capability) const;

    static RecordResult<SignedPacket> finish(FrameRecord record, const SigningKey& key,
                                             const CapabilityKey* capability);
    RecordResult<SignedPacket> sign(const SigningKey& key) const { return finish(*this, key, nullptr); }
    RecordResult<SignedPacket> sign_sealed(const SigningKey& key, const CapabilityKey& capability) const {
        return finish(*this, key, &capability);
    }

    static RecordResult<FrameRecord> from_hail_lines(std::string_view address, std::uint64_t seq,
                                                     const std::vector<std::string>& lines);

    bool operator==(const FrameRecord&) const = default;
};

}  // namespace tarnwick::hail
