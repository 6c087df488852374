/*
 * Builds replies and their header lines, shrinks or cleans what they carry, and gathers a
 * request's bytes on the way in. A request goes through feed() piece by piece and ends in
 * finish(), which gives either the text or a 413. A reply made by a verb can be read whole with
 * into_once() and then packed by gzipped_if_asked(), which looks only at the Bytes form, so a file
 * reply must be read first to be compressed. Most of this works on its arguments alone; the byte
 * meter and the tally of silent connections are shared by the process.
 */
#include "door/reply.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>

#include "diag/meter.hpp"
#include "door/line.hpp"
#include "util/log.hpp"
#include "util/part_buffers.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {
namespace fs = std::filesystem;

Reply Reply::bytes(std::uint16_t status, std::string content_type, std::string body) {
    return Reply{Bytes{status, std::move(content_type), std::move(body)}};
}

Reply Reply::json(std::uint16_t status, const tarnwick::json& value) {
    return bytes(status, "application/json", to_compact(value));
}

Reply Reply::json(std::uint16_t status, const ordered_json& value) {
    return bytes(status, "application/json", to_compact(value));
}

// The length counts body bytes as they will be sent, so the header must be made after any
// compression. A watch has no known end and gives -1.
std::string Reply::header() const {
    struct Visitor {
        std::string operator()(const Bytes& b) const {
            return std::to_string(b.status) + " " + std::to_string(b.body.size()) + " " + b.content_type + "\n";
        }
        std::string operator()(const Watch&) const { return "200 -1 application/x-ndjson\n"; }
        std::string operator()(const File& f) const {
            return "200 " + std::to_string(f.length) + " " + f.content_type + "\n";
        }
    };
    return std::visit(Visitor{}, form);
}

Reply Reply::into_once() && {
    auto* file = std::get_if<File>(&form);
    if (file == nullptr) return std::move(*this);
    // The recorded length is tested before anything is read, so a file above the limit costs no
    // memory.
    if (file->length > k_max_once_file) return text(413, "too large to send this way");
    std::ifstream in(file->path, std::ios::binary);
    std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A stream that failed to open reads as an empty body, so only this test tells a missing file
    // from an empty one.
    if (!in.is_open() || in.bad()) return text(404, "not found");
    return bytes(200, std::move(file->content_type), std::move(body));
}

std::string_view content_type(const fs::path& path) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {"js", "text/javascript; charset=utf-8"},   {"mjs", "text/javascript; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},        {"html", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},         {"md", "text/plain; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},       {"csv", "text/plain; charset=utf-8"},
        {"json", "application/json"},               {"jsonl", "application/json"},
        {"wasm", "application/wasm"},               {"pdf", "application/pdf"},
        {"svg", "image/svg+xml"},                   {"png", "image/png"},
        {"jpg", "image/jpeg"},                      {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},                       {"ico", "image/x-icon"},
        {"webp", "image/webp"},                     {"mp4", "video/mp4"},
        {"m4v", "video/mp4"},                       {"webm", "video/webm"},
        {"mp3", "audio/mpeg"},                      {"wav", "audio/wav"},
        {"woff", "font/woff"},                      {"woff2", "font/woff2"},
    };
    const std::string name = path.filename().string();
    // Only the last dot counts: "a.min.JS" is looked up as "js". "README" and "notes." have no
    // extension and get the general binary type.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return "application/octet-stream";
    std::string extension = name.substr(dot + 1);
    if (extension.empty() || !utf8_valid(extension)) return "application/octet-stream";
    // Only ASCII letters are lowered, so the result does not depend on the locale.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    for (const auto& [ext, type] : types) {
        if (ext == extension) return type;
    }
    return "application/octet-stream";
}

