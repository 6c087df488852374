#pragma once
// A scripted reflector on loopback for the link's tests: a link socket and
// a relay socket, each read by a thread of its own. What arrives is kept
// and can be waited for; `answer` decides what goes back to a datagram on
// the link socket, and `send` speaks to the link unasked. Waits are on
// events; the limit only turns a hang into a failure.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "net/reflect_wire.hpp"

namespace tarnwick::net::test {

struct Heard {
    Bytes bytes;
    reflect::Address from;
};

// A UDP socket on loopback that keeps what it hears.
class Ear {
public:
    explicit Ear(bool v6 = false, std::uint16_t port = 0, bool any = false) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        reflect::Address at = reflect::Address::v4(any ? 0 : 127, 0, 0, any ? 0 : 1, port);
        if (v6) {
            at = reflect::Address{};
            at.v6 = true;
            if (!any) at.ip[15] = 1;
            at.port = port;
        }
        sockaddr_storage s{};
        const auto len = at.to_sockaddr(s);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&s), len) != 0) ADD_FAILURE() << "bind";
        socklen_t got = sizeof s;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &got);
        address_ = *reflect::Address::from_sockaddr(s);
        thread_ = std::thread([this] { run(); });
    }
    ~Ear() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    const reflect::Address& address() const { return address_; }
    int fd() const { return fd_; }

    void send(ByteView bytes, const reflect::Address& to) const {
        sockaddr_storage s{};
        const auto len = to.to_sockaddr(s);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&s), len);
    }
    // Waits until `count` datagrams that `match` were heard; gives them all.
    std::vector<Heard> wait(std::size_t count, std::function<bool(const Heard&)> match = {}) {
        std::unique_lock lock(mutex_);
        std::vector<Heard> out;
        const bool ok = cv_.wait_for(lock, std::chrono::seconds(30), [&] {
            out.clear();
            for (const auto& h : heard_)
                if (!match || match(h)) out.push_back(h);
            return out.size() >= count;
        });
        if (!ok) ADD_FAILURE() << "heard " << out.size() << " of " << count;
        return out;
    }
    std::vector<Heard> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    // What goes back to each datagram heard.
    void answer(std::function<std::vector<Bytes>(const Heard&)> with) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(with);
    }

private:
    void run() {
        std::vector<std::uint8_t> buffer(65536);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            if (n < 0) continue;
            Heard h{Bytes(buffer.begin(), buffer.begin() + n), *reflect::Address::from_sockaddr(from)};
            std::function<std::vector<Bytes>(const Heard&)> with;
            {
                std::lock_guard lock(mutex_);
                heard_.push_back(h);
                with = answer_;
            }
            cv_.notify_all();
            if (with)
                for (const auto& reply : with(h)) send(reply, h.from);
        }
    }

    int fd_ = -1;
    reflect::Address address_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Heard> heard_;
    std::function<std::vector<Bytes>(const Heard&)> answer_;
    std::thread thread_;
};

inline bool is_register(const Heard& h) { return h.bytes == reflect::register_frame(); }

inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void put64(Bytes& b, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_address(Bytes& b, const reflect::Address& a) {
    b.push_back(a.v6 ? 16 : 4);
    b.insert(b.end(), a.ip.begin(), a.ip.begin() + (a.v6 ? 16 : 4));
    put16(b, a.port);
}

// An allocated message: the relay port, then optionally the seen address
// and the budget.
inline Bytes allocated(std::uint16_t relay_port, std::optional<reflect::Address> seen = std::nullopt,
                       std::optional<reflect::Budget> budget = std::nullopt) {
    Bytes b = {0, 0, 0, 0, 2};
    put16(b, relay_port);
    if (!seen) return b;
    put_address(b, *seen);
    if (!budget) return b;
    b.push_back(0xEE);  // skipped
    put64(b, budget->burst);
    put64(b, budget->rate);
    put64(b, budget->left);
    put64(b, budget->spent);
    return b;
}

inline Bytes control(std::uint8_t kind, ByteView rest = {}) {
    Bytes b = {0, 0, 0, 0, kind};
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

inline Bytes door_seen(const std::array<std::uint8_t, 12>& txid, const reflect::Address& at) {
    Bytes b = {0, 0, 0, 0, 7};
    b.insert(b.end(), txid.begin(), txid.end());
    put_address(b, at);
    return b;
}

inline Bytes flow_opened(std::uint32_t flow, const reflect::Address& peer) {
    Bytes b = reflect::frame(0, {});
    b.push_back(8);
    const Bytes id = reflect::frame(flow, {});
    b.insert(b.end(), id.begin(), id.end());
    put_address(b, peer);
    return b;
}

}  // namespace tarnwick::net::test
