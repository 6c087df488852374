// The desktop entry written from a bundle, read by the real tools of
// desktop-file-utils and xdg-utils on a data home of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "eventually.hpp"
#include "sni_host.hpp"
#include "tray/links.hpp"
#include "tray_util.hpp"

namespace tarnwick::tray {
namespace desktop_entry_test {

using testing::Captured;
using testing::SettingsFor;

// A program's exit status, its output dropped.
int status_of(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
        ::pclose(pipe);
    }
    return out;
}

void executable(const std::filesystem::path& file, const std::string& script) {
    std::filesystem::create_directories(file.parent_path());
    testing::spill(file, script);
    ::chmod(file.c_str(), 0755);
}

class DesktopRegistration : public testing::TrayTest {
protected:
    void SetUp() override {
        // The bundle: its icon and a program that records what it is given.
        appdir = temp() / "appdir";
        const auto icon = appdir / "usr/share/icons/hicolor/256x256/apps/tarnwick-tray.png";
        std::filesystem::create_directories(icon.parent_path());
        testing::spill(icon, "PNG bytes");
        // No space: xdg-open 1.1.3 reads only the Exec line's first word, quotes and all.
        program = temp() / "apps" / "Tarnwick.AppImage";
        executable(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (temp() / "opened.txt").string() + "'\n");
        settings.emplace(std::initializer_list<std::pair<const std::string, std::optional<std::string>>>{
            {"APPIMAGE", program.string()},
            {"APPDIR", appdir.string()},
            {"HOME", (temp() / "home").string()},
            {"XDG_DATA_HOME", share().string()},
            {"XDG_CONFIG_HOME", (temp() / "config").string()},
            {"XDG_DATA_DIRS", (temp() / "none").string()},
            {"XDG_CONFIG_DIRS", (temp() / "none").string()},
            {"XDG_CURRENT_DESKTOP", std::nullopt},
            {"DESKTOP_SESSION", std::nullopt},
            {"KDE_FULL_SESSION", std::nullopt},
            {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
            {"BROWSER", std::nullopt},
            // xdg-open takes the desktop entry's path only with a display
            // named; none runs, and none is needed for it.
            {"DISPLAY", ":tarnwick-test"},
        });
        std::filesystem::create_directories(temp() / "home");
    }
    std::filesystem::path share() const { return temp() / "share"; }
    std::filesystem::path entry() const { return share() / "applications" / "tarnwick.desktop"; }

    std::filesystem::path appdir, program;
    std::optional<SettingsFor> settings;
};

TEST_F(DesktopRegistration, TheToolsTakeItAndALinkReachesTheProgram) {
    {
        Captured output(temp());
        register_desktop_entry();
        EXPECT_EQ(output.out(), "tray: in the app menu as Tarnwick (" + entry().string() + ")\n");
        EXPECT_EQ(output.err(), "");
    }
    ASSERT_EQ(testing::slurp(entry()), desktop_entry(program.string()));
    EXPECT_EQ(testing::slurp(share() / "icons/hicolor/256x256/apps/tarnwick.png"), "PNG bytes");

    EXPECT_EQ(status_of("desktop-file-validate '" + entry().string() + "'"), 0)
        << output_of("desktop-file-validate '" + entry().string() + "'");
    const std::string cache = testing::slurp(share() / "applications" / "mimeinfo.cache");
    EXPECT_NE(cache.find("x-scheme-handler/tarnwick=tarnwick.desktop;"), std::string::npos) << cache;
    EXPECT_EQ(output_of("xdg-mime query default x-scheme-handler/tarnwick"), "tarnwick.desktop\n");

    const std::string link = "tarnwick://add?did=did:dht:yj8nh4o1ojx5rdbo9t1m8tgxiqkhf3rcbf4ka1krzn7d9i1dcnby";
    EXPECT_EQ(status_of("xdg-open '" + link + "'"), 0);
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(temp() / "opened.txt"); },
                                    std::chrono::seconds(30), std::chrono::milliseconds(20)));
    EXPECT_EQ(testing::slurp(temp() / "opened.txt"), link + "\n");
}

TEST_F(DesktopRegistration, TheSameTextAgainRunsNoToolAndCopiesNothing) {
    register_desktop_entry();
    ASSERT_TRUE(std::filesystem::exists(entry()));
    std::filesystem::remove(share() / "icons/hicolor/256x256/apps/tarnwick.png");
    // Stand-ins that record any call, first on the path.
    const auto tools = temp() / "tools";
    for (const char* tool : {"update-desktop-database", "xdg-mime"})
        executable(tools / tool, "#!/bin/sh\ntouch '" + (temp() / "ran").string() + "'\n");
    SettingsFor path({{"PATH", tools.string() + ":" + std::getenv("PATH")}});
    {
        Captured output(temp());
        register_desktop_entry();
        EXPECT_EQ(output.out() + output.err(), "");
    }
    EXPECT_FALSE(std::filesystem::exists(temp() / "ran"));
    EXPECT_FALSE(std::filesystem::exists(share() / "icons/hicolor/256x256/apps/tarnwick.png"));

    // Another program path is another text: written again, tools run.
    SettingsFor moved({{"APPIMAGE", (temp() / "Tarnwick-2.AppImage").string()}});
    register_desktop_entry();
    EXPECT_TRUE(std::filesystem::exists(temp() / "ran"));
    EXPECT_EQ(testing::slurp(entry()), desktop_entry((temp() / "Tarnwick-2.AppImage").string()));
}

TEST_F(DesktopRegistration, OnlyFromABundleWithAnAbsoluteProgram) {
    for (const auto& [appimage, dir] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {std::nullopt, appdir.string()}, {program.string(), std::nullopt}, {"Tarnwick.AppImage", appdir.string()}}) {
        SettingsFor s({{"APPIMAGE", appimage}, {"APPDIR", dir}});
        register_desktop_entry();
        EXPECT_FALSE(std::filesystem::exists(entry())) << appimage.value_or("-") << " " << dir.value_or("-");
    }
}

TEST_F(DesktopRegistration, AnUnwritableFolderIsOneLine) {
    testing::spill(share(), "not a folder");
    Captured output(temp());
    register_desktop_entry();
    EXPECT_EQ(output.out(), "");
    EXPECT_EQ(output.err().rfind("tray: could not write " + entry().string() + ": ", 0), 0u) << output.err();
    EXPECT_EQ(testing::count_of(output.err(), "\n"), 1u);
}

}  // namespace desktop_entry_test
}  // namespace tarnwick::tray
