// Joins two network interfaces as one wire that is slow for datagrams:
// every Ethernet frame seen on one interface is sent out of the other (ARP
// and everything else at once), and IPv4/UDP frames are held first for a
// delay drawn uniformly from [delay - jitter, delay + jitter] milliseconds.
// Neither end gives its interface an address, so the two sides share one
// subnet and see each other directly, as over a switch.
//
// The tests use it where the kernel has no netem queueing discipline to add
// delay; a per-frame draw reorders datagrams now and then, as netem's
// jitter does.
//
// Usage: frame_relay <interface> <interface> <delay ms> <jitter ms>
// Runs until it is signalled. Single-threaded: poll() over two AF_PACKET
// sockets, with a queue of held frames ordered by their sending time.

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    Clock::time_point due;
    int out;  // which interface it leaves on
    std::vector<unsigned char> frame;
    bool operator>(const Held& other) const { return due > other.due; }
};

int open_on(const char* name, int& index) {
    index = static_cast<int>(::if_nametoindex(name));
    if (index == 0) return -1;
    const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd < 0) return -1;
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = index;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return -1;
    const int on = 1;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0) return -1;
    return fd;
}

// Frames are read and sent with the virtio header before them, which
// carries what the sender left to the device: a datagram whose checksum is
// not filled in yet, or a batch of datagrams sent as one (UDP GSO) that is
// cut into datagrams only on the way out. Passed on as read, the far side's
// kernel finishes both; read bare, such frames would arrive broken or too
// large to send.
constexpr std::size_t k_vnet = 10;  // struct virtio_net_hdr (its header is not C++)

// Whether the frame (after its virtio header) is an IPv4/UDP datagram.
bool is_udp(const std::vector<unsigned char>& f) {
    if (f.size() < k_vnet + 14 + 20 + 8) return false;
    const unsigned char* eth = f.data() + k_vnet;
    return eth[12] == 0x08 && eth[13] == 0x00 && (eth[14] >> 4) == 4 && eth[14 + 9] == IPPROTO_UDP;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: frame_relay <interface> <interface> <delay ms> <jitter ms>\n");
        return 2;
    }
    const int delay = std::atoi(argv[3]);
    const int jitter = std::atoi(argv[4]);
    if (delay < 0 || jitter < 0 || jitter > delay) {
        std::fprintf(stderr, "frame_relay: the jitter must lie within the delay\n");
        return 2;
    }
    int index[2] = {0, 0};
    const int fd[2] = {open_on(argv[1], index[0]), open_on(argv[2], index[1])};
    if (fd[0] < 0 || fd[1] < 0) {
        std::perror("frame_relay");
        return 1;
    }
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> draw(delay - jitter, delay + jitter);
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
    std::vector<unsigned char> buffer(65536);

    const auto send = [&](int out, const std::vector<unsigned char>& frame) {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = index[out];
        to.sll_halen = ETH_ALEN;
        std::memcpy(to.sll_addr, frame.data() + k_vnet, ETH_ALEN);
        // A frame the far side cannot take is lost, as on a wire.
        (void)::sendto(fd[out], frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    std::printf("relaying %s <-> %s\n", argv[1], argv[2]);
    std::fflush(stdout);
    while (true) {
        int wait = -1;
        if (!held.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(held.top().due - Clock::now()).count();
            wait = left < 0 ? 0 : static_cast<int>(left);
        }
        pollfd fds[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
        if (::poll(fds, 2, wait) < 0) continue;
        for (int in = 0; in < 2; ++in) {
            if ((fds[in].revents & POLLIN) == 0) continue;
            sockaddr_ll from{};
            socklen_t size = sizeof from;
            const ssize_t n = ::recvfrom(fd[in], buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &size);
            // What this relay itself sent shows up as outgoing: not again.
            if (n <= static_cast<ssize_t>(k_vnet) || from.sll_pkttype == PACKET_OUTGOING) continue;
            std::vector<unsigned char> frame(buffer.begin(), buffer.begin() + n);
            if (is_udp(frame) && delay > 0)
                held.push(Held{Clock::now() + std::chrono::milliseconds(draw(random)), 1 - in, std::move(frame)});
            else
                send(1 - in, frame);
        }
        while (!held.empty() && held.top().due <= Clock::now()) {
            send(held.top().out, held.top().frame);
            held.pop();
        }
    }
}
