#pragma once
// The recovery seal: bytes encrypted under a passphrase the person chooses,
// as a small text file. The line "tarnwick-seal/v1", then an age file
// (version 1, one scrypt passphrase recipient) in ASCII armor. It carries
// the recovery file and the serve-mode vault key (`vault.key.age`).
//
// Plain synchronous functions without shared state; any thread may call
// them. Both block for the scrypt derivation: about a second at the default
// work factor, so async callers run them on the blocking pool. Opening a
// file handed in costs at most work factor 22 (about 4 GiB and seconds).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/secret.hpp"

namespace tarnwick::seal {

inline constexpr std::string_view k_first_line = "tarnwick-seal/v1";
// What a seal gets without a work factor: about a second of derivation on
// a current machine, and a quarter of a GiB.
inline constexpr std::uint8_t k_default_work_factor = 18;
// The highest work factor the opener tries; higher ones are refused before
// any derivation, so a file handed in cannot cost more.
inline constexpr unsigned k_max_opened_work_factor = 22;

struct RecoveryError {
    enum Kind { Open, NotASeal, Seal };
    Kind kind = Open;
    std::string text;  // what `Seal` carries

    static RecoveryError sealing(std::string text) { return RecoveryError{Seal, std::move(text)}; }
    std::string message() const;
    // `Open`, `NotASeal`, or `Seal("...")`.
    std::string debug() const;
    operator Error() const;
    bool operator==(const RecoveryError&) const = default;
};

template <class T>
using SealResult = std::expected<T, RecoveryError>;

// The complete seal file. Without a work factor the default applies; one
// outside 1..22 is refused, since `open` could not open the result.
SealResult<Bytes> seal_with(std::string_view passphrase, ByteView plaintext,
                            std::optional<std::uint8_t> work_factor = std::nullopt);

// The plaintext. A missing or different first line is `NotASeal` before any
// derivation; every other failure (wrong passphrase, damaged file, work
// factor above the ceiling) is `Open`. After the first line, the age file
// may be armored or in age's binary form.
SealResult<SecretBytes> open(std::string_view passphrase, ByteView sealed);

// `open` with a lower ceiling, for the fuzz target, which must not spend
// gigabytes on a work factor the input names.
SealResult<SecretBytes> open_up_to(std::string_view passphrase, ByteView sealed, unsigned max_work_factor);

// The plaintext of a recovery seal. The seed and the vault's values are
// secret: they live in wiping buffers here and in the written text.
struct SealPayload {
    std::uint8_t v = 2;
    std::string user_did;
    std::uint64_t created = 0;
    SecretBytes seed_hex;                        // 64 lower-case hex digits
    std::map<std::string, SecretBytes> vault;    // name to lower-case hex

    // Compact JSON, fields in order, `vault` keys in byte order.
    SecretBytes to_json() const;
    // `v`, `user_did`, `created` and `seed_hex` are required ("missing field
    // `...`"); `vault` may be absent; unknown keys are skipped; a key given
    // twice is refused ("duplicate field `...`").
    static Result<SealPayload> parse(std::string_view text);
};

}  // namespace tarnwick::seal
