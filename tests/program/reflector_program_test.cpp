// The real program attached to a reflector of our own on loopback: it
// remembers the reflector and tries it first on the next start, a visitor
// reaches a copy it serves through the relay port alone, and what the
// reflector reports of the door's socket reaches the program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "door_program.hpp"

extern char** environ;

namespace tarnwick::testing::reflector_program_test {
namespace {

// The test reflector as a child: its words go to its standard input, what
// it says is kept and waited on.
class ReflectorChild {
public:
    ReflectorChild() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = TARNWICK_TEST_REFLECTOR, port = "0";
        char* argv[] = {program.data(), port.data(), nullptr};
        if (::posix_spawn(&pid_, TARNWICK_TEST_REFLECTOR, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            char chunk[4096];
            for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
                std::lock_guard lock(mutex_);
                out_.append(chunk, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    ~ReflectorChild() {
        say("quit");
        ::close(stdin_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        reader_.join();
    }
    void say(const std::string& word) { (void)!::write(stdin_, (word + "\n").data(), word.size() + 1); }
    std::string out() {
        std::lock_guard lock(mutex_);
        return out_;
    }
    // The rest of the first line that begins with `start`, once there is one.
    std::string wait_line(const std::string& start) {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (std::chrono::steady_clock::now() < until) {
            const std::string all = out();
            if (const auto at = all.find(start); at != std::string::npos) {
                const auto end = all.find('\n', at);
                if (end != std::string::npos) return all.substr(at + start.size(), end - at - start.size());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the reflector never said " << start << "\n" << out();
        return "";
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::mutex mutex_;
    std::string out_;
    std::thread reader_;
};

class ReflectorProgram : public DoorProgram {
protected:
    void SetUp() override {
        DoorProgram::SetUp();
        auto first = start();
        stop(*first);
        plant();
        name = "127.0.0.1:" + reflector.wait_line("reflector at ");
        peer::run_on(client.io);
    }
    std::unique_ptr<Running> start_reflected() {
        auto e = env();
        e["TARNWICK1_REFLECTOR"] = name;
        auto daemon = std::make_unique<Running>(std::vector<std::string>{}, e);
        EXPECT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        return daemon;
    }
    std::string instance_file() const {
        std::ifstream in(folder() / "instance.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    ReflectorChild reflector;
    std::string name;
};

// A visitor reaches the door through the relay alone.
TEST_F(ReflectorProgram, Relayed) {
    auto daemon = start_reflected();
    const std::string link = reflector.wait_line("link ");
    const std::string relay_port = link.substr(link.rfind(' ') + 1);
    EXPECT_NE(instance_file().find("\"relay\":\"" + name + "\""), std::string::npos) << instance_file();

    const std::string relayed_way =
        "wt://127.0.0.1:" + relay_port + "/" + address + "#" + base64url_encode(pins.at(temp()));
    auto reply = peer::wt::request(relayed_way, address, cap, "HELLO o:" + proof(), "");
    ASSERT_TRUE(reply) << reply.error().message() << "\n" << daemon->err();
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_NE(reflector.wait_line("flow 1 from "), "");
    stop(*daemon);

    // The next start asks the remembered reflector first and keeps it.
    auto again = start_reflected();
    reflector.wait_line("link 127.0.0.1:");
    EXPECT_EQ(again->err().find("choosing again"), std::string::npos) << again->err();
    EXPECT_EQ(again->err().find("reachable directly only"), std::string::npos) << again->err();
    stop(*again);
}

// Where the reflector sees the door's socket reaches the program.
TEST_F(ReflectorProgram, DoorSeen) {
    reflector.say("door-seen 203.0.113.7:55000");
    reflector.wait_line("done door-seen");
    auto daemon = start_reflected();
    reflector.wait_line("probe from ");
    EXPECT_TRUE(daemon->wait_err(
        "this device's door is seen at 203.0.113.7:55000: a way in for visitors with no router setup\n"))
        << daemon->err();
    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing::reflector_program_test
