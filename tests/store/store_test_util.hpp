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

#include "op_builder.hpp"
#include "store/store.hpp"
#include "temp_folder.hpp"

namespace tarnwick::store::testing {

namespace fs = std::filesystem;
using tarnwick::testing::op;
using tarnwick::testing::slurp;
using tarnwick::testing::spill;

inline ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A log line of an op with these fields (no origin when `by` is empty).
inline std::string line(std::uint64_t seq, std::uint64_t hlc, std::string_view key, std::string_view value,
                        std::string_view by = "", std::uint64_t oseq = 0) {
    Op o = op(std::string(key)).value(std::string(value)).hlc(hlc).by(std::string(by), oseq);
    o.seq = seq;
    return line_of(o);
}

// An op of another device, as a merge receives it.
inline Op remote(std::string key, std::optional<std::string> value, std::uint64_t hlc, std::string by,
                 std::uint64_t oseq) {
    Op o = op(std::move(key)).hlc(hlc).writer("member:x").by(std::move(by), oseq);
    o.value = std::move(value);
    return o;
}

// A store's files in a space folder of the test's own temporary folder.
class StoreDir : public tarnwick::testing::TempFolderTest {
protected:
    void SetUp() override {
        dir = temp();
        space = dir / "space";
        fs::create_directories(space);
        log = space / "_meta" / "space.jsonl";
        meta = space / "_meta" / "space.meta.json";
    }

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
