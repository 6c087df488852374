/*
 * Puts a profile's server into an AI client's configuration file, or takes it out, and reports
 * which clients have it. An edit is a chain: find the client's file, read its text, compute the
 * edited text without touching the disk, then replace the file in one rename. Every step up to
 * that replacement can refuse, and a refusal there leaves the client's file as it was. JSON is
 * edited here as a parsed document, while TOML goes to the functions in `detail`. No state is held
 * between calls; home folder, environment and files are looked at anew each time.
 */
#include "agents/entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "agents/clients.hpp"
#include "release/managed.hpp"
#include "util/home.hpp"
#include "util/utf8.hpp"

namespace tarnwick::agents {

namespace fs = std::filesystem;

namespace {

std::string not_touching(std::string_view shown, std::string_view what) {
    return std::string(shown) + " " + std::string(what) + " — not touching it";
}

Error refusal(std::string text) { return Error{ErrorKind::invalid, std::move(text)}; }

// `err` is handed in by value because the calls that build the message could change `errno`.
Error sys_error(std::string_view doing, const fs::path& path, int err) {
    return Error{ErrorKind::io, "could not " + std::string(doing) + " " + path.string() + ": " + std::strerror(err)};
}

// A missing file counts as an empty object, so a first install has something to add to. An
// existing file must parse, even when it is empty.
Result<json> parsed_json(const std::optional<std::string>& text, std::string_view shown) {
    if (!text) return json::object();
    std::string problem = json_text_problem(*text);
    // The refusal already says "is not JSON", so the prefix goes: "invalid JSON: X" ends up as
    // "<path> is not JSON (X) — not touching it".
    if (problem.starts_with("invalid JSON: ")) problem.erase(0, std::string_view("invalid JSON: ").size());
    if (problem.empty()) {
        try {
            return json::parse(*text);
        } catch (const json::exception& e) {
            problem = utf8_replace_bad_runs(e.what());
        }
    }
    return std::unexpected(refusal(not_touching(shown, "is not JSON (" + problem + ")")));
}

// Both checks for an object come before any change: indexing by name into an array or a string
// would throw. Without `server_entry` the server is erased by name, which does nothing when it is
// not listed.
Result<std::string> merged_json(const std::optional<std::string>& text, std::string_view shown, std::string_view key,
                                std::string_view server, const std::optional<json>& server_entry) {
    json root = TRY(parsed_json(text, shown));
    if (!root.is_object()) return std::unexpected(refusal(not_touching(shown, "is not a JSON object")));
    if (!root.contains(std::string(key))) root[std::string(key)] = json::object();
    json& servers = root[std::string(key)];
    if (!servers.is_object())
        return std::unexpected(refusal(std::string(key) + " in " + not_touching(shown, "is not a table")));
    if (server_entry) servers[std::string(server)] = *server_entry;
    else servers.erase(std::string(server));
    return to_pretty(root);
}

// The link's final target, or the path itself when it is no link; a loop
// of links is refused.
Result<fs::path> through_links(const fs::path& path) {
    fs::path at = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        // A path that does not exist is no link either, so a dangling link yields its missing
        // target and the file is then created there.
        if (!fs::is_symlink(at, ec)) return at;
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) return std::unexpected(Error{ErrorKind::io, "could not read the link " + at.string() + ": " + ec.message()});
        // A relative target counts from the link's own folder: `/home/u/.claude.json` pointing to
        // `dotfiles/claude.json` gives `/home/u/dotfiles/claude.json`.
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return std::unexpected(Error{ErrorKind::io, "too many links at " + path.string()});
}

// The text whole beside the target, flushed, with the replaced file's
// permissions, then renamed over it and the folder flushed.
Result<void> replace_file(const fs::path& path, std::string_view text) {
    const fs::path target = TRY(through_links(path));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(Error{ErrorKind::io, "could not make " + target.parent_path().string() + ": " + ec.message()});
    mode_t mode = 0600;
    struct stat held {};
    // Permissions are read from the link's target, before the rename puts another file in its
    // place.
    if (::stat(target.c_str(), &held) == 0) mode = held.st_mode & 07777;
    fs::path temporary = target;
    // The temporary file lies in the target's own folder, since a rename cannot cross file
    // systems.
    temporary += ".tarnwick-tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(sys_error("write", temporary, errno));
    const auto failed = [&](std::string_view doing) {
        // Saved before `close`, which may overwrite `errno`.
        const int err = errno;
        ::close(fd);
        return std::unexpected(sys_error(doing, temporary, err));
    };
    // The mode given to `open` is narrowed by the umask and ignored for a file that already
    // exists, so the wanted mode is set explicitly.
    if (::fchmod(fd, mode) != 0) return failed("set the mode of");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return failed("write");
        // `write` may take only part of the text; the next round goes on from `done`.
        done += static_cast<std::size_t>(wrote);
    }
    // Flushed before the rename, so that a crash cannot leave the client's file name on contents
    // that never reached the disk.
    if (::fsync(fd) != 0) return failed("flush");
    if (::close(fd) != 0) return std::unexpected(sys_error("write", temporary, errno));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(sys_error("replace", target, errno));
    const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place here, so failing to open or flush the folder does not fail
    // the edit.
    if (folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    return {};
}

}  // namespace

