#pragma once
// The tray's test fixture: a data root of its own, a Supervisor over it
// whose daemon is the stand-in (tests/tray/child/stand_in.cpp), settings
// of this process set for one test, and a small profile folder maker.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "temp_folder.hpp"
#include "tray/supervisor.hpp"

namespace tarnwick::testing {

// Sets environment variables of this process (none: unset) and puts back
// what was there when dropped.
class SettingsFor {
public:
    explicit SettingsFor(std::initializer_list<std::pair<const std::string, std::optional<std::string>>> values) {
        for (const auto& [name, value] : values) {
            const char* was = std::getenv(name.c_str());
            saved_[name] = was ? std::optional<std::string>(was) : std::nullopt;
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ~SettingsFor() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    SettingsFor(const SettingsFor&) = delete;
    SettingsFor& operator=(const SettingsFor&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A control socket's path must fit in 108 bytes, and the test's own
// folder is named after the test: the data root is a short folder apart.
class ShortFolder {
public:
    ShortFolder() {
        char name[] = "/tmp/tw-XXXXXX";
        if (::mkdtemp(name) != nullptr) path_ = name;
    }
    ~ShortFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ShortFolder(const ShortFolder&) = delete;
    ShortFolder& operator=(const ShortFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class TrayTest : public TempFolderTest {
protected:
    std::filesystem::path root() const { return short_.path() / "data"; }
    std::filesystem::path folder(const std::string& name) const { return root() / "accounts" / name; }
    void make_profile(const std::string& name) { std::filesystem::create_directories(folder(name)); }

    // A supervisor over the root whose daemon is the stand-in.
    tray::Supervisor supervisor(const std::optional<std::string>& profile = std::nullopt) {
        auto s = tray::Supervisor::load_from(root().string(), temp(), profile);
        EXPECT_TRUE(s.has_value());
        s->daemon_path = TARNWICK_TRAY_STAND_IN;
        return std::move(*s);
    }

private:
    ShortFolder short_;
};

}  // namespace tarnwick::testing
