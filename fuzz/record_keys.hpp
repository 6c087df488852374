#pragma once
// The fixed keys under which the record targets read and re-sign records,
// so that openers run on what the fuzzer makes. Not secrets: fuzzing only.

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "substrate/capability.hpp"
#include "substrate/executor.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::fuzz {

inline const hail::SigningKey& record_key() {
    static const hail::SigningKey key = [] {
        std::array<std::uint8_t, 32> secret{};
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0x3c ^ (i * 5));
        return hail::SigningKey(secret);
    }();
    return key;
}

// A second fixed key, for targets that sign packets or open sealed rows
// with a key of their own.
inline const hail::SigningKey& other_key() {
    static const hail::SigningKey key = [] {
        std::array<std::uint8_t, 32> secret{};
        for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(0x5a ^ i);
        return hail::SigningKey(secret);
    }();
    return key;
}

inline const hail::CapabilityKey& record_capability() {
    static const hail::CapabilityKey key = [] {
        std::array<std::uint8_t, 32> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xc3 ^ (i * 11));
        return hail::CapabilityKey(bytes);
    }();
    return key;
}

// An executor line carries its certificate hash unescaped, so a hash read
// with ";" or an escape in it cannot be written back as read. Real hashes
// are base64url and never hold either.
inline bool writable_as_read(const std::vector<hail::Executor>& executors) {
    return std::ranges::none_of(executors, [](const hail::Executor& e) {
        return e.cert_hash && e.cert_hash->find_first_of(";%") != std::string::npos;
    });
}

// Fields that are present but empty are read as such and not written, so
// they come back absent.
inline hail::Executor as_written(hail::Executor e) {
    for (auto* field : {&e.relay_url, &e.cert_hash, &e.envelope_base})
        if (*field && (*field)->empty()) field->reset();
    return e;
}

// A record's lines hold no line break: the record writer turns one inside
// any value into a space (an executor's own line keeps it).
inline void one_line(std::string& text) { std::ranges::replace(text, '\n', ' '); }

inline hail::FrameRecord as_written(hail::FrameRecord r) {
    if (r.manifest_hash && r.manifest_hash->empty()) r.manifest_hash.reset();
    if (r.manifest_hash) one_line(*r.manifest_hash);
    one_line(r.hours);
    for (auto& e : r.executors) {
        e = as_written(std::move(e));
        one_line(e.device_pk);
        for (auto* field : {&e.relay_url, &e.cert_hash, &e.envelope_base})
            if (*field) one_line(**field);
        for (auto& addr : e.direct_addrs) one_line(addr);
    }
    return r;
}

}  // namespace tarnwick::fuzz