std::optional<fs::path> app_support(std::string_view folder) {
    const fs::path home = home_dir();
    if (home.empty()) return std::nullopt;
    // An empty value would make the path relative to wherever this runs.
    const auto config = env_text("XDG_CONFIG_HOME");
    const fs::path root = config && !config->empty() ? fs::path(*config) : home / ".config";
    return root / folder;
}

std::optional<ConfigFile> config_of(std::string_view id) {
    const Client* client = client_of(id);
    const fs::path home = home_dir();
    if (client == nullptr || home.empty()) return std::nullopt;
    // `app_support` is empty only without a home folder, which the line above has ruled out. For
    // "vscode" with home `/home/u` and no `XDG_CONFIG_HOME`, the path is
    // `/home/u/.config/Code/User/mcp.json`.
    fs::path path = client->root == Root::home ? home / client->file : *app_support("") / client->file;
    return ConfigFile{path.lexically_normal(), std::string(client->key)};
}

std::string server_name(std::string_view profile) {
    if (profile == "default") return "tarnwick";
    return "tarnwick-" + std::string(profile);
}

Result<json> entry(const fs::path& program, std::string_view profile_value, std::string_view client) {
    // JSON strings must be UTF-8. These two values are refused rather than repaired, as a repaired
    // name would be a different one.
    if (!utf8_valid(profile_value) || !utf8_valid(client))
        return fail(ErrorKind::invalid, "an entry's profile and client are text");
    json env = {{"TARNWICK1_AGENT", std::string(client)}, {"TARNWICK1_PROFILE", std::string(profile_value)}};
    if (const auto data = env_text("TARNWICK1_DATA")) env["TARNWICK1_DATA"] = *data;
    return json{{"args", json::array({"mcp"})},
                {"command", utf8_replace_bad_runs(program.string())},
                {"env", std::move(env)}};
}

Form form_of(const fs::path& path) { return path.extension() == ".toml" ? Form::toml : Form::json; }

Result<std::string> merged(Form form, const std::optional<std::string>& text, std::string_view shown,
                           std::string_view key, std::string_view server, const std::optional<json>& server_entry) {
    if (form == Form::json) return merged_json(text, shown, key, server, server_entry);
    return detail::merged_toml(text ? std::string_view(*text) : std::string_view(), shown, key, server,
                               server_entry);
}

Result<std::optional<std::string>> read_text(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Tested before `ec`, because a missing file may set the error code as well.
    if (status.type() == fs::file_type::not_found) return std::optional<std::string>{};
    if (ec) return std::unexpected(Error{ErrorKind::io, "could not read " + path.string() + ": " + ec.message()});
    if (fs::is_directory(status))
        return std::unexpected(Error{ErrorKind::io, "could not read " + path.string() + ": it is a folder"});
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Error{ErrorKind::io, "could not read " + path.string()});
    std::string text;
    char chunk[65536];
    // The last read usually falls short and fails, yet leaves bytes in the chunk. A file of 70000
    // bytes gives 65536, then 4464 with the stream failed, then 0, which ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        // Checked per chunk, so memory stays bounded even if the file grows while being read.
        // Exactly 16 MiB still passes.
        if (text.size() > k_config_limit)
            return std::unexpected(refusal(not_touching(path.string(), "is larger than 16 MiB")));
    }
    if (in.bad()) return std::unexpected(Error{ErrorKind::io, "could not read " + path.string()});
    return std::optional<std::string>(std::move(text));
}

Result<json> read_config(const fs::path& path) {
    const auto text = TRY(read_text(path));
    return parsed_json(text, path.string());
}

bool has_server(const fs::path& path, std::string_view key, std::string_view server) {
    const auto text = read_text(path);
    if (!text) return false;
    // A missing file is read as empty text here and as `{}` in the JSON branch, so both answer
    // false.
    if (form_of(path) == Form::toml) return detail::toml_has_server(text->value_or(""), key, server);
    const auto root = parsed_json(*text, path.string());
    if (!root || !root->is_object()) return false;
    const auto servers = root->find(std::string(key));
    return servers != root->end() && servers->is_object() && servers->contains(std::string(server));
}

Result<fs::path> install(std::string_view client, std::string_view profile, std::string_view profile_value,
                         Edit edit) {
    const auto config = config_of(client);
    if (!config) return fail(ErrorKind::invalid, "unknown client " + std::string(client));
    // Stays empty for a removal, which is how `merged` knows to take the server out. The launcher
    // is looked up only for an install, so a removal does not depend on it.
    std::optional<json> made;
    if (edit == Edit::install) {
        const fs::path program = TRY(release::launcher(profile));
        made = TRY(entry(program, profile_value, client));
    }
    const std::string server = server_name(profile);
    const auto text = TRY(read_text(config->path));
    const std::string out = TRY(merged(form_of(config->path), text, config->path.string(), config->key, server, made));
    TRY(replace_file(config->path, out));
    return config->path;
}

json clients_view(std::string_view profile) {
    const std::string server = server_name(profile);
    json out = json::array();
    for (const Client& client : k_clients) {
        const auto config = config_of(client.id);
        const std::string path = config ? utf8_replace_bad_runs(config->path.string()) : std::string();
        // Without a configuration path, `installed` is false and no file is read; otherwise each
        // call reads every client's file again.
        out.push_back(json{{"id", std::string(client.id)},
                           {"installed", config && has_server(config->path, config->key, server)},
                           {"label", std::string(client.label)},
                           {"path", path}});
    }
    return out;
}

}  // namespace tarnwick::agents
