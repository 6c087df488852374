#include "loopback_capture.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/encoding.hpp"
#include "util/random.hpp"

namespace tarnwick::testing {
namespace {

constexpr std::size_t k_link_header = 14;  // lo frames carry an Ethernet header of zeros
constexpr std::size_t k_udp_header = 8;
constexpr std::uint8_t k_udp = 17;
constexpr std::uint8_t k_tcp = 6;
constexpr std::size_t k_tcp_header = 20;  // without options
// Room for a whole frame sent with segmentation offload (at most 64 KiB of IP).
constexpr std::size_t k_frame_room = 256 * 1024;
// Kernel buffer: a burst while the thread is not scheduled must not overflow it.
constexpr int k_socket_buffer = 64 * 1024 * 1024;
// Frames read between two looks at whether a stop was asked.
constexpr std::size_t k_frames_a_turn = 1024;
// What `stop()` reads after it is asked, so that other tests' steady traffic
// cannot keep it reading.
constexpr std::size_t k_drain_limit = 100'000;

std::uint16_t read16(const std::uint8_t* at) { return static_cast<std::uint16_t>((at[0] << 8) | at[1]); }

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The UDP datagram or TCP segment with bytes in an IP packet, if it is
// one. Lengths are taken from the IP header (bounded by the frame), never
// the UDP one, which a frame with segmentation offload does not give for
// the whole.
bool carried_by(const std::uint8_t* ip, std::size_t size, std::uint16_t ethertype, LoopbackCapture::Datagram& out) {
    std::size_t header = 0;
    std::size_t end = size;
    std::uint8_t protocol = 0;
    if (ethertype == ETH_P_IP) {
        if (size < 20 || (ip[0] >> 4) != 4) return false;
        header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
        protocol = ip[9];
        if (header < 20) return false;
        const std::size_t total = read16(ip + 2);
        if (total >= header && total < end) end = total;
        if ((read16(ip + 6) & 0x1fff) != 0) return false;  // a later fragment has no transport header
    } else if (ethertype == ETH_P_IPV6) {
        // Extension headers are not followed: loopback traffic here carries none.
        if (size < 40 || (ip[0] >> 4) != 6) return false;
        header = 40;
        protocol = ip[6];
        const std::size_t total = header + read16(ip + 4);
        if (total > header && total < end) end = total;
    } else {
        return false;
    }
    const std::uint8_t* transport = ip + header;
    std::size_t skip = 0;
    if (protocol == k_udp) {
        out.carries = LoopbackCapture::Carries::udp;
        skip = k_udp_header;
    } else if (protocol == k_tcp) {
        out.carries = LoopbackCapture::Carries::tcp;
        if (end < header + k_tcp_header) return false;
        skip = static_cast<std::size_t>(transport[12] >> 4) * 4;
        if (skip < k_tcp_header || end <= header + skip) return false;  // an acknowledgement alone
    } else {
        return false;
    }
    if (end < header + skip) return false;
    out.from_port = read16(transport);
    out.to_port = read16(transport + 2);
    out.payload.assign(reinterpret_cast<const char*>(transport + skip), end - header - skip);
    return true;
}

// A kernel filter that queues only the frames leaving on lo whose UDP or
// TCP ports touch `ports` (the same frames `read_one` keeps), so that other
// tests' loopback traffic on a busy machine never fills the socket's buffer
// and pushes out the frames a test looks for. Classic BPF, built by label.
class PortFilter {
public:
    explicit PortFilter(const LoopbackCapture::Ports& ports) {
        load(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE));
        jump(PACKET_OUTGOING, "", "reject");
        load(BPF_LD | BPF_H | BPF_ABS, 12);  // the ethertype
        jump(ETH_P_IP, "v4", "");
        jump(ETH_P_IPV6, "v6", "reject");
        place("v4");
        load(BPF_LD | BPF_B | BPF_ABS, k_link_header + 9);
        jump(k_tcp, "v4 ports", "");
        jump(k_udp, "v4 ports", "reject");
        place("v4 ports");
        load(BPF_LD | BPF_H | BPF_ABS, k_link_header + 6);
        code_.push_back({BPF_JMP | BPF_JSET | BPF_K, "reject", "", 0x1fff});  // a later fragment
        load(BPF_LDX | BPF_B | BPF_MSH, k_link_header);  // X: the IPv4 header's length
        for (const std::uint32_t at : {0u, 2u}) {
            load(BPF_LD | BPF_H | BPF_IND, k_link_header + at);
            for (const std::uint16_t port : ports) jump(port, "accept", "");
        }
        code_.push_back({BPF_JMP | BPF_JA, "", "", 0, "reject"});
        place("v6");
        load(BPF_LD | BPF_B | BPF_ABS, k_link_header + 6);
        jump(k_tcp, "v6 ports", "");
        jump(k_udp, "v6 ports", "reject");
        place("v6 ports");
        for (const std::uint32_t at : {0u, 2u}) {
            load(BPF_LD | BPF_H | BPF_ABS, k_link_header + 40 + at);
            for (const std::uint16_t port : ports) jump(port, "accept", "");
        }
        place("reject");
        code_.push_back({BPF_RET | BPF_K, "", "", 0});
        place("accept");
        code_.push_back({BPF_RET | BPF_K, "", "", static_cast<std::uint32_t>(k_frame_room)});
    }

