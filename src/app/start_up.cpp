// Preparing a serving daemon: the pair link, a device's tap, the control
// socket, the loopback port, the daemon, the banner and the start task.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>

#include "app/commands.hpp"
#include "app/control.hpp"
#include "app/serve.hpp"
#include "daemon/console.hpp"
#include "daemon/daemon.hpp"
#include "daemon/boot_pair.hpp"
#include "daemon/data_root.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/instance_file.hpp"
#include "daemon/qr.hpp"
#include "daemon/runtime.hpp"
#include "daemon/start.hpp"
#include "daemon/tap.hpp"
#include "daemon/tray_asks.hpp"
#include "daemon/updates.hpp"
#include "release/managed.hpp"
#include "vault/boot_file.hpp"
#include "vault/fscrypt.hpp"
#include "vault/key_source.hpp"
#include "vault/paths.hpp"
#include "vault/vault.hpp"
#include "vault/vault_file.hpp"
#include "daemon/reach/reach.hpp"
#include "web/lan_tls.hpp"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;

void out(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

struct Bound {
    int fd = -1;
    daemon::ListenAddress address;
};

Result<Bound> bind_at(const std::string& ip, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(ErrorKind::io, std::string("socket: ") + std::strerror(errno));
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    (void)::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(ErrorKind::io, std::strerror(error));
    }
    socklen_t size = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(ErrorKind::io, std::string("reading the listener's address: ") + std::strerror(error));
    }
    return Bound{fd, daemon::ListenAddress{ip, ntohs(addr.sin_port)}};
}

// The preferred port, else one the system chooses, with a notice.
Result<Bound> bind_preferring(const std::string& ip, std::uint16_t port) {
    if (port == 0) return bind_at(ip, 0);
    auto bound = bind_at(ip, port);
    if (bound) return bound;
    out("port " + std::to_string(port) + " is taken (" + bound.error().message + "); asking the OS for another\n");
    return bind_at(ip, 0);
}

// A device of someone's account gets the account's key from their other
// devices at every start.
Result<vault::VaultKey> tap_for_key(const Args& args, const Place& place) {
    if (control::is_live(place.folder))
        return fail(ErrorKind::conflict, "account " + place.profile + " is already running \xE2\x80\x94 stop it first");
    out("  device   : of someone's; asking their devices for this account's key (a tap)\xE2\x80\xA6\n");
    boot::Wait wait = boot::Wait::quiet();
    wait.say = [](std::string_view text) {
        out(std::string(text) + "\n");
        daemon::notify::status(text);
    };
    vault::VaultKey key = TRY(boot::fetch_key_with(place.folder, args.relays, wait));
    boot::non_dumpable();  // the account's key is in memory from here on
    return key;
}

// A fresh folder pairs with the link before anything of it exists: the
// fresh device's mark first, so that the person compares it with the one
// shown where the link was made, then the claim and the wait for the
// answer. A shared device's folder is set up under the key the yes handed.
Result<boot::Paired> pair_fresh(const Args& args, const Place& place) {
    const std::string mark = TRY(boot::mark_of_fresh_device(place.folder));
    out("  pairing  : this device shows " + mark +
        ". Accept it where the link was made only if that is what you see there.\n");
    boot::Paired paired = TRY(boot::pair(place.folder, *args.pair, args.relays));
    const auto* device = std::get_if<boot::Device>(&paired);
    if (!device) return paired;
    TRY(vault::make_profile_folder(place.folder));
    if (args.encrypt == false || (!args.encrypt && !vault::is_serve_mode())) {
        out("  account  : plain on disk; the vault stays sealed under the key the yes handed\n");
    } else if (fscrypt::supported(place.folder)) {
        TRY(fscrypt::encrypt_dir(place.folder, device->key));
        out("  account  : encrypted by the kernel under the key the yes handed\n");
    } else if (args.encrypt == true) {
        return fail(ErrorKind::unavailable,
                    "TARNWICK1_ENCRYPT=1, but this folder's filesystem cannot encrypt (ext4 with the encrypt "
                    "feature, on Linux)");
    } else {
        out("  account  : plain on disk (this filesystem cannot encrypt); the vault stays sealed under the key the "
            "yes handed\n");
    }
    return paired;
}

// The control link of the banner. A code is single-use and lives two
// minutes; printed into a log that others may read, it would be a key
// left lying about. Off a terminal the link goes without its code, and no
// code is minted that nobody sees.
std::string control_link(daemon::Daemon& d, bool terminal) {
    if (d.is_device() || terminal) return d.control_url();
    return d.public_base() + "/owner/enter?go=settings";
}

void print_banner(daemon::Daemon& d, const Args& args, const Place& place, vault::KeySource source) {
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    const std::string link = control_link(d, terminal);
    std::string text = "tarnwick1 daemon\n";
    text += "  account  : " + place.profile + "\n";
    text += "  data dir : " + place.folder.string() + "  (isolated from Tarnwick v0 by construction)\n";
    text += "  http     : http://" + d.addr().text() + "  (recorded in " + (place.folder / "instance.json").string() +
            ")\n";
    text += "  vault    : " + d.vault_path().string() + " (sealed; key from " + vault::name_of(source) + ")" +
            (d.vault_created_now() ? " \xE2\x80\x94 new" : "") + "\n";
    if (terminal || d.is_device()) {
        text += "  control  : " + link + "  (single-use, 2 min)\n";
    } else {
        text += "  control  : " + link + "  (run `tarnwick code --url` for a single-use link)\n";
    }
    if (args.qr) text += daemon::qr_text(link) + "\n";
    out(text);
}

}  // namespace

