#pragma once
// The accepting side of a bench's server on our transport: every
// connection's session is accepted, whatever its path, and every stream of
// it is handed to `on_stream`, a callable taking a net::Stream. Runs on the
// server's loop thread; `on_stream` must not block.

#include <memory>
#include <utility>

#include "net/transport.hpp"

namespace tarnwick::bench {

template <class OnStream>
void accept_streams_of(net::Session session, std::shared_ptr<OnStream> on_stream) {
    session.accept_stream([session, on_stream](Result<net::Stream> s) {
        if (!s) return;
        accept_streams_of(session, on_stream);
        (*on_stream)(*s);
    });
}

template <class OnStream>
void accept_streams(net::Server server, std::shared_ptr<OnStream> on_stream) {
    server.next_connection([server, on_stream](Result<net::Incoming> in) {
        if (!in) return;
        accept_streams(server, on_stream);
        in->session_request([on_stream](Result<net::SessionRequest> r) {
            if (r) accept_streams_of(r->accept(), on_stream);
        });
    });
}

template <class OnStream>
void accept_streams(net::Server server, OnStream on_stream) {
    accept_streams(std::move(server), std::make_shared<OnStream>(std::move(on_stream)));
}

}  // namespace tarnwick::bench