    // Attached to `fd`, replacing any filter before; false when the program
    // does not fit a classic filter's jumps or the kernel refuses it.
    bool attach(int fd) const {
        std::vector<sock_filter> program;
        for (std::size_t i = 0; i < code_.size(); ++i) {
            const Insn& insn = code_[i];
            const auto offset = [&](const std::string& label) -> std::optional<std::uint32_t> {
                if (label.empty()) return 0;
                const auto to = labels_.find(label);
                if (to == labels_.end() || to->second <= i) return std::nullopt;
                return static_cast<std::uint32_t>(to->second - i - 1);
            };
            const auto jt = offset(insn.jt), jf = offset(insn.jf), ja = offset(insn.ja);
            if (!jt || !jf || !ja || *jt > 255 || *jf > 255) return false;
            program.push_back({insn.code, static_cast<std::uint8_t>(*jt), static_cast<std::uint8_t>(*jf),
                               insn.ja.empty() ? insn.k : *ja});
        }
        const sock_fprog whole{static_cast<unsigned short>(program.size()), program.data()};
        return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &whole, sizeof whole) == 0;
    }

private:
    struct Insn {
        std::uint16_t code;
        std::string jt, jf;  // labels of a conditional jump; empty: the next
        std::uint32_t k;
        std::string ja = {};  // the label of an unconditional jump
    };
    void load(std::uint16_t code, std::uint32_t k) { code_.push_back({code, "", "", k}); }
    void jump(std::uint32_t equal, std::string_view then, std::string_view otherwise) {
        code_.push_back({BPF_JMP | BPF_JEQ | BPF_K, std::string(then), std::string(otherwise), equal});
    }
    void place(const std::string& label) { labels_[label] = code_.size(); }

    std::vector<Insn> code_;
    std::map<std::string, std::size_t> labels_;
};

}  // namespace

