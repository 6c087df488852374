#pragma once
// What the release tests sign and serve: minisign keys made with Debian's
// own `minisign` (no signature here is made by our code), and a stand-in
// release file. A real bundle runtime cannot be installed on the test
// machines, so the release is a shell script that answers
// `--appimage-extract` as a bundle does, writing `squashfs-root/`; its
// `usr/bin/tarnwick` prints the version it was made to say for `--version`
// and otherwise runs the program given (the built `tarnwick` in the
// program tests).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell.hpp"
#include "temp_folder.hpp"
#include "util/bytes.hpp"
#include "util/encoding.hpp"

namespace tarnwick::testing {

inline std::string base64_of(const std::string& text) { return base64_encode(as_bytes(text)); }

// One minisign key pair in a folder of its own.
class Signer {
public:
    explicit Signer(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        const std::string made = shell_output("minisign -G -W -f -p " + pub().string() + " -s " + sec().string() +
                                              " </dev/null >/dev/null 2>&1 && echo made");
        EXPECT_EQ(made, "made\n") << "minisign could not make a key (scripts/setup installs it)";
    }
    std::filesystem::path pub() const { return folder_ / "key.pub"; }
    std::filesystem::path sec() const { return folder_ / "key.sec"; }
    // The public key file as the program is given it: base64, at most 152 characters.
    std::string key() const { return base64_of(slurp(pub())); }

    // The base64 of the signature file of `bytes`: prehashed, or the legacy
    // form with `legacy`; `comment` is the trusted comment when not empty.
    std::string sign(const std::string& bytes, bool legacy = false, const std::string& comment = "") const {
        const std::filesystem::path file = folder_ / "signed";
        spill(file, bytes);
        std::filesystem::remove(folder_ / "signed.minisig");
        std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec().string() + " -m " +
                              file.string();
        if (!comment.empty()) command += " -t '" + comment + "'";
        EXPECT_EQ(shell_output(command + " </dev/null >/dev/null 2>&1 && echo signed"), "signed\n");
        return base64_of(slurp(folder_ / "signed.minisig"));
    }
    // The signature file itself, for tests that change it.
    std::string signature_file(const std::string& bytes, bool legacy = false) const {
        (void)sign(bytes, legacy);
        return slurp(folder_ / "signed.minisig");
    }

private:
    std::filesystem::path folder_;
};

struct Bundle {
    std::string says;             // what its program prints for --version
    std::string runs = "/bin/true";  // what its program runs otherwise
    bool unpacks = true;          // false: --appimage-extract fails
};

// The release file's bytes.
inline std::string bundle_bytes(const Bundle& b) {
    std::string text = "#!/bin/sh\n";
    text += "[ \"$1\" = --appimage-extract ] || exit 64\n";
    if (!b.unpacks) text += "echo 'no room to unpack' >&2\nexit 1\n";
    text += "mkdir -p squashfs-root/usr/bin squashfs-root/usr/share || exit 1\n";
    text += "echo 'release " + b.says + "' > squashfs-root/usr/share/notes\n";
    text += "cat > squashfs-root/usr/bin/tarnwick <<'PROGRAM'\n#!/bin/sh\n";
    text += "if [ \"$1\" = --version ]; then echo '" + b.says + "'; exit 0; fi\n";
    text += "exec '" + b.runs + "' \"$@\"\nPROGRAM\n";
    text += "chmod 755 squashfs-root/usr/bin/tarnwick\n";
    return text;
}

// The update endpoint's manifest offering `version` for this machine's platform.
inline std::string manifest_of(const std::string& version, const std::string& url, const std::string& signature,
                               const std::string& notes = "faster") {
    return R"({"version":")" + version + R"(","notes":")" + notes + R"(","platforms":{"linux-x86_64":{"url":")" + url +
           R"(","signature":")" + signature + R"("}}})";
}

// An unpacked version as an install leaves it, for roots set up by hand.
inline void lay_version(const std::filesystem::path& root, const std::string& version, const std::string& runs) {
    const std::filesystem::path program = root / "app" / version / "usr" / "bin" / "tarnwick";
    spill(program, "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" + version + "'; exit 0; fi\nexec '" + runs +
                       "' \"$@\"\n");
    std::filesystem::permissions(program, std::filesystem::perms(0755));
}

}  // namespace tarnwick::testing
