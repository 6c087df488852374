#pragma once
// A temporary folder per test and small helpers over log files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "store/store.hpp"

namespace tarnwick::store::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spill(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline std::string line(std::uint64_t seq, std::uint64_t hlc, std::string_view key, std::string_view value,
                        std::string_view by = "", std::uint64_t oseq = 0) {
    Op op;
    op.seq = seq;
    op.hlc = hlc;
    op.writer = "w";
    op.key = std::string(key);
    op.value = std::string(value);
    op.by = std::string(by);
    op.oseq = oseq;
    return line_of(op);
}

class StoreDir : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> n{0};
        dir = fs::temp_directory_path() / ("tarnwick_store_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
        fs::remove_all(dir);
        fs::create_directories(dir);
        space = dir / "space";
        fs::create_directories(space);
        log = space / "_meta" / "space.jsonl";
        meta = space / "_meta" / "space.meta.json";
    }
    void TearDown() override { fs::remove_all(dir); }

    Store open(std::string_view replica = "me") {
        auto s = Store::open(log, replica);
        if (!s) {
            ADD_FAILURE() << s.error().text();
            std::abort();
        }
        return std::move(*s);
    }

    fs::path dir, space, log, meta;
};

}  // namespace tarnwick::store::testing
