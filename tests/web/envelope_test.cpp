// The sealed envelope through the real HTTP server on loopback: the
// preflight, a sealed reply that opens to the door's answer, the bare
// refusals without CORS headers, the path segment's decoding, and a sealed
// watch streamed frame by frame while other connections are served, ended
// when its client goes; and an open change stream closed by a close
// message when the server stops, in the clear and under TLS.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "daemon/door_here.hpp"
#include "daemon/owner.hpp"
#include "daemon/runtime.hpp"
#include "door/sealed.hpp"
#include "sealing.hpp"
#include "served_site.hpp"
#include "web/lan_tls.hpp"
#include "web/server.hpp"

namespace tarnwick::web::envelope_test {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::frame_length;
using tarnwick::testing::frame_line;
using tarnwick::testing::key_of;
using tarnwick::testing::seal;
using tarnwick::testing::unseal;

// A blocking client socket, in the clear or under TLS (the server's
// certificate taken as it is); reads give up after a long safety limit so
// that a broken server fails the test instead of hanging it.
class Client {
public:
    enum class Tls { off, on };
    explicit Client(std::uint16_t port, Tls tls = Tls::off) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (connected_ && tls == Tls::on) {
            context_ = SSL_CTX_new(TLS_client_method());
            ssl_ = SSL_new(context_);
            SSL_set_fd(ssl_, fd_);
            connected_ = SSL_connect(ssl_) == 1;
        }
    }
    ~Client() {
        close();
        if (ssl_) SSL_free(ssl_);
        if (context_) SSL_CTX_free(context_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool send(std::string_view bytes) {
        while (connected_ && !bytes.empty()) {
            const auto n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return connected_;
    }
    // More bytes into `raw`; false at the end or on an error.
    bool fill() {
        char buffer[65536];
        const auto n = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            if (ssl_) closed_cleanly_ = SSL_get_error(ssl_, static_cast<int>(n)) == SSL_ERROR_ZERO_RETURN;
            return false;
        }
        raw.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // The server's TLS close_notify came before the end.
    bool closed_cleanly() const { return closed_cleanly_; }

    std::string raw;

private:
    int fd_;
    bool connected_ = false;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    bool closed_cleanly_ = false;
};

struct Got {
    int status = 0;
    Headers headers;
    std::string body;  // as sent: chunked bodies are not decoded here
};

// The status and headers once the client holds them whole; they are taken
// off the front of its bytes.
std::optional<Got> read_head(Client& client) {
    std::size_t end;
    while ((end = client.raw.find("\r\n\r\n")) == std::string::npos)
        if (!client.fill()) return std::nullopt;
    const std::string head = client.raw.substr(0, end);
    client.raw.erase(0, end + 4);
    Got got;
    got.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        got.headers.emplace_back(line.substr(0, colon), value);
        at = next;
    }
    return got;
}

// One HTTP/1.1 chunk's data, taken off the front of the client's bytes.
std::optional<std::string> read_chunk(Client& client) {
    std::size_t line_end;
    while ((line_end = client.raw.find("\r\n")) == std::string::npos)
        if (!client.fill()) return std::nullopt;
    const std::size_t size = std::stoul(client.raw.substr(0, line_end), nullptr, 16);
    while (client.raw.size() < line_end + 2 + size + 2)
        if (!client.fill()) return std::nullopt;
    std::string data = client.raw.substr(line_end + 2, size);
    client.raw.erase(0, line_end + 2 + size + 2);
    return data;
}

std::string post_text(std::uint16_t port, std::string_view target, std::string_view body, bool send_body = true) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + (send_body ? std::string(body) : std::string());
}

class EnvelopeServer : public testing::ServedSite {
protected:
    std::shared_ptr<door::RowStore> notes() {
        auto store = live->shelf(door::Shelf{door::Shelf::Table{"notes"}});
        EXPECT_TRUE(store);
        return store ? *store : nullptr;
    }
    void put(const std::string& key) { ASSERT_TRUE(notes()->lock()->put("member:did:dht:vi", key, R"({"n":1})")); }

