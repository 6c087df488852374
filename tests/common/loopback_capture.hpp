#pragma once
// What went over loopback while a test ran: a packet socket bound to `lo`
// (needs CAP_NET_RAW), read on a thread of its own from construction until
// `stop()`, keeping the ports and payload of each IP datagram that carries
// UDP (the doors' QUIC) or TCP with bytes in it (HTTP, and the sealed
// envelopes that two programs of one computer reach each other's doors
// by), so a test can say a text was in no datagram between its programs
// and that datagrams did pass between them meanwhile.
//
// Every frame on `lo` reaches a packet socket twice, leaving and arriving;
// only the leaving copy is kept, since it is queued before the sender's
// send returns: whatever was sent before `stop()` is kept once. A frame
// sent with segmentation offload is one datagram here holding all of its
// segments. Everything on the machine's loopback passes by, other tests'
// traffic too, so a test names the ports of its own programs and only
// datagrams with an end at one of them are kept.
//
// Thread safe: the reading thread takes the lock only to look at the ports
// and add a datagram.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick::testing {

class LoopbackCapture {
public:
    enum class Carries { udp, tcp };
    struct Datagram {
        Carries carries = Carries::udp;
        std::uint16_t from_port = 0;
        std::uint16_t to_port = 0;
        std::string payload;
    };
    using Ports = std::set<std::uint16_t>;

    // Starts capturing at once, keeping the datagrams with either end at
    // one of `ports`, or every UDP datagram on loopback when it is empty.
    // With ports, a kernel filter queues only their frames, so other
    // traffic on loopback cannot crowd them out of the socket's buffer.
    // On failure `capturing()` is false and `why()` says what failed,
    // `denied()` whether it lacked the right.
    explicit LoopbackCapture(Ports ports = {});
    ~LoopbackCapture();
    LoopbackCapture(const LoopbackCapture&) = delete;
    LoopbackCapture& operator=(const LoopbackCapture&) = delete;

    bool capturing() const { return fd_ >= 0; }
    bool denied() const { return denied_; }
    const std::string& why() const { return why_; }

    // Keeps datagrams of this port too from now on (a program restarted on
    // another port).
    void keep_port(std::uint16_t port);
    // Reads what the socket still holds, then ends the thread. Idempotent.
    void stop();

    // The number of datagrams kept so far, of both kinds or of one.
    std::size_t datagrams() const;
    std::size_t datagrams(Carries carries) const;
    // Whether a kept datagram holds `needle`, or, for TCP, the bytes of one
    // direction of a connection joined in the order they were sent (a text
    // may be cut between segments; loopback neither loses nor reorders).
    bool holds(std::string_view needle) const;
    // Frames the kernel dropped for want of room, and frames longer than
    // the read buffer (kept cut short): either makes a "holds nothing"
    // answer incomplete.
    std::uint64_t dropped() const;
    std::uint64_t truncated() const { return truncated_.load(); }
    std::vector<Datagram> kept() const;

private:
    void run();
    // Reads one waiting frame without blocking; false when none waits.
    bool read_one(std::vector<std::uint8_t>& buffer);

    int fd_ = -1;
    int wake_ = -1;  // an eventfd that `stop()` raises
    int loopback_ = 0;
    bool denied_ = false;
    std::string why_;
    std::thread thread_;
    mutable std::mutex mutex_;
    Ports ports_;
    std::vector<Datagram> kept_;
    mutable std::uint64_t dropped_ = 0;  // summed: the kernel resets its count on each read
    std::atomic<std::uint64_t> truncated_{0};
};

// A text that no other traffic holds by chance: `bytes` random bytes
// written as hex, so that no encoding on the way changes it.
std::string unguessable_text(std::size_t bytes = 16);

}  // namespace tarnwick::testing
