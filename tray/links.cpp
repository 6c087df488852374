// The desktop entry, links and the opener.

#include "tray/links.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/uchar.h>

#include <cstdlib>

#include "daemon/child_env.hpp"
#include "daemon/invites/forms.hpp"
#include "release/url.hpp"
#include "substrate/record_error.hpp"
#include "tray/item/sni.hpp"
#include "tray/sessions.hpp"
#include "tray/supervisor.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::tray {
namespace {

constexpr std::string_view k_join = "tarnwick://join#";
constexpr std::string_view k_add = "tarnwick://add?did=";
constexpr std::string_view k_did = "did:dht:";
constexpr std::size_t k_code_min = 16, k_code_max = 64;
constexpr std::string_view k_plain_path_marks = "/._-+,@:=";
constexpr std::string_view k_bundle_icon = "usr/share/icons/hicolor/256x256/apps/tarnwick-tray.png";

bool address_ok(std::string_view text) { return hail::record::decode_pk(text).has_value(); }

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}
bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<Opens> join_of(std::string_view link) {
    if (link.size() < k_join.size() || !link.starts_with(k_join)) return std::nullopt;
    const std::string_view rest = link.substr(k_join.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || !address_ok(rest.substr(0, colon))) return std::nullopt;
    const std::string_view after = rest.substr(colon + 1);
    const auto plus = after.find('+');
    if (plus == std::string_view::npos || plus == 0) return std::nullopt;
    for (char c : after.substr(0, plus))
        if (!word_char(c)) return std::nullopt;
    const std::string_view code = after.substr(plus + 1);
    if (code.size() < k_code_min || code.size() > k_code_max) return std::nullopt;
    for (char c : code)
        if (!hex_char(c)) return std::nullopt;
    if (!parse_link(rest)) return std::nullopt;
    return Opens{Opens::Kind::join, "#" + std::string(rest)};
}

std::optional<Opens> add_of(std::string_view link) {
    if (!link.starts_with(k_add)) return std::nullopt;
    const std::string_view rest = link.substr(k_add.size());
    if (!rest.starts_with(k_did)) return std::nullopt;
    if (!address_ok(rest.substr(k_did.size()))) return std::nullopt;
    return Opens{Opens::Kind::add, std::string(rest)};
}

bool plain_path(const std::u32string& chars) {
    for (char32_t c : chars) {
        if (c < 0x80 && k_plain_path_marks.find(static_cast<char>(c)) != std::string_view::npos) continue;
        if (u_isalnum(static_cast<UChar32>(c))) continue;
        return false;
    }
    return true;
}

// Runs a program to its end with nothing in and its output dropped; its
// exit status, or the reason it did not start.
Result<int> run_quietly(const std::vector<std::string>& command, const daemon::Environment& env) {
    auto lines = daemon::environment_lines(env);
    std::vector<char*> envp;
    for (auto& line : lines) envp.push_back(line.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = command;
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return std::unexpected(io_error(command.front(), failed));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

daemon::Environment desktop_env() {
    const auto ours = daemon::this_environment();
    auto env = ours;
    daemon::host_env(env, ours);
    return env;
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string exec_quoted(std::string_view program) {
    const std::string text = utf8_replace_bad_bytes(program);
    if (auto chars = utf8_decode(text); chars && !chars->empty() && plain_path(*chars)) return text;
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\\\\\";
                break;
            case '"':
            case '`':
            case '$':
                out += "\\\\";
                out += c;
                break;
            case '%':
                out += "%%";
                break;
            // A control character would start a line of its own: inside the
            // quotes it takes the entry's string escape.
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += "\xEF\xBF\xBD";  // no escape exists for the rest
                else
                    out += c;
        }
    }
    out += "\"";
    return out;
}

std::string desktop_entry(std::string_view program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarnwick\n"
           "Comment=Your spaces, served from this computer\n"
           "Exec=" +
           exec_quoted(program) +
           " %U\n"
           "Icon=tarnwick\n"
           "Terminal=false\n"
           "Categories=Network;Utility;\n"
           "MimeType=x-scheme-handler/tarnwick;\n"
           "StartupNotify=false\n";
}

bool parse_link(std::string_view link) { return daemon::parse_link_keys(link).has_value(); }

Opens scheme_opens(std::string_view link) {
    if (auto join = join_of(link)) return *join;
    if (auto add = add_of(link)) return *add;
    return {};
}

namespace {
std::string query_of(std::optional<bool> onboarded) {
    return onboarded == false ? "?go=settings&at=welcome" : "?go=settings";
}
}  // namespace

std::pair<std::string, std::string> room_entry(std::optional<bool> onboarded, const Opens& opens) {
    std::string suffix;
    switch (opens.kind) {
        case Opens::Kind::room:
            break;
        case Opens::Kind::join: {
            std::string_view text = opens.text;
            while (text.starts_with('#')) text.remove_prefix(1);
            suffix = "&invite=" + std::string(text);
            break;
        }
        case Opens::Kind::add:
            suffix = "&add=" + opens.text;
            break;
    }
    return {query_of(onboarded), suffix};
}

std::pair<std::string, std::string> renamed_entry(std::optional<bool> onboarded) {
    return {query_of(onboarded), "&renamed"};
}

bool is_outbound(std::string_view url) { return ::tarnwick::release::allowed_url(url); }

void register_desktop_entry() {
    const auto appimage = variable("APPIMAGE");
    const auto appdir = variable("APPDIR");
    if (!appimage || !appdir || !std::filesystem::path(*appimage).is_absolute()) return;
    const std::string text = desktop_entry(*appimage);
    const auto home = item::data_home();
    const auto entry = home / k_entry_file;
    if (auto held = read_file(entry); held && *held == text) return;
    std::error_code ignored;
    const auto icon = home / k_entry_icon;
    std::filesystem::create_directories(icon.parent_path(), ignored);
    std::filesystem::copy_file(std::filesystem::path(*appdir) / k_bundle_icon, icon,
                               std::filesystem::copy_options::overwrite_existing, ignored);
    std::filesystem::create_directories(entry.parent_path(), ignored);
    if (auto written = write_whole(entry, text); !written) {
        complain("tray: could not write " + entry.string() + ": " + written.error().message);
    } else {
        say("tray: in the app menu as Tarnwick (" + entry.string() + ")");
    }
    (void)run_quietly({"update-desktop-database", entry.parent_path().string()}, daemon::this_environment());
    (void)run_quietly({"xdg-mime", "default", "tarnwick.desktop", "x-scheme-handler/tarnwick"}, desktop_env());
}

std::vector<std::vector<std::string>> openers_for(const std::string& target) {
    return {{"xdg-open", target}, {"gio", "open", target}};
}

std::thread browse(std::string target) {
    return std::thread([target = std::move(target)] {
        const auto env = desktop_env();
        std::string last = "no opener";
        for (const auto& command : openers_for(target)) {
            auto ran = run_quietly(command, env);
            if (ran && *ran == 0) return;
            last = ran ? command.front() + " exited with " + std::to_string(*ran)
                       : ran.error().message;
        }
        complain("tray: could not open " + target + ": " + last);
    });
}

std::optional<std::thread> open_or_log(const Result<std::string>& url) {
    if (!url) {
        complain("tray: " + url.error().message);
        return std::nullopt;
    }
    return browse(*url);
}

std::optional<std::thread> open_tarnwick_at(Supervisor& s, const Opens& opens) {
    const auto [query, suffix] = room_entry(onboarded(s), opens);
    return open_or_log(owner_url_with(s, query, suffix));
}

}  // namespace tarnwick::tray