namespace {

// Formats such as PNG or MP4 are already compressed and would gain little, so they are left out.
bool compressible(std::string_view type) {
    if (type.starts_with("text/")) return true;
    for (const std::string_view word : {"javascript", "json", "svg", "xml", "wasm"}) {
        if (type.find(word) != std::string_view::npos) return true;
    }
    return false;
}

bool asks_gzip(std::string_view line_text) {
    const Line line = Line::parse(line_text);
    // The verb is skipped; named words count too, so look at every piece.
    std::size_t start = 0;
    bool first = true;
    // The loop runs one step past the end so that the last word is closed like the others. In "GET
    // a z:gzip" the third piece matches; the same word in the verb's place does not.
    for (std::size_t i = 0; i <= line.text.size(); ++i) {
        char32_t c = 0;
        const bool white = i == line.text.size() ||
                           (utf8_sequence(line.text, i, c) != 0 && is_white_space(c));
        if (!white) continue;
        if (i > start) {
            if (!first && line.text.substr(start, i - start) == "z:gzip") return true;
            first = false;
        }
        start = i + 1;
    }
    return false;
}

// One gzip member at level 6; none when the library fails.
std::optional<std::string> gzip(std::string_view body) {
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer in place of
    // its own.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    std::string out;
    out.reserve(body.size() / 3);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    std::array<char, 16384> chunk{};
    int status = Z_OK;
    // All input is given at once with Z_FINISH. Z_OK means that output is still pending, so each
    // turn offers the whole 16 KiB chunk again and keeps the part that was filled. Any status but
    // Z_STREAM_END after the loop makes the result unusable.
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(chunk.data());
        z.avail_out = chunk.size();
        status = deflate(&z, Z_FINISH);
        out.append(chunk.data(), chunk.size() - z.avail_out);
    }
    deflateEnd(&z);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace

Reply gzipped_if_asked(std::string_view line_text, Reply reply) {
    const auto* b = std::get_if<Reply::Bytes>(&reply.form);
    // Small bodies are passed over because gzip's own overhead eats the gain. The line is parsed
    // last, only when the reply could be packed at all.
    if (b == nullptr || b->status != 200 || !compressible(b->content_type) || b->body.size() < 1024 ||
        !asks_gzip(line_text)) {
        return reply;
    }
    auto packed = gzip(b->body);
    // A body that did not shrink goes out as it was, without the mark in its content type by which
    // the receiver knows to unpack.
    if (!packed || packed->size() >= b->body.size()) return reply;
    return Reply::bytes(200, b->content_type + "; z=gzip", std::move(*packed));
}

std::string ndjson(const store::Op& op) {
    std::string line;
    op.append_json_text(line);
    line += '\n';
    // Relaxed order is enough, as the count guards no other data.
    meter::DOOR_OUT.fetch_add(line.size(), std::memory_order_relaxed);
    return line;
}

void RequestReader::feed(std::string_view data) {
    if (too_large_) return;
    // The limit itself is still allowed; only a byte beyond it trips this. From then on held()
    // falls to at most 4096 and later pieces are ignored.
    if (held_ + data.size() > k_max_request) {
        // Past the limit only the first bytes are kept: the memory goes,
        // not only the length. Chunks fill in turn, so the first holds them.
        std::string first = !whole_.empty() ? whole_.substr(0, k_kept_when_too_large)
                            : chunks_.empty() ? std::string()
                                              : chunks_.front().substr(0, k_kept_when_too_large);
        parts::give(std::move(whole_));
        // If 100 bytes were held, 3996 more are taken from this piece.
        first.append(data.substr(0, k_kept_when_too_large - first.size()));
        held_ = first.size();
        chunks_.clear();
        chunks_.shrink_to_fit();
        chunks_.push_back(std::move(first));
        too_large_ = true;
        return;
    }
    // The chunks are copied over in order and dropped, so the bytes sit in one place or the other,
    // not in both. held_ is unchanged by the move, since it counts bytes and not where they are.
    if (whole_.empty() && held_ + data.size() >= parts::k_kept_from) {
        whole_ = parts::take_text(k_part_room);
        for (const auto& chunk : chunks_) whole_ += chunk;
        chunks_.clear();
    }
    held_ += data.size();
    if (!whole_.empty()) {
        whole_.append(data);
        return;
    }
    while (!data.empty()) {
        if (chunks_.empty() || chunks_.back().size() == k_chunk) {
            chunks_.emplace_back();
            chunks_.back().reserve(k_chunk);
        }
        std::string& last = chunks_.back();
        // With 65,000 bytes in the last chunk and 1,000 arriving, 536 fill it and 464 open the
        // next. No chunk outgrows its reserve, so none is reallocated.
        const std::size_t n = std::min(data.size(), k_chunk - last.size());
        last.append(data.substr(0, n));
        data.remove_prefix(n);
    }
}

std::string RequestReader::joined() && {
    if (!whole_.empty()) return std::move(whole_);
    // A request that fits one chunk is moved out without a copy; one with no bytes gives an empty
    // text.
    if (chunks_.size() == 1) return std::move(chunks_.front());
    std::string out;
    out.reserve(held_);
    for (const auto& chunk : chunks_) out += chunk;
    return out;
}

std::variant<std::string, Reply> RequestReader::finish() && {
    if (too_large_) return Reply::text(413, "too large");
    return std::move(*this).joined();
}

namespace {

// The search goes on after the inserted text, so a replacement that contains the searched words is
// not replaced again. An empty search text would match everywhere without end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The folder as written and as the system resolves it, longest first.
std::vector<std::string> spellings(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    if (folder.empty()) return out;
    std::string plain = folder.lexically_normal().string();
    while (plain.size() > 1 && plain.ends_with('/')) plain.pop_back();
    out.push_back(plain);
    std::error_code ec;
    const std::string resolved = std::filesystem::weakly_canonical(folder, ec).string();
    if (!ec && !resolved.empty() && resolved != plain) out.push_back(resolved);
    // A short spelling can sit inside a longer one. With "/private/tmp/x" and "/tmp/x", replacing
    // the short one first would leave "/private" behind.
    std::ranges::sort(out, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

}  // namespace

std::string without_local_paths(std::string text, const std::filesystem::path& space_folder,
                                const std::filesystem::path& data_root) {
    // The form with a slash goes first: "/srv/box/a.txt" becomes "a.txt", and only a bare
    // "/srv/box" becomes "the space". The space is handled before the data root, because a space
    // folder inside that root would no longer match once the root's part was rewritten.
    for (const auto& folder : spellings(space_folder)) {
        replace_all(text, folder + "/", "");
        replace_all(text, folder, "the space");
    }
    for (const auto& folder : spellings(data_root)) replace_all(text, folder, "this device's data");
    return text;
}

Error gone() { return Error{ErrorKind::io, "this device is stopping"}; }

std::optional<std::string> Silent::count(bool relayed, bool this_machine, std::string_view peer_ip,
                                         std::chrono::steady_clock::time_point now) {
    if (relayed) {
        ++relayed_;
    } else if (this_machine) {
        ++local_;
    } else {
        ++elsewhere_;
    }
    // The first call reports at once. With calls at 0, 100 and 600 seconds, the first line counts
    // one connection, the second call only tallies, and the third line counts two.
    if (last_report_ && now - *last_report_ < k_silent_report_every) return std::nullopt;
    last_report_ = now;
    std::string line = "door: closed connections that asked nothing in " + std::to_string(k_ask_within.count()) +
                       " s: " + std::to_string(relayed_) + " through a relay, " + std::to_string(local_) +
                       " from this computer, " + std::to_string(elsewhere_) + " from elsewhere";
    // The address is that of the connection counted just now, and is left off when it came through
    // a relay.
    if (!relayed) line += ", the last from " + std::string(peer_ip);
    line += "\n";
    relayed_ = local_ = elsewhere_ = 0;
    return line;
}

void said_nothing(bool relayed, bool this_machine, std::string_view peer_ip) {
    static std::mutex mutex;
    static Silent silent;
    std::lock_guard lock(mutex);
    auto line = silent.count(relayed, this_machine, peer_ip, std::chrono::steady_clock::now());
    constexpr std::string_view area = "door: ";
    // diag gets the area by itself, so the line's leading "door: " and its final newline are cut
    // off. The text built in count() must keep that prefix.
    if (line) diag("door", std::string_view(*line).substr(area.size(), line->size() - area.size() - 1));
}

}  // namespace tarnwick::door