    // The whole answer to one request on its own connection.
    Got ask(const std::string& request) {
        Client client(port, tls());
        EXPECT_TRUE(client.send(request));
        auto got = read_head(client);
        if (!got) {
            ADD_FAILURE() << "no answer to " << request.substr(0, 40);
            return {};
        }
        while (client.fill()) {
        }
        got->body = std::move(client.raw);
        return *got;
    }

    Client::Tls tls() { return identity_ ? Client::Tls::on : Client::Tls::off; }

    std::optional<TlsIdentity> identity_;
};

TEST_F(EnvelopeServer, PreflightAnswersTheThreeHeadersWhateverTheAddress) {
    for (const char* address : {"space", "nobody"}) {
        const Got got = ask("OPTIONS /t/" + std::string(address) + " HTTP/1.1\r\nHost: localhost:" +
                            std::to_string(port) + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(got.status, 200) << address;
        EXPECT_EQ(header(got.headers, "access-control-allow-origin"), "*");
        EXPECT_EQ(header(got.headers, "access-control-allow-methods"), "POST, OPTIONS");
        EXPECT_EQ(header(got.headers, "access-control-allow-headers"), "content-type");
        EXPECT_EQ(header(got.headers, "content-length"), "0");
    }
}

TEST_F(EnvelopeServer, ASealedRequestOpensToTheDoorsReply) {
    put("a");
    for (const char* target : {"/t/space", "/t/sp%61ce"}) {
        const Got got = ask(post_text(port, target, seal(key_of(1), "KV.GET t/notes/a s:" + viewer, "space")));
        ASSERT_EQ(got.status, 200) << target;
        EXPECT_EQ(header(got.headers, "content-type"), "application/octet-stream");
        EXPECT_EQ(header(got.headers, "access-control-allow-origin"), "*");
        EXPECT_EQ(header(got.headers, "cache-control"), "no-store");
        for (const char* isolation : {"content-security-policy", "cross-origin-embedder-policy",
                                      "cross-origin-resource-policy", "cross-origin-opener-policy"})
            EXPECT_FALSE(header(got.headers, isolation)) << isolation;
        const auto reply = unseal(key_of(1), got.body, "space");
        ASSERT_TRUE(reply) << target;
        ASSERT_TRUE(reply->starts_with("200 ")) << *reply;
        EXPECT_EQ(json::parse(reply->substr(reply->find('\n') + 1))["key"], "t/notes/a") << *reply;
    }
}

// A body of known length is read straight into the request: its bytes may
// come with the head, in pieces after it, or with the next request behind
// them on the same connection.
TEST_F(EnvelopeServer, BodiesInPiecesAndRequestsBehindThemAreReadWhole) {
    put("a");
    put("b");
    const std::string first_body = seal(key_of(1), "KV.GET t/notes/a s:" + viewer, "space");
    const std::string second_body = seal(key_of(1), "KV.GET t/notes/b s:" + viewer, "space");
    std::string first = post_text(port, "/t/space", first_body);
    first.replace(first.find("Connection: close"), 17, "Connection: keep-alive");
    const std::string second = post_text(port, "/t/space", second_body);
    const std::size_t cut = first.size() - first_body.size() / 2;
    Client client(port, tls());
    ASSERT_TRUE(client.send(first.substr(0, cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the head read alone, most likely
    ASSERT_TRUE(client.send(first.substr(cut) + second));
    for (const char* key : {"t/notes/a", "t/notes/b"}) {
        auto got = read_head(client);
        ASSERT_TRUE(got) << key;
        ASSERT_EQ(got->status, 200) << key;
        const std::size_t length = std::stoul(std::string(header(got->headers, "content-length").value_or("0")));
        while (client.raw.size() < length)
            ASSERT_TRUE(client.fill()) << key;
        const auto reply = unseal(key_of(1), client.raw.substr(0, length), "space");
        client.raw.erase(0, length);
        ASSERT_TRUE(reply) << key;
        ASSERT_TRUE(reply->starts_with("200 ")) << *reply;
        EXPECT_EQ(json::parse(reply->substr(reply->find('\n') + 1))["key"], key) << *reply;
    }
}

TEST_F(EnvelopeServer, RefusalsAreBareStatuses) {
    const std::string good = seal(key_of(1), "KV.LIST t/notes/ s:" + viewer, "space");
    struct Case {
        std::string target, body;
        int status;
    };
    const Case cases[] = {
        {"/t/space", good.substr(0, 27), 403},
        {"/t/space", seal(key_of(1), "KV.LIST t/notes/", "other"), 403},
        {"/t/nobody", good, 404},
        {"/t/sp%FFace", good, 400},  // not UTF-8 once decoded
        {"/t/sp%zzace", good, 400},  // an escape that names no byte
    };
    for (const auto& c : cases) {
        const Got got = ask(post_text(port, c.target, c.body));
        EXPECT_EQ(got.status, c.status) << c.target << " " << c.body.size();
        EXPECT_FALSE(header(got.headers, "access-control-allow-origin")) << c.target;
        EXPECT_FALSE(header(got.headers, "content-type")) << c.target;
        EXPECT_TRUE(got.body.empty()) << c.target;
    }
    // One byte over the limit is refused from its length, the body unsent.
    const Got over = ask(post_text(port, "/t/space", std::string(door::k_max_envelope + 1, 'x'), false));
    EXPECT_EQ(over.status, 413);
    EXPECT_FALSE(header(over.headers, "access-control-allow-origin"));
}

TEST_F(EnvelopeServer, AWatchStreamsFramesUntilItsClientGoes) {
    put("a");
    const std::size_t listening = notes()->lock()->listeners();
    Client watcher(port);
    ASSERT_TRUE(watcher.send(post_text(port, "/t/space", seal(key_of(1), "KV.WATCH t/notes/ s:" + viewer, "space"))));
    const auto head = read_head(watcher);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(header(head->headers, "content-type"), door::k_sealed_stream_type);
    EXPECT_EQ(header(head->headers, "transfer-encoding"), "chunked");
    EXPECT_EQ(header(head->headers, "access-control-allow-origin"), "*");
    EXPECT_EQ(header(head->headers, "cache-control"), "no-store");
    EXPECT_FALSE(header(head->headers, "cross-origin-opener-policy"));

    // Frames may be split across chunks; they are put back together here.
    std::string pending;
    auto next_line = [&]() -> std::string {
        while (true) {
            const auto n = frame_length(pending);
            if (n && pending.size() >= *n + 4) {
                const std::string frame = pending.substr(0, *n + 4);
                pending.erase(0, *n + 4);
                return frame_line(key_of(1), frame, "space").value_or("<sealed wrongly>");
            }
            auto chunk = read_chunk(watcher);
            if (!chunk || chunk->empty()) return "<end>";
            pending += *chunk;
        }
    };
    EXPECT_EQ(json::parse(next_line())["key"], "t/notes/a");
    EXPECT_EQ(notes()->lock()->listeners(), listening + 1);

    // Other connections are served while the watch waits.
    const Got other = ask("GET /healthz HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "ok");

    put("b");
    const std::string second = next_line();
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.back(), '\n');
    EXPECT_EQ(json::parse(second)["key"], "t/notes/b");

    // The client goes: the server drops the stream, which ends the watch's
    // subscription. Waited for as an event, with a limit only against hanging.
    watcher.close();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (notes()->lock()->listeners() != listening && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(notes()->lock()->listeners(), listening);
}


// A client text frame: masked, as a client must send it (short texts only).
std::string ws_text(std::string_view text) {
    std::string frame{'\x81', static_cast<char>(0x80 | text.size())};
    const char mask[4] = {'\x11', '\x22', '\x33', '\x44'};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
    return frame;
}

// The opcode and payload of one server frame (unmasked, under 64 KiB),
// taken off the front of the client's bytes.
std::optional<std::pair<int, std::string>> ws_frame(Client& client) {
    const auto byte = [&](std::size_t at) { return static_cast<std::size_t>(static_cast<unsigned char>(client.raw[at])); };
    while (client.raw.size() < 2)
        if (!client.fill()) return std::nullopt;
    std::size_t size = byte(1) & 0x7f, head = 2;
    if (size == 127) return std::nullopt;
    if (size == 126) {
        while (client.raw.size() < 4)
            if (!client.fill()) return std::nullopt;
        size = byte(2) << 8 | byte(3);
        head = 4;
    }
    while (client.raw.size() < head + size)
        if (!client.fill()) return std::nullopt;
    std::pair<int, std::string> frame{static_cast<int>(byte(0) & 0x0f), client.raw.substr(head, size)};
    client.raw.erase(0, head + size);
    return frame;
}

// Over TLS the same server serves the same stream (one edge type under
// both), and ends the connection with TLS's own close after the WebSocket's.
class TlsEnvelopeServer : public EnvelopeServer {
protected:
    std::optional<TlsIdentity> identity() override {
        fs::create_directories(temp() / "tls");
        auto made = lan_identity(temp() / "tls", "127.0.0.1");
        EXPECT_TRUE(made) << made.error().message;
        if (made) identity_ = *made;
        return identity_;
    }
};

// Signs in, opens the change stream and reads its first notice; then stops
// the server and reads up to its close message, which it answers.
void stop_with_an_open_stream(WebServer& server, std::uint16_t port, Client& client, const std::string& token) {
    ASSERT_TRUE(client.send("GET /owner/api/stream HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    const auto upgraded = read_head(client);
    ASSERT_TRUE(upgraded);
    ASSERT_EQ(upgraded->status, 101);
    ASSERT_TRUE(client.send(ws_text(token)));
    auto star = ws_frame(client);
    ASSERT_TRUE(star);
    EXPECT_EQ(*star, (std::pair<int, std::string>{1, "*"}));

    server.stop();
    std::optional<std::pair<int, std::string>> frame;
    while ((frame = ws_frame(client)) && frame->first != 8) {
    }
    ASSERT_TRUE(frame) << "the stream was cut without a close message";
    EXPECT_EQ(frame->second, "") << "closed without a code";
}

std::string session_token(const Got& signed_in) {
    return json::parse(signed_in.body.substr(signed_in.body.find('{')))["token"].get<std::string>();
}

std::string sign_in_request(std::uint16_t port, const std::string& code) {
    return "POST /owner/api/session HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(code.size() + 11) +
           "\r\nConnection: close\r\n\r\n{\"code\":\"" + code + "\"}";
}

TEST_F(EnvelopeServer, StoppingClosesAnOpenChangeStreamWithACloseMessage) {
    const Got signed_in = ask(sign_in_request(port, daemon::mint_bootstrap_for(*d, daemon::Principal{})));
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    Client client(port);
    stop_with_an_open_stream(*server, port, client, session_token(signed_in));
    client.close();
    EXPECT_TRUE(server->drained(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

TEST_F(TlsEnvelopeServer, AChangeStreamUnderTlsEndsWithTheWebSocketsCloseThenTlsClose) {
    const Got signed_in = ask(sign_in_request(port, daemon::mint_bootstrap_for(*d, daemon::Principal{})));
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    Client client(port, Client::Tls::on);
    stop_with_an_open_stream(*server, port, client, session_token(signed_in));
    // The client's answering close message completes the WebSocket's closing;
    // the server then ends TLS with its close_notify.
    ASSERT_TRUE(client.send(std::string{'\x88', '\x80', '\x11', '\x22', '\x33', '\x44'}));
    while (client.fill()) {
    }
    EXPECT_TRUE(client.closed_cleanly()) << "TLS was cut without its close_notify";
    client.close();
    EXPECT_TRUE(server->drained(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tarnwick::web::envelope_test
