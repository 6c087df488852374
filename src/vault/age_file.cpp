/*
 * Encrypts and decrypts files in the age format under a passphrase. scrypt turns the passphrase
 * into a key that wraps a random file key in the header's stanza; HKDF then derives from the file
 * key one key for the header MAC and another for the payload, which is sealed in chunks.
 * Decryption runs the other way: parse_header splits the file, the stanza yields the file key, and
 * open_payload checks the MAC before it opens a chunk. The text armor is a separate layer that the
 * encrypt and decrypt functions do not apply or remove themselves.
 */
#include "vault/age_file.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "substrate/crypto.hpp"
#include "util/encoding.hpp"
#include "util/random.hpp"

namespace tarnwick::age {
namespace {

namespace crypto = hail::crypto;

// Holds its line feed, so the prefix test in parse_header also refuses a longer version or a CR LF
// line end.
constexpr std::string_view k_version_line = "age-encryption.org/v1\n";
constexpr std::string_view k_scrypt_label = "age-encryption.org/v1/scrypt";
constexpr std::string_view k_armor_begin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view k_armor_end = "-----END AGE ENCRYPTED FILE-----";
constexpr std::size_t k_columns = 64;
// Plaintext bytes per chunk; with its tag a full chunk takes 65536 + 16 = 65552 bytes in the file.
constexpr std::size_t k_chunk = 64 * 1024;
constexpr std::size_t k_tag = 16;
constexpr std::size_t k_file_key = 16;
constexpr std::size_t k_nonce = 16;
// age fixes scrypt's block size and parallelism.
constexpr unsigned k_scrypt_r = 8;
constexpr unsigned k_scrypt_p = 1;

Error format_error() { return Error{ErrorKind::corrupt, "not a readable age file"}; }

bool sodium_ready() {
    // sodium_init gives 0 on the first start, 1 when already started and -1 on failure. The static
    // runs it once, so a failure stays for the life of the process.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Standard alphabet without padding, as stanzas and the MAC line carry it.
std::string raw_b64(ByteView bytes) {
    // A 16-byte salt encodes to 24 characters ending in two '=' and comes out as 22.
    std::string text = base64_encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

std::optional<Bytes> raw_b64_decode(std::string_view text) {
    // A remainder of one character holds 6 bits, too few for a byte, and no padding could mend it.
    if (text.size() % 4 == 1) return std::nullopt;
    // Padding in the input is refused because this function adds its own below.
    if (text.find('=') != std::string_view::npos) return std::nullopt;
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    // The strict decoder also refuses stray bits after the last byte, so
    // only the canonical text of each byte string is read.
    return base64_decode(padded);
}

bool is_vchar(char c) { return c >= 0x21 && c <= 0x7e; }

// One line from `at` up to its line feed, which must be there.
std::optional<std::string_view> line_at(std::string_view text, std::size_t at) {
    // A CR before the line feed stays part of the line, so the exact checks made by the callers
    // refuse it.
    const auto end = text.find('\n', at);
    if (end == std::string_view::npos) return std::nullopt;
    return text.substr(at, end - at);
}

// The stanza body: lines of 64 columns, the last one shorter (maybe empty).
std::optional<Bytes> read_body(std::string_view text, std::size_t& at) {
    std::string joined;
    for (;;) {
        const auto line = line_at(text, at);
        if (!line || line->size() > k_columns) return std::nullopt;
        at += line->size() + 1;
        joined.append(*line);
        // A short line is what ends the body. A body of exactly 64 characters (48 bytes) must
        // therefore be followed by an empty line, and without one the next header line would be
        // read as body.
        if (line->size() < k_columns) break;
    }
    return raw_b64_decode(joined);
}

std::optional<Stanza> read_stanza(std::string_view text, std::size_t& at) {
    const auto line = line_at(text, at);
    if (!line || !line->starts_with("-> ")) return std::nullopt;
    at += line->size() + 1;
    Stanza stanza;
    std::string_view rest = line->substr(3);
    for (;;) {
        const auto space = rest.find(' ');
        const auto arg = rest.substr(0, space);
        // An empty argument comes from a double space, a trailing space or nothing after the
        // arrow; each makes the stanza unreadable.
        if (arg.empty() || !std::all_of(arg.begin(), arg.end(), is_vchar)) return std::nullopt;
        stanza.args.emplace_back(arg);
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    auto body = read_body(text, at);
    if (!body) return std::nullopt;
    stanza.body = std::move(*body);
    return stanza;
}

// `info` separates the uses of one file key: "header" and "payload" give unrelated keys.
SecretArray<32> hkdf32(ByteView salt, ByteView ikm, std::string_view info) {
    SecretArray<32> out;
    // A 32-byte expansion is always within HKDF's limit; only a broken
    // library fails here.
    if (!crypto::hkdf_sha256(salt, ikm, as_bytes(info), out.mut())) std::abort();
    return out;
}

// ChaCha20-Poly1305 with a 12-byte nonce, as the format uses it throughout.
void chacha_seal(const SecretArray<32>& key, std::span<const std::uint8_t, 12> nonce, ByteView plain, std::uint8_t* out) {
    unsigned long long written = 0;
    // Writes plain.size() + 16 bytes, the tag last, so `out` must have that much room.
    crypto_aead_chacha20poly1305_ietf_encrypt(out, &written, plain.data(), plain.size(), nullptr, 0, nullptr,
                                              nonce.data(), key.data());
}

bool chacha_open(const SecretArray<32>& key, std::span<const std::uint8_t, 12> nonce, ByteView sealed, std::uint8_t* out) {
    // False stands for a short input as well as a tag that does not match. On success `out`
    // receives sealed.size() - 16 bytes.
    if (sealed.size() < k_tag) return false;
    unsigned long long written = 0;
    return crypto_aead_chacha20poly1305_ietf_decrypt(out, &written, nullptr, sealed.data(), sealed.size(), nullptr, 0,
                                                     nonce.data(), key.data()) == 0;
}

// The payload nonce of chunk `index`: an 11-byte big-endian counter, then
// 1 for the last chunk and 0 before it.
std::array<std::uint8_t, 12> chunk_nonce(std::uint64_t index, bool last) {
    std::array<std::uint8_t, 12> nonce{};
    // Fills bytes 3 to 10, lowest byte at 10; bytes 0 to 2 stay zero. Index 258 puts 2 in byte 10
    // and 1 in byte 9.
    for (std::size_t i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(index >> (8 * i));
    // The mark exposes a file cut at a chunk boundary: its new final chunk was sealed with 0 here
    // but is opened with 1.
    nonce[11] = last ? 1 : 0;
    return nonce;
}

SecretArray<32> scrypt_key(std::string_view passphrase, ByteView salt, unsigned work_factor, bool& ok) {
    // The format's scrypt salt is this label followed by the salt from the stanza, in that order.
    Bytes full(k_scrypt_label.begin(), k_scrypt_label.end());
    full.insert(full.end(), salt.begin(), salt.end());
    SecretArray<32> key;
    // The caller must look at `ok` before using the key. In age the work factor is the base-2
    // logarithm of scrypt's N, so each step up doubles time and memory.
    ok = crypto::scrypt(as_bytes(passphrase), full, work_factor, k_scrypt_r, k_scrypt_p, key.mut());
    return key;
}

std::optional<unsigned> parse_work_factor(std::string_view text) {
    // Two digits cannot overflow the value, and without leading zeros each factor has one
    // spelling.
    if (text.empty() || text.size() > 2 || text[0] == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < k_min_work_factor || value > k_max_work_factor) return std::nullopt;
    return value;
}

// The wrap key comes from scrypt over a fresh random salt and seals a single file key, so its
// nonce need not vary.
constexpr std::array<std::uint8_t, 12> k_zero_nonce{};

}  // namespace

// Checks layout only. Nothing in the result is authenticated until open_payload has compared the
// MAC.
std::optional<Header> parse_header(ByteView file) {
    const std::string_view text = as_text(file);
    if (!text.starts_with(k_version_line)) return std::nullopt;
    Header header;
    std::size_t at = k_version_line.size();
    while (text.substr(at).starts_with("-> ")) {
        auto stanza = read_stanza(text, at);
        if (!stanza) return std::nullopt;
        header.stanzas.push_back(std::move(*stanza));
    }
    const auto footer = line_at(text, at);
    if (!footer || !footer->starts_with("--- ")) return std::nullopt;
    // The MAC covers everything up to and including the three dashes, but not the space after
    // them; encrypt_with_passphrase hashes the same bytes.
    header.mac_input_size = at + 3;
    auto mac = raw_b64_decode(footer->substr(4));
    if (!mac || mac->size() != 32) return std::nullopt;
    header.mac = std::move(*mac);
    header.payload_offset = at + footer->size() + 1;
    return header;
}

std::optional<SecretBytes> open_payload(ByteView file, const Header& header, std::span<const std::uint8_t, 16> file_key) {
    const SecretArray<32> mac_key = hkdf32({}, file_key, "header");
    const auto mac = crypto::hmac_sha256(mac_key.view(), file.first(header.mac_input_size));
    // The lengths are compared first because constant_time_equal reads mac.size() bytes from both
    // sides.
    if (header.mac.size() != mac.size() || !constant_time_equal(mac.data(), header.mac.data(), mac.size()))
        return std::nullopt;
    if (file.size() < header.payload_offset + k_nonce) return std::nullopt;
    const ByteView nonce = file.subspan(header.payload_offset, k_nonce);
    const ByteView sealed = file.subspan(header.payload_offset + k_nonce);
    const SecretArray<32> key = hkdf32(nonce, file_key, "payload");
    // At least one chunk; every chunk but the last is full; the last is
    // empty only when it is the only one.
    // Checked before any chunk is opened: the plaintext buffer is sized
    // from these counts.
    const std::size_t whole = k_chunk + k_tag;
    // Also keeps the arithmetic below from wrapping: with no bytes there would be 0 chunks, and
    // chunks - 1 would underflow.
    if (sealed.size() < k_tag) return std::nullopt;
    // Rounds up. 65652 sealed bytes make 2 chunks, the last of 100 bytes, and 65652 - 32 = 65620
    // bytes of plaintext.
    const std::size_t chunks = (sealed.size() + whole - 1) / whole;
    const std::size_t last_size = sealed.size() - (chunks - 1) * whole;
    if (last_size < k_tag || (last_size == k_tag && chunks > 1)) return std::nullopt;
    SecretBytes plain(sealed.size() - chunks * k_tag);
    std::size_t in = 0, out = 0;
    for (std::size_t i = 0; i < chunks; ++i) {
        const bool last = i + 1 == chunks;
        const std::size_t size = last ? last_size : whole;
        const auto n = chunk_nonce(i, last);
        // The nonce comes from the chunk's place in the file, so a moved, repeated or missing
        // chunk fails its tag. On failure the plaintext opened so far is dropped with `plain`,
        // whose destructor wipes it.
        if (!chacha_open(key, n, sealed.subspan(in, size), plain.mut().data() + out)) return std::nullopt;
        in += size;
        out += size - k_tag;
    }
    return plain;
}

Result<Bytes> encrypt_with_passphrase(std::string_view passphrase, ByteView plaintext, unsigned work_factor) {
    if (work_factor < k_min_work_factor || work_factor > k_max_work_factor)
        return fail(ErrorKind::invalid, "the scrypt work factor must be 1 to 63");
    if (!sodium_ready()) return fail(ErrorKind::internal, "the cipher library did not start");
    SecretArray<16> file_key;
    random_fill(file_key.mut());
    std::array<std::uint8_t, 16> salt{};
    random_fill(salt);
    bool ok = false;
    const SecretArray<32> wrap_key = scrypt_key(passphrase, salt, work_factor, ok);
    if (!ok) return fail(ErrorKind::internal, "scrypt failed (not enough memory for this work factor?)");
    Bytes body(k_file_key + k_tag);
    chacha_seal(wrap_key, k_zero_nonce, file_key.view(), body.data());

    std::string header(k_version_line);
    header += "-> scrypt " + raw_b64(salt) + " " + std::to_string(work_factor) + "\n";
    const std::string wrapped = raw_b64(body);
    // The `<=` writes the empty closing line that read_body expects when the text is a multiple of
    // 64. The 32-byte body here encodes to 43 characters, so one short line results.
    for (std::size_t i = 0; i <= wrapped.size(); i += k_columns) header += wrapped.substr(i, k_columns) + "\n";
    header += "---";
    const SecretArray<32> mac_key = hkdf32({}, file_key.view(), "header");
    // The right side is computed in full before it is appended, so the MAC is taken over the
    // header ending in "---".
    header += " " + raw_b64(crypto::hmac_sha256(mac_key.view(), as_bytes(header))) + "\n";

    std::array<std::uint8_t, k_nonce> nonce{};
    random_fill(nonce);
    const SecretArray<32> key = hkdf32(nonce, file_key.view(), "payload");
    // Empty plaintext still gets one chunk, which is just a tag. 65536 bytes make one full chunk
    // with no empty one after it, as open_payload demands.
    const std::size_t chunks = plaintext.empty() ? 1 : (plaintext.size() + k_chunk - 1) / k_chunk;
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    std::size_t at = out.size();
    // Sized in advance because chacha_seal writes straight into the buffer. 100000 bytes make
    // chunks of 65536 and 34464 and add 32 bytes of tags.
    out.resize(at + plaintext.size() + chunks * k_tag);
    for (std::size_t i = 0; i < chunks; ++i) {
        const ByteView piece = plaintext.subspan(i * k_chunk, std::min(k_chunk, plaintext.size() - i * k_chunk));
        chacha_seal(key, chunk_nonce(i, i + 1 == chunks), piece, out.data() + at);
        at += piece.size() + k_tag;
    }
    return out;
}

Result<SecretBytes> decrypt_with_passphrase(std::string_view passphrase, ByteView file, unsigned max_work_factor) {
    if (!sodium_ready()) return fail(ErrorKind::internal, "the cipher library did not start");
    const auto header = parse_header(file);
    // A passphrase stanza must stand alone: a file that also names other
    // recipients is not one this system made.
    if (!header || header->stanzas.size() != 1) return std::unexpected(format_error());
    const Stanza& stanza = header->stanzas[0];
    if (stanza.args.size() != 3 || stanza.args[0] != "scrypt" || stanza.body.size() != k_file_key + k_tag)
        return std::unexpected(format_error());
    const auto salt = raw_b64_decode(stanza.args[1]);
    const auto work_factor = parse_work_factor(stanza.args[2]);
    if (!salt || salt->size() != 16 || !work_factor) return std::unexpected(format_error());
    // Tested before scrypt runs, since the factor is read from the file and sets how much time and
    // memory is spent.
    if (*work_factor > max_work_factor) return fail(ErrorKind::too_large, "the scrypt work factor is above the ceiling");
    bool ok = false;
    const SecretArray<32> wrap_key = scrypt_key(passphrase, *salt, *work_factor, ok);
    if (!ok) return fail(ErrorKind::internal, "scrypt failed (not enough memory for this work factor?)");
    SecretArray<16> file_key;
    // A wrong passphrase and an altered stanza look the same here: in both cases the tag does not
    // match.
    if (!chacha_open(wrap_key, k_zero_nonce, stanza.body, file_key.data()))
        return fail(ErrorKind::invalid, "no stanza opens with this passphrase");
    // The header MAC can be checked only now, as its key derives from the file key just unwrapped.
    // A failure from here on is reported as a corrupt file, not as a wrong passphrase.
    auto plain = open_payload(file, *header, file_key.view());
    if (!plain) return std::unexpected(format_error());
    return std::move(*plain);
}

std::string armor(ByteView binary) {
    const std::string encoded = base64_encode(binary);
    std::string out(k_armor_begin);
    out += "\n";
    // Unlike the stanza body, a last line of exactly 64 characters gets no empty line after it,
    // and dearmor refuses empty lines.
    for (std::size_t i = 0; i < encoded.size(); i += k_columns) out += encoded.substr(i, k_columns) + "\n";
    out += k_armor_end;
    out += "\n";
    return out;
}

// Tests only the beginning, so leading white space makes it false; dearmor then requires the whole
// first line to match.
bool looks_armored(std::string_view text) { return text.starts_with(k_armor_begin); }

std::optional<Bytes> dearmor(std::string_view text) {
    std::size_t at = 0;
    const auto begin = line_at(text, at);
    if (!begin || *begin != k_armor_begin) return std::nullopt;
    at += begin->size() + 1;
    std::string encoded;
    bool short_seen = false;
    for (;;) {
        const auto line = line_at(text, at);
        // Text that runs out before the end line, or an end line without its line feed, gives
        // none.
        if (!line) return std::nullopt;
        at += line->size() + 1;
        // Compared before the length rules, since the end line is shorter than 64 characters and
        // would otherwise be taken as data.
        if (*line == k_armor_end) break;
        // Every line is full but the last one before the end line.
        if (short_seen || line->empty() || line->size() > k_columns) return std::nullopt;
        // Once a short line is seen, the next line has to be the end line.
        short_seen = line->size() < k_columns;
        encoded.append(*line);
    }
    if (encoded.empty()) return std::nullopt;
    const auto rest = text.substr(at);
    // After the end line white space is allowed, but anything else makes the whole text
    // unreadable.
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }))
        return std::nullopt;
    return base64_decode(encoded);
}

}  // namespace tarnwick::age
