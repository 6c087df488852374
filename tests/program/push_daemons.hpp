#pragma once
// Two real `tarnwick` programs keeping one space (`TwoDaemons`), both run
// with TARNWICK1_TEST_MODE=1 so that each person's door row may lead to the
// other daemon on this machine. On top: a person writing rows at a door
// with the peer client (each row its own SYNC request, as separate writes
// are), reading a door's rows back, writing a file at a door, the owner
// API's sync-now of a copy, how far A has pushed its rows to a door (the
// pushed mark in its row store's meta, which only A's pushes move), fixed
// ports for a side that is restarted, and a stand-in that refuses every
// request on a stopped side's HTTP port.
//
// Test thread only; every step blocks on the door or the program asked.
// The stand-in answers on a thread of its own, joined when it ends.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/sync/steps.hpp"
#include "door/exclusive.hpp"
#include "model/roles.hpp"
#include "model/space_folders.hpp"
#include "peer/verbs.hpp"
#include "rows/row_auth.hpp"
#include "store/store.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing {

class PushDaemons : public TwoDaemons {
protected:
    // Starts the side's program in test mode and waits for its banner.
    void run(Side& side) {
        Environment environment = env(side);
        environment["TARNWICK1_TEST_MODE"] = "1";
        if (const auto fixed = ports.find(side.name); fixed != ports.end()) {
            environment["TARNWICK1_PORT"] = std::to_string(fixed->second.first);
            environment["TARNWICK1_DOOR_PORT"] = std::to_string(fixed->second.second);
            // Its door row is then the same at every start, and is not
            // written again for its age while the test runs.
            environment["TARNWICK1_REPUBLISH_SECS"] = "3600";
        }
        side.running = std::make_unique<Running>(side.words, environment);
        ASSERT_TRUE(side.running->wait_out("\n  lookups  : "))
            << side.name << ": " << side.running->out() << side.running->err();
        // Its doors open before the other side may hail them (a door not
        // yet open for a space is left alone for ten minutes).
        ASSERT_TRUE(side.running->wait_out(" now open")) << side.name << ": " << side.running->out() << side.running->err();
    }

    std::map<std::string, std::pair<std::uint16_t, std::uint16_t>> ports;  // side name -> (HTTP, door)

    // After a side's program was stopped and started again: this process's
    // transport forgets that its way answered nobody and the connection it
    // held to it.
    void forget_ways() {
        peer::stop();
        peer::run_on(client.io);
    }

