#include "util/part_buffers.hpp"

#include <mutex>
#include <vector>

namespace tarnwick::parts {
namespace {

template <class Buffer>
struct Kept {
    std::vector<Buffer> buffers;
};

std::mutex g_guard;
Kept<Bytes> g_bytes;
Kept<std::string> g_text;
bool g_taken = false;  // since the last `let_go_idle`

// Capacities are rounded up, so that the parts of one file (whose request
// heads differ by a few bytes) find each other's buffers.
constexpr std::size_t k_round = 64 * 1024;

template <class Buffer>
Buffer take(Kept<Buffer>& kept, std::size_t capacity) {
    capacity = (capacity + k_round - 1) / k_round * k_round;
    Buffer out;
    {
        std::lock_guard lock(g_guard);
        g_taken = true;
        for (auto it = kept.buffers.begin(); it != kept.buffers.end(); ++it) {
            if (it->capacity() < capacity) continue;
            out = std::move(*it);
            kept.buffers.erase(it);
            break;
        }
    }
    out.clear();
    // Made outside the lock: a new buffer costs the system a mapping.
    if (out.capacity() < capacity) out.reserve(capacity);
    return out;
}

template <class Buffer>
void keep(Kept<Buffer>& kept, Buffer&& buffer) {
    Buffer let_go;  // freed after the lock is left
    const std::size_t capacity = buffer.capacity();
    if (capacity >= k_kept_from && capacity <= k_kept_upto) {
        buffer.clear();
        std::lock_guard lock(g_guard);
        if (kept.buffers.size() < k_kept_most) {
            kept.buffers.push_back(std::move(buffer));
            buffer = Buffer();
            return;
        }
    }
    let_go = std::move(buffer);
    buffer = Buffer();
}

template <class Buffer>
std::size_t bytes_of(const Kept<Buffer>& kept) {
    std::size_t n = 0;
    for (const auto& b : kept.buffers) n += b.capacity();
    return n;
}

}  // namespace

Bytes take_bytes(std::size_t capacity) { return take(g_bytes, capacity); }
std::string take_text(std::size_t capacity) { return take(g_text, capacity); }

void give(Bytes&& buffer) { keep(g_bytes, std::move(buffer)); }
void give(std::string&& buffer) { keep(g_text, std::move(buffer)); }

std::size_t let_go_idle() {
    std::vector<Bytes> bytes;
    std::vector<std::string> text;
    {
        std::lock_guard lock(g_guard);
        if (g_taken) {
            g_taken = false;
            return 0;
        }
        bytes.swap(g_bytes.buffers);
        text.swap(g_text.buffers);
    }
    std::size_t n = 0;
    for (const auto& b : bytes) n += b.capacity();
    for (const auto& t : text) n += t.capacity();
    return n;
}

std::size_t kept_bytes() {
    std::lock_guard lock(g_guard);
    return bytes_of(g_bytes) + bytes_of(g_text);
}

}  // namespace tarnwick::parts
