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
    return fd;
}

std::uint32_t add16(const unsigned char* p, std::size_t n, std::uint32_t sum) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    return sum;
}

// A veth hands a raw socket the sender's datagram before its UDP checksum
// is filled in (the checksum is left to a device that never runs), so the
// far side would drop it: the checksum is written here. Whether the frame
// is IPv4/UDP is the answer.
bool udp_fixed(std::vector<unsigned char>& f) {
    if (f.size() < 14 + 20 + 8 || f[12] != 0x08 || f[13] != 0x00) return false;
    unsigned char* ip = f.data() + 14;
    const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
    if ((ip[0] >> 4) != 4 || ip[9] != IPPROTO_UDP || header < 20) return false;
    const std::size_t total = static_cast<std::size_t>(ip[2] << 8 | ip[3]);
    if (total < header + 8 || 14 + total > f.size()) return false;
    // A fragment past the first carries no UDP header.
    if ((ip[6] & 0x1f) != 0 || ip[7] != 0) return true;
    const bool more = (ip[6] & 0x20) != 0;
    unsigned char* udp = ip + header;
    const std::size_t length = static_cast<std::size_t>(udp[4] << 8 | udp[5]);
    if (more || length != total - header) return true;  // a whole datagram only
    udp[6] = udp[7] = 0;
    std::uint32_t sum = add16(ip + 12, 8, 0);
    sum += IPPROTO_UDP;
    sum += static_cast<std::uint32_t>(length);
    sum = add16(udp, length, sum);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    std::uint16_t check = static_cast<std::uint16_t>(~sum & 0xffff);
    if (check == 0) check = 0xffff;
    udp[6] = static_cast<unsigned char>(check >> 8);
    udp[7] = static_cast<unsigned char>(check & 0xff);
    return true;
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
        std::memcpy(to.sll_addr, frame.data(), ETH_ALEN);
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
            if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
            std::vector<unsigned char> frame(buffer.begin(), buffer.begin() + n);
            if (udp_fixed(frame) && delay > 0)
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