Result<void> run_serving(daemon::Runtime& runtime, const Args& args, const Place& place) {
    const bool has_vault = fs::exists(place.folder / "vault.sealed");
    const bool has_boot = boot::Boot::load(place.folder).has_value();
    const bool pairs_now = args.pair && !has_vault && !has_boot;
    // Requests to other devices' doors, the claim's and the tap's first, go
    // over the peer transport on this runtime until serving ends.
    const daemon::PeerOn peer_on(runtime);
    std::optional<boot::Paired> paired;
    if (pairs_now) paired = TRY(pair_fresh(args, place));
    TRY(vault::make_profile_folder(place.folder));
    std::optional<vault::VaultKey> tapped;
    if (paired)
        if (auto* device = std::get_if<boot::Device>(&*paired)) tapped = device->key;
    if (has_boot) tapped = TRY(tap_for_key(args, place));

    if (control::is_live(place.folder)) {
        const auto pid = daemon::instance_pid(place.folder);
        return fail(ErrorKind::conflict, "account " + place.profile + " is already running" +
                                             (pid ? " as pid " + std::to_string(*pid) : std::string()) +
                                             " \xE2\x80\x94 stop it first");
    }
    auto control_listener = control::claim(place.folder);
    if (!control_listener)
        std::fputs(("control channel unavailable (" + control_listener.error().message +
                    "); `tarnwick code` will not work for this account\n")
                       .c_str(),
                   stderr);

    const std::uint16_t port = daemon::port_for(place.folder, daemon::env_text("TARNWICK1_PORT"));
    const Bound bound = TRY(bind_preferring(args.steward ? "0.0.0.0" : "127.0.0.1", port));
    std::optional<LanListener> lan;
    if (args.lan) {
        const auto ip = daemon::lan_ip();
        if (!ip) return fail(ErrorKind::unavailable, "--lan: no LAN address found");
        const Bound lan_bound = TRY(bind_at(*ip, web::https_port(daemon::env_text("TARNWICK1_HTTPS_PORT").value_or(""))));
        auto identity = TRY(web::lan_identity(place.folder, *ip));
        lan = LanListener{lan_bound.fd, lan_bound.address.text(), std::move(identity)};
    }

    std::shared_ptr<daemon::Daemon> d;
    vault::KeySource source = vault::KeySource::Tap;
    const auto* mine = paired ? std::get_if<boot::Mine>(&*paired) : nullptr;
    if (tapped) {
        boot::non_dumpable();  // the account's key is in memory from here on
        d = TRY(daemon::new_as_device(place.folder, bound.address, daemon::Reaches{args.relays, args.reflectors},
                                      *tapped));
    } else if (mine) {
        // As `make_as_mine`, keeping where the vault's key came from for the
        // banner: the claimed device key becomes this device's.
        auto opened = TRY(vault::Vault::open(place.folder));
        source = opened.second;
        TRY(opened.first->keep_device(hail::SigningKey(mine->device.view())));
        d = TRY(daemon::Daemon::make_with_vault(place.folder, bound.address,
                                                daemon::Reaches{args.relays, args.reflectors},
                                                std::move(opened.first)));
        TRY(d->become_mine(hail::Seed(mine->seed.view()), mine->home, mine->home_link));
        out("  accepted : as yours. This computer is you now.\n");
    } else {
        auto opened = TRY(vault::Vault::open(place.folder));
        source = opened.second;
        d = TRY(daemon::Daemon::make_with_vault(place.folder, bound.address,
                                                daemon::Reaches{args.relays, args.reflectors},
                                                std::move(opened.first)));
    }
    d->key_source.store(source);
    // A steward is reached from the local network: its links name the
    // computer's LAN address; without one they stay as they were.
    if (args.steward)
        if (auto lan = daemon::lan_ip()) d->set_public_base("http://" + *lan + ":" + std::to_string(bound.address.port));
    if (control_listener) {
        std::promise<void> started;
        runtime.post([&started, &control_listener, d] {
            control::serve_claimed(std::move(*control_listener), d);
            started.set_value();
        });
        started.get_future().wait();
    }
    // A managed profile never hands its closing records to a child; its
    // program folder loses what no link names before it serves.
    const auto managed = release::Managed::from_env(place.profile);
    d->tray().signs_off_apart.store(!managed && std::getenv("INVOCATION_ID") == nullptr);
    if (managed) {
        managed->sweep();
        d->tray().set_managed(*managed);
        // The hourly check and install; a loop is started from the runtime only.
        runtime.post([d] { daemon::start_update_loop(d); });
    }

    auto begin = [&] {
        print_banner(*d, args, place, source);
        daemon::StartInputs inputs{d->public_base(), args.relays, args.pair, args.serve, args.hours, pairs_now, args.qr};
        return daemon::spawn_start_task(runtime, d, std::move(inputs));
    };
    return serve(runtime, d, bound.fd, std::move(lan), begin);
}

}  // namespace tarnwick::app
