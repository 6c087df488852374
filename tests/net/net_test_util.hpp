#pragma once
// A running io_context, a test certificate, an echo-style server and small
// waits on callbacks for the transport tests. Waits are on events; the time
// limit only turns a hang into a failure.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "door/cert.hpp"
#include "net/transport.hpp"
#include "util/encoding.hpp"

namespace tarnwick::net::test {

inline constexpr auto k_hang = std::chrono::seconds(30);

template <class T>
T await(std::future<T>& f) {
    if (f.wait_for(k_hang) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within " << k_hang.count() << " s";
        std::abort();
    }
    return f.get();
}

// One certificate for all tests of a program: minting is the slow part.
inline const door::KeptCert& test_cert() {
    static const door::KeptCert cert = *door::KeptCert::mint({"localhost", "127.0.0.1", "::1"});
    return cert;
}
inline TlsIdentity test_identity() { return test_cert().identity()->first; }
inline CertHash test_pin() { return test_cert().identity()->second; }

class Runner {
public:
    explicit Runner(int threads = 2) : guard_(io.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Runner() {
        guard_.reset();
        io.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// Reads a stream to its end; gives the bytes, or the error that ended it.
// (Shared, since g++ 12 warns wrongly of a vector inside std::expected.)
using Body = std::shared_ptr<Bytes>;
inline void read_all(Stream stream, Body into, std::function<void(Result<Body>)> done) {
    stream.read(1 << 20, [stream, into, done = std::move(done)](Result<Chunk> chunk) mutable {
        if (!chunk) return done(std::unexpected(chunk.error()));
        into->insert(into->end(), chunk->data.begin(), chunk->data.end());
        if (chunk->fin) return done(into);
        read_all(stream, into, std::move(done));
    });
}

// Writes all of `data` in pieces, then finishes.
inline void write_all(Stream stream, std::shared_ptr<const Bytes> data, std::size_t at, std::size_t piece,
                      std::function<void(Result<void>)> done) {
    if (at >= data->size()) {
        stream.finish();
        return done({});
    }
    const std::size_t n = std::min(piece, data->size() - at);
    Bytes chunk(data->begin() + static_cast<std::ptrdiff_t>(at), data->begin() + static_cast<std::ptrdiff_t>(at + n));
    stream.write(std::move(chunk), [stream, data, at, n, piece, done = std::move(done)](Result<void> r) mutable {
        if (!r) return done(r);
        write_all(stream, data, at + n, piece, std::move(done));
    });
}

// The whole reply to one request on a stream of its own, or the
// transport's error text.
inline std::string ask(Session session, const std::string& request) {
    std::promise<std::string> p;
    auto f = p.get_future();
    session.open_stream([&p, request](Result<Stream> s) {
        if (!s) return p.set_value(s.error().message);
        s->write(to_bytes(request), [s = *s, &p](Result<void>) mutable {
            s.finish();
            read_all(s, std::make_shared<Bytes>(),
                     [&p](Result<Body> r) { p.set_value(r ? std::string(as_text(**r)) : r.error().message); });
        });
    });
    return await(f);
}

}  // namespace tarnwick::net::test
