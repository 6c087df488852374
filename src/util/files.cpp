#include "util/files.hpp"

#include <unistd.h>

#include <atomic>

namespace tarnwick {
namespace {

std::atomic<std::uint64_t> g_write_counter{0};

}  // namespace

Result<void> write_whole(const std::filesystem::path& path, std::string_view bytes, const WriteOptions& options,
                         Env& env) {
    const auto folder = path.parent_path();
    const auto n = g_write_counter.fetch_add(1);
    auto temporary = path;
    temporary += "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".writing";

    auto attempt = [&]() -> Result<void> {
        auto file = TRY(env.open_writable(temporary, OpenMode::truncate, options.mode));
        TRY(write_all(*file, bytes));
        TRY(file->sync());
        TRY(file->close());
        if (options.before_rename) TRY(options.before_rename(temporary));
        return env.rename(temporary, path);
    };

    if (auto r = attempt(); !r) {
        (void)env.remove(temporary);
        return r;
    }
    // The rename is done; a failed folder flush still reports, since the
    // replacement is not durable.
    TRY(env.sync_folder(folder.empty() ? std::filesystem::path(".") : folder));
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path, Env& env) { return env.read_file(path); }

namespace {

// Where the whole lines of a log end: a write cut short by a crash leaves a
// last line without its line feed, and an append must not run on from it.
Result<std::uint64_t> whole_lines_end(const std::filesystem::path& path, std::uint64_t size, Env& env) {
    if (size == 0) return size;
    auto reader = TRY(env.open_readable(path));
    char last = 0;
    if (TRY(reader->read_at(size - 1, &last, 1)) == 1 && last == '\n') return size;
    const std::string text = TRY(env.read_file(path));
    const auto nl = text.rfind('\n');
    return nl == std::string::npos ? 0 : nl + 1;
}

}  // namespace

Result<void> append_line(const std::filesystem::path& path, std::string_view line, Env& env) {
    const auto before = TRY(env.info(path, Follow::links));
    const bool created = !before.exists();
    auto file = TRY(env.open_writable(path, OpenMode::append, 0644));
    if (!created) {
        const std::uint64_t whole = TRY(whole_lines_end(path, before.size, env));
        if (whole < before.size) TRY(file->truncate(whole));
    }
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    TRY(write_all(*file, whole));
    TRY(file->sync());
    // A log made by this append exists only once its folder says so.
    if (created) TRY(env.sync_folder(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path()));
    return {};
}

Result<LogLines> read_log(const std::filesystem::path& path, Env& env) {
    auto text = env.read_file(path);
    if (!text) {
        if (text.error().kind == ErrorKind::not_found) return LogLines{};
        return std::unexpected(text.error());
    }
    LogLines out;
    std::string_view rest = *text;
    std::size_t offset = 0;
    while (offset < rest.size()) {
        auto nl = rest.find('\n', offset);
        if (nl == std::string_view::npos) {
            out.torn = true;
            break;
        }
        auto line = rest.substr(offset, nl - offset);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) out.lines.emplace_back(line);
        offset = nl + 1;
        out.whole_bytes = offset;
    }
    return out;
}

}  // namespace tarnwick
