#pragma once
// The reflector link's inside, shared by its files: the link socket, the
// link's state and its tasks. Private to src/net; brings in Asio.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/reflect.hpp"

namespace tarnwick::net::reflect {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using LinkStrand = asio::strand<asio::io_context::executor_type>;

udp::endpoint endpoint_of(const Address& a);
Address address_of(const udp::endpoint& e);
std::int64_t now_of(const Timing& timing);
void say_of(const Timing& timing, const std::string& line);

// The link socket and where it points. Used on the link's strand only.
struct Up {
    Up(LinkStrand strand, udp::socket socket, Address reflector)
        : strand(std::move(strand)), socket(std::move(socket)), reflector(reflector), addr(endpoint_of(reflector)) {}
    LinkStrand strand;
    udp::socket socket;
    Address reflector;
    udp::endpoint addr;
    // The reflector, its address and port, an IPv4-mapped sender counting
    // as the IPv4 address it carries.
    bool from_reflector(const udp::endpoint& from) const;
};

struct LiveWire::Parts {
    std::shared_ptr<Up> up;
    WatchReceiver<std::optional<std::string>> live;
};

struct Link : std::enable_shared_from_this<Link> {
    Link(LinkStrand strand, Timing timing, std::string host, std::shared_ptr<Up> up, Address shim_target);

    LinkStrand strand;
    Timing timing;
    std::string host;
    std::shared_ptr<Up> up;
    Address shim_target;

    // The senders live here and are dropped when the link stops, which
    // tells every receiver the link is gone.
    std::optional<WatchSender<std::optional<Wake>>> wakes;
    std::optional<WatchSender<std::string>> relay;
    std::optional<WatchSender<std::optional<Address>>> seen_changes;
    std::optional<WatchSender<std::uint64_t>> bumps;
    std::optional<WatchSender<std::optional<Address>>> door_seen;
    std::optional<WatchSender<std::optional<std::string>>> live;
    WatchReceiver<std::optional<Wake>> wakes_rx;
    WatchReceiver<std::string> relay_rx;
    WatchReceiver<std::optional<Address>> seen_changes_rx;
    WatchReceiver<std::uint64_t> bumps_rx;
    WatchReceiver<std::optional<Address>> door_seen_rx;
    WatchReceiver<std::optional<std::string>> live_rx;

    std::shared_ptr<Locked<std::optional<Address>>> seen = std::make_shared<Locked<std::optional<Address>>>();
    std::shared_ptr<Locked<std::vector<Address>>> others = std::make_shared<Locked<std::vector<Address>>>();
    Locked<std::optional<Budget>> budget;
    std::atomic<std::int64_t> last_heard{0};
    std::atomic<std::uint16_t> relay_port{0};

    struct Punch {
        int socket = -1;
        std::shared_ptr<const void> keep;
        std::optional<std::array<std::uint8_t, 12>> txid;
        std::map<std::uint32_t, Address> peers;
    };
    Locked<Punch> punch;
    Locked<FlowTable> flows;

    // On the strand only.
    bool stopped = false;
    bool kicked = false;
    asio::steady_timer keep_timer;
    asio::steady_timer gap_timer;
    asio::steady_timer probe_timer;
    asio::steady_timer sweep_timer;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(k_datagram_max);

    // Sends from the door's socket, an IPv4 target mapped when that socket
    // is IPv6; nothing before `punch_from`; errors dropped.
    void punch_send(ByteView bytes, const Address& target);
    // One datagram from the reflector, by the rules of the link.
    void take(ByteView datagram);
    // Relayed data of one flow, to its shim (made on the flow's first).
    void relay_in(std::uint32_t flow, ByteView payload);
    // Ends the tasks, closes the shims and the channels. On the strand.
    void stop();
};

// `attach`, ending its registration early once `cancelled` is set, and
// probing from `from` from the start.
void attach_cancellable(asio::io_context& io, std::string host, Address reflector, Address door, DoorSocket from,
                        Timing timing, std::shared_ptr<std::atomic<bool>> cancelled,
                        std::function<void(Result<Reflected>)> done);

asio::awaitable<void> keep_alive(std::shared_ptr<Link> link);
asio::awaitable<void> prober(std::shared_ptr<Link> link);
asio::awaitable<void> receiver(std::shared_ptr<Link> link);
asio::awaitable<void> sweeper(std::shared_ptr<Link> link);

}  // namespace tarnwick::net::reflect