    // A port free on this machine now, TCP or UDP.
    static std::uint16_t free_port(int type) {
        const int fd = ::socket(AF_INET, type, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof at;
        std::uint16_t port = 0;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) == 0)
            port = ntohs(at.sin_port);
        if (fd >= 0) ::close(fd);
        return port;
    }
    // The side runs on the same HTTP and door ports at every start, so that
    // its door row stays as it was across a restart.
    void keep_ports(const Side& side) { ports[side.name] = {free_port(SOCK_STREAM), free_port(SOCK_DGRAM)}; }

    // Stands in for a side's program on its HTTP port while it is stopped:
    // every request is answered "503 busy" and counted. Ends with its value.
    class Refuser {
    public:
        explicit Refuser(std::uint16_t port) {
            fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
            const int on = 1;
            (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            at.sin_port = htons(port);
            listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd_, 16) == 0;
            if (!listening_) why_ = "port " + std::to_string(port) + ": " + std::strerror(errno);
            if (listening_) thread_ = std::thread([this] { serve(); });
        }
        ~Refuser() {
            ::shutdown(fd_, SHUT_RDWR);
            ::close(fd_);
            if (thread_.joinable()) thread_.join();
        }
        bool listening() const { return listening_; }
        // Why it is not listening (another process may hold the port).
        const std::string& why() const { return why_; }
        // Waits until at least `n` requests were refused; whether they were.
        bool wait_refused(int n) {
            std::unique_lock lock(mutex_);
            return seen_.wait_for(lock, k_patience, [&] { return refused_ >= n; });
        }

    private:
        void serve() {
            while (true) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                std::string head;
                char buffer[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const auto n = ::read(client, buffer, sizeof buffer);
                    if (n <= 0) break;
                    head.append(buffer, static_cast<std::size_t>(n));
                }
                const std::string answer =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy";
                (void)::write(client, answer.data(), answer.size());
                ::close(client);
                std::lock_guard lock(mutex_);
                ++refused_;
                seen_.notify_all();
            }
        }
        int fd_ = -1;
        bool listening_ = false;
        std::string why_;
        std::thread thread_;
        std::mutex mutex_;
        std::condition_variable seen_;
        int refused_ = 0;
    };

    // A's own space's folder, its row log and its meta.
    std::filesystem::path a_space() const {
        for (const auto& [found, record] : space::all(a.folder(), Env::system()))
            if (record.index == a_index) return found;
        return {};
    }
    // B's copy of the space (its only one): the folder of its record.
    std::filesystem::path b_copy() const {
        for (const auto& [found, record] : space::replicas(b.folder(), Env::system())) return found;
        return {};
    }
    // The seq of the newest operation of `key` in A's row log; 0 if none.
    std::uint64_t seq_at_a(const std::string& key) const { return seq_in(a_space(), key); }
    // Whether B's copy logs `key` on disk now: cheaper than asking B's door
    // for every row, when the rows are many megabytes.
    bool logged_at_b(const std::string& key) const { return seq_in(b_copy(), key) != 0; }
    // The seq of the newest operation of `key` in the row log of the space
    // kept in `folder`; 0 if none.
    static std::uint64_t seq_in(const std::filesystem::path& folder, const std::string& key) {
        if (folder.empty()) return 0;
        std::uint64_t seq = 0;
        const std::string text = slurp(folder / "_meta" / "space.jsonl");
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = std::min(text.find('\n', at), text.size());
            const json line = json::parse(text.substr(at, end - at), nullptr, false);
            at = end + 1;
            if (line.is_object() && line.value("key", "") == key) seq = line.value("seq", std::uint64_t{0});
        }
        return seq;
    }
    // How far A has pushed its rows to the door of `to` (0 before any push
    // there was accepted). Only A's pushes move this mark.
    std::uint64_t pushed_by_a(const Side& to) {
        const auto device = device_of(to);
        if (!device) return 0;
        const json meta = json::parse(slurp(a_space() / "_meta" / "space.meta.json"), nullptr, false);
        const std::string name = device->substr(device->find('#') + 1);
        if (!meta.is_object() || !meta.contains("pushed") || !meta["pushed"].contains(name)) return 0;
        return meta["pushed"][name].get<std::uint64_t>();
    }
    // Waits until A has pushed at least `seq` to `to`'s door; whether it has.
    bool wait_pushed(const Side& to, std::uint64_t seq, std::chrono::steady_clock::duration patience) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (pushed_by_a(to) < seq) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // Writes a file through `at`'s door as `as`; the status.
    std::uint16_t put_file(const Side& at, const std::string& token, const std::string& path,
                           const std::string& bytes) {
        const std::string to = way(at);
        auto put = peer::put_file(peer::Door{to, address, *cap, token}, path, std::nullopt, bytes);
        EXPECT_TRUE(put) << path << ": " << (put ? "" : put.error().message());
        return put ? *put : 0;
    }
    // Waits until the side's folder of the space holds `path` with `bytes`.
    bool wait_file(const Side& side, const std::string& path, const std::string& bytes) {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (slurp(folder_of(side) / path) != bytes) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // A store of this test process, fresh on each call, under a replica
    // name of its own (a door holds each replica's operation once).
    std::shared_ptr<door::Exclusive<store::Store>> scratch(const std::string& name) {
        const std::string replica = name + "-" + std::to_string(++scratches_);
        const std::filesystem::path log = temp() / "scratch" / replica / "space.jsonl";
        std::filesystem::create_directories(log.parent_path());
        auto opened = store::Store::open(log, replica);
        EXPECT_TRUE(opened) << opened.error().text();
        return std::make_shared<door::Exclusive<store::Store>>(std::move(*opened));
    }

    // One SYNC of the rows at `at`'s door signed in as `as`, sending `rows`
    // (key -> value, written by `as` as a member) and taking the door's.
    Result<std::map<std::string, std::string>> exchange_rows(const Side& at, const Side& as, const std::string& token,
                                                             const std::map<std::string, std::string>& rows) {
        auto local = scratch(as.name);
        const auto sign = [&](const store::OpRef& op) { return roles::sign_row(*as.person_key, address, op); };
        for (const auto& [key, value] : rows) {
            auto put = local->lock()->put_signed_as("member:" + as.person, key, value, sign, std::nullopt);
            if (!put) return fail(ErrorKind::internal, put.error().text());
        }
        const daemon::DoorAt door{way(at), address, *cap, token, as.person, device_of(at)};
        daemon::DoorMarks marks;
        auto done = daemon::exchange_ops({{"", local}}, door, marks);
        if (!done) return fail(ErrorKind::unavailable, done.error().message());
        std::map<std::string, std::string> out;
        auto held = local->lock();
        for (const store::OpRef& op : held->list(""))
            if (op.value) out[std::string(op.key)] = std::string(*op.value);
        return out;
    }
    // The device id of `at`'s door as its door row names it, once that row
    // is known here: a door whose own row is missing is not trusted to hand
    // over rows that others wrote, and a reader would see only its own.
    std::optional<std::string> device_of(const Side& at) {
        const auto known = devices_.find(at.name);
        return known == devices_.end() ? std::nullopt : std::optional<std::string>(known->second);
    }
    void learn_device(const Side& at, const std::map<std::string, std::string>& rows) {
        for (const auto& [key, value] : rows)
            if (key.starts_with("door/" + at.person + "#")) devices_[at.name] = key.substr(5);
    }
    // Learns `at`'s door from its door row in A's row log on disk, where
    // the row lands with `at`'s first exchange; whether it is there.
    bool learn_device_at_a(const Side& at) {
        const std::string text = slurp(a_space() / "_meta" / "space.jsonl");
        std::map<std::string, std::string> keys;
        for (std::size_t from = 0; from < text.size();) {
            const std::size_t end = std::min(text.find('\n', from), text.size());
            const json line = json::parse(text.substr(from, end - from), nullptr, false);
            from = end + 1;
            if (line.is_object()) keys[line.value("key", "")] = "";
        }
        learn_device(at, keys);
        return device_of(at).has_value();
    }

    // The rows `at`'s door holds, as `as` reads them (none on a failure).
    std::map<std::string, std::string> rows_at(const Side& at, const Side& as, const std::string& token) {
        if (!device_of(at))
            if (auto first = exchange_rows(at, as, token, {})) learn_device(at, *first);
        auto rows = exchange_rows(at, as, token, {});
        return rows ? *rows : std::map<std::string, std::string>{};
    }
    // Waits until `at`'s door holds every key of `keys`; whether it does.
    bool wait_rows(const Side& at, const Side& as, const std::string& token, const std::vector<std::string>& keys,
                   std::chrono::steady_clock::duration patience = k_patience) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (true) {
            const auto rows = rows_at(at, as, token);
            bool all = true;
            for (const auto& key : keys) all = all && rows.contains(key);
            if (all) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // The first row key of `at`'s door starting with `prefix`.
    std::optional<std::string> row_like(const Side& at, const Side& as, const std::string& token,
                                        const std::string& prefix) {
        for (const auto& [key, value] : rows_at(at, as, token))
            if (key.starts_with(prefix)) return key;
        return std::nullopt;
    }

    // ---- the owner API of a side's program ----

    // "<body> <status>" of one curl request.
    static std::string curl(const std::string& args) {
        std::string out;
        FILE* pipe = ::popen(("curl -s -o - -w ' %{http_code}' " + args + " 2>&1").c_str(), "r");
        if (pipe == nullptr) return out;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
        return out;
    }
    static bool has_curl() { return std::system("curl --version >/dev/null 2>&1") == 0; }
    static std::string base_of(Side& side) {
        std::smatch m;
        const std::string out = side.running->out();
        if (!std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)  \\(recorded"))) return {};
        return "http://127.0.0.1:" + m[1].str();
    }
    // An owner session token of the side's program (empty on a failure).
    std::string owner_token(Side& side) {
        Environment environment = env(side);
        environment["TARNWICK1_TEST_MODE"] = "1";
        Running code({"code"}, environment);
        EXPECT_EQ(code.wait_exit(), 0) << code.err();
        const std::string text = code.out();
        const std::string answer = curl("-X POST -H 'Content-Type: application/json' --data '{\"code\":\"" +
                                        text.substr(0, text.find('\n')) + "\"}' " + base_of(side) +
                                        "/owner/api/session");
        std::smatch m;
        return std::regex_search(answer, m, std::regex("\"token\":\"([0-9a-f]{64})\"")) ? m[1].str() : "";
    }
    // The side's copy brought level with its doors now: "<body> <status>".
    std::string sync_now(Side& side, const std::string& owner) {
        return curl("-X POST -H 'Authorization: Bearer " + owner + "' " + base_of(side) + "/owner/api/joined/" +
                    address + "/sync");
    }

private:
    int scratches_ = 0;
    std::map<std::string, std::string> devices_;  // side name -> its door's device id
};

}  // namespace tarnwick::testing
