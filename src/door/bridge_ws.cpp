#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "door/bridge_parts.hpp"

namespace tarnwick::door::bridge {
namespace {

std::string unbracketed(const std::string& host) {
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

}  // namespace

awaitable<void> Bridge::writer(Ws& ws) {
    Out next;
    while (co_await take(next)) {
        error_code wrote;
        if (next.ping) {
            auto pinged = co_await ws.async_ping(websocket::ping_data(), tuple_awaitable);
            wrote = std::get<0>(pinged);
        } else {
            ws.binary(true);
            auto written = co_await ws.async_write(asio::buffer(next.bytes), tuple_awaitable);
            wrote = std::get<0>(written);
        }
        if (wrote) break;
    }
    out.close();  // later sends report not sent; the next tick ends the bridge
    stop_sending(ws);
}

Event Bridge::binary_event(const beast::flat_buffer& buffer) {
    return Event{Event::What::binary, beast::buffers_to_string(buffer.data())};
}

awaitable<void> Bridge::reader(Ws& ws) {
    beast::flat_buffer buffer;
    Event event;
    for (;;) {
        auto read = co_await ws.async_read(buffer, tuple_awaitable);
        if (std::get<0>(read)) break;
        if (ws.got_binary()) {
            event = binary_event(buffer);
            if (!co_await post_event(event)) co_return;
        }
        buffer.consume(buffer.size());
    }
    event = Event{};
    co_await post_event(event);
}

void Bridge::spawn_helpers(Ws& ws, const std::shared_ptr<Done>& wrote, const std::shared_ptr<Done>& read) {
    auto self = shared_from_this();
    asio::co_spawn(exec, writer(ws), [wrote, self](std::exception_ptr) { wrote->try_send(error_code{}); });
    asio::co_spawn(exec, reader(ws), [read, self](std::exception_ptr) { read->try_send(error_code{}); });
    asio::co_spawn(exec, ticks(), [self](std::exception_ptr) {});
}

awaitable<void> Bridge::serve(Ws& ws) {
    ws.read_message_max(k_max_message + 64);
    // The writer and the reader each say when they are done.
    std::shared_ptr<Done> wrote = new_done(), read = new_done();
    spawn_helpers(ws, wrote, read);
    Event event;
    Out ping;
    for (;;) {
        if (!co_await next_event(event) || event.what == Event::What::end) break;
        if (event.what == Event::What::binary) {
            take_binary(event);
            continue;
        }
        if (core.idle_over(in.env->steady_now())) break;
        ping.ping = true;
        if (!co_await put(ping)) break;
    }
    core.end();
    out.close();
    co_await wrote->async_receive(tuple_awaitable);
    ticker.cancel();
    events.close();
    close_socket(ws);
    // The stream lives in the caller's frame: no operation may outlive it.
    co_await read->async_receive(tuple_awaitable);
}

awaitable<Result<void>> Bridge::greet(Ws& ws, const Target& target) {
    auto shook = co_await ws.async_handshake(target.authority, target.path, tuple_awaitable);
    if (std::get<0>(shook)) co_return std::unexpected(failed(std::get<0>(shook)));
    ws.binary(true);
    auto sent = co_await ws.async_write(asio::buffer(in.wake), tuple_awaitable);
    if (std::get<0>(sent)) co_return std::unexpected(failed(std::get<0>(sent)));
    co_return Result<void>{};
}

awaitable<Result<tcp::socket>> Bridge::connect(const Target& target) {
    tcp::resolver resolver(exec);
    const std::string host = unbracketed(target.host), port = std::to_string(target.port);
    auto resolved = co_await resolver.async_resolve(host, port, tuple_awaitable);
    if (std::get<0>(resolved) || std::get<1>(resolved).empty()) co_return std::unexpected(unresolved());
    tcp::socket socket(exec);
    auto connected = co_await asio::async_connect(socket, std::get<1>(resolved), tuple_awaitable);
    if (std::get<0>(connected)) co_return std::unexpected(failed(std::get<0>(connected)));
    co_return socket;
}

Result<std::unique_ptr<Ws>> Bridge::websocket_on(tcp::socket& socket, const Target& target) {
    if (!target.tls) return std::make_unique<Ws>(net::plain_edge(std::move(socket)));
    auto edge = net::tls_client_edge(std::move(socket), unbracketed(target.host));
    if (!edge) return std::unexpected(edge.error());
    return std::make_unique<Ws>(std::move(*edge));
}

awaitable<Result<void>> Bridge::connect_and_serve() {
    auto target = parse_url(in.url);
    if (!target) co_return std::unexpected(target.error());
    auto connected = co_await connect(*target);
    if (!connected) co_return std::unexpected(connected.error());
    auto ws = websocket_on(*connected, *target);
    if (!ws) co_return std::unexpected(ws.error());
    if (target->tls) {
        auto secured = co_await (*ws)->next_layer().async_handshake(tuple_awaitable);
        if (std::get<0>(secured)) co_return std::unexpected(failed(std::get<0>(secured)));
    }
    auto greeted = co_await greet(**ws, *target);
    if (!greeted) co_return greeted;
    co_await serve(**ws);
    co_return Result<void>{};
}

}  // namespace tarnwick::door::bridge