LoopbackCapture::LoopbackCapture(Ports ports) : ports_(std::move(ports)) {
    loopback_ = static_cast<int>(::if_nametoindex("lo"));
    if (loopback_ == 0) {
        why_ = failed("no loopback interface lo");
        return;
    }
    // Made with no protocol, so that nothing is queued before the filter
    // and the buffer are set: the bind names the protocol and starts it.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        denied_ = errno == EPERM || errno == EACCES;
        why_ = failed("no packet socket on lo (capturing needs CAP_NET_RAW)");
        return;
    }
    // A larger buffer than the system's cap needs the right we already have.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &k_socket_buffer, sizeof k_socket_buffer) != 0)
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &k_socket_buffer, sizeof k_socket_buffer);
    if (!ports_.empty() && !PortFilter(ports_).attach(fd)) {
        why_ = failed("filtering the packet socket by port");
        ::close(fd);
        return;
    }
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = loopback_;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        why_ = failed("binding the packet socket to lo");
        ::close(fd);
        return;
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        why_ = failed("eventfd");
        ::close(fd);
        return;
    }
    fd_ = fd;
    thread_ = std::thread([this] { run(); });
}

LoopbackCapture::~LoopbackCapture() {
    stop();
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
}

void LoopbackCapture::stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
}

void LoopbackCapture::run() {
    std::vector<std::uint8_t> buffer(k_frame_room);
    for (;;) {
        pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (waits[1].revents != 0) break;
        // Bounded, so that other tests' steady traffic cannot hide a stop.
        for (std::size_t n = 0; n < k_frames_a_turn && read_one(buffer); ++n) {
        }
    }
    // Frames sent before the stop are queued already: read them.
    for (std::size_t n = 0; n < k_drain_limit && read_one(buffer); ++n) {
    }
}

bool LoopbackCapture::read_one(std::vector<std::uint8_t>& buffer) {
    sockaddr_ll from{};
    socklen_t from_size = sizeof from;
    const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &from_size);
    if (got < 0) return errno == EINTR;
    // Each frame shows twice on lo: its outgoing copy alone counts.
    if (from.sll_ifindex != loopback_ || from.sll_pkttype != PACKET_OUTGOING) return true;
    std::size_t size = static_cast<std::size_t>(got);
    if (size > buffer.size()) {
        ++truncated_;
        size = buffer.size();
    }
    if (size <= k_link_header) return true;
    Datagram datagram;
    if (!carried_by(buffer.data() + k_link_header, size - k_link_header, ntohs(from.sll_protocol), datagram))
        return true;
    std::lock_guard lock(mutex_);
    if (ports_.empty() || ports_.contains(datagram.from_port) || ports_.contains(datagram.to_port))
        kept_.push_back(std::move(datagram));
    return true;
}

void LoopbackCapture::keep_port(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    ports_.insert(port);
    // Without a filter every frame is queued and `read_one` still chooses:
    // nothing is missed but the buffer's room.
    if (fd_ >= 0 && !PortFilter(ports_).attach(fd_)) (void)::setsockopt(fd_, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0);
}

std::size_t LoopbackCapture::datagrams() const {
    std::lock_guard lock(mutex_);
    return kept_.size();
}

std::size_t LoopbackCapture::datagrams(Carries carries) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& datagram : kept_) n += datagram.carries == carries ? 1 : 0;
    return n;
}

bool LoopbackCapture::holds(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    // TCP by direction; a port pair used again by a later connection joins
    // it, which can only find more.
    std::map<std::pair<std::uint16_t, std::uint16_t>, std::string> streams;
    for (const auto& datagram : kept_) {
        if (datagram.payload.find(needle) != std::string::npos) return true;
        if (datagram.carries == Carries::tcp) streams[{datagram.from_port, datagram.to_port}] += datagram.payload;
    }
    for (const auto& [ends, bytes] : streams)
        if (bytes.find(needle) != std::string::npos) return true;
    return false;
}

std::uint64_t LoopbackCapture::dropped() const {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) {
        tpacket_stats stats{};
        socklen_t size = sizeof stats;
        if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &size) == 0) dropped_ += stats.tp_drops;
    }
    return dropped_;
}

std::vector<LoopbackCapture::Datagram> LoopbackCapture::kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
}

std::string unguessable_text(std::size_t bytes) {
    Bytes random(bytes);
    random_fill(random);
    return hex_encode(random);
}

}  // namespace tarnwick::testing
