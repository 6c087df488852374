#pragma once
// A door on our transport that moves one file from memory, for measuring
// files in parts without a disk on the door's side: GET answers the part
// asked for out of the file held in memory; PUT.PART counts what it was
// given at the offset it asked for (`have`) and answers 202 until the whole
// size is in, then 200. Every session is accepted; its link proof and any
// other line get "200 {}". Its connections run on a loop thread of its own.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "door_side.hpp"
#include "net/transport.hpp"
#include "stream_server.hpp"

// g++ 12 warns wrongly that a chunk inside std::expected may be used
// uninitialised once these callbacks are inlined into one another.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarnwick::bench {

class FileDoor {
public:
    FileDoor(const net::TlsIdentity& identity, std::string file) : state_(std::make_shared<State>()) {
        state_->file = std::move(file);
        auto fd = net::bind_udp("127.0.0.1", 0);
        if (!fd) die(fd.error().message);
        auto server = net::Server::open(loop_.io, *fd, identity);
        if (!server) die(server.error().message);
        state_->server = *server;
        accept(state_);
    }
    ~FileDoor() { state_->server.close(); }
    std::uint16_t port() const { return state_->server.local_port(); }
    // Forgets what was uploaded.
    void reset() { state_->have.store(0); }
    const std::string& file() const { return state_->file; }

private:
    struct State {
        net::Server server;
        std::string file;
        std::atomic<std::uint64_t> have{0};
    };

    static std::uint64_t number_of(const std::string& line, const std::string& name) {
        const auto at = line.find(name + "=");
        return at == std::string::npos ? 0 : std::stoull(line.substr(at + name.size() + 1));
    }
    static Bytes reply(int status, std::string_view body) {
        const std::string head = std::to_string(status) + " " + std::to_string(body.size()) + " application/octet-stream\n";
        Bytes out;
        out.reserve(head.size() + body.size());
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    static Bytes answer(State& s, const std::string& request) {
        const std::size_t cut = request.find('\n');
        const std::string line = request.substr(0, cut);
        if (line.starts_with("GET ")) {
            const auto at = number_of(line, "at"), len = number_of(line, "len");
            if (at >= s.file.size()) return reply(404, "no such part");
            return reply(200, std::string_view(s.file).substr(at, len));
        }
        if (line.starts_with("PUT.PART ")) {
            const auto at = number_of(line, "at"), n = number_of(line, "n");
            const std::uint64_t body = cut == std::string::npos ? 0 : request.size() - cut - 1;
            if (at != n && at == s.have.load()) s.have += body;
            if (s.have.load() >= n) return reply(200, "");
            return reply(202, R"({"have":)" + std::to_string(s.have.load()) + "}");
        }
        return reply(200, "{}");
    }
    static void read_all(net::Stream stream, std::shared_ptr<std::string> into, std::function<void()> done) {
        stream.read(1 << 20, [stream, into, done = std::move(done)](Result<net::Chunk> chunk) mutable {
            if (!chunk) return;
            into->append(as_text(chunk->data));
            if (chunk->fin) return done();
            read_all(stream, into, std::move(done));
        });
    }
    static void accept(std::shared_ptr<State> s) {
        accept_streams(s->server, [s](net::Stream stream) {
            auto request = std::make_shared<std::string>();
            read_all(stream, request, [s, stream, request]() mutable {
                stream.write(answer(*s, *request), [stream](Result<void>) mutable { stream.finish(); });
            });
        });
    }

    Loop loop_;
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::bench
