#pragma once
// An own space "files" (index 1) on a fresh daemon, written to as its owner:
// the set-up the editing, file-row and placing tests share.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "spaces_fixture.hpp"

namespace tarnwick::testing {

class FilesSpaceTest : public SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("files", 1);
        folder = folder_of("files");
        me = "owner:" + d->user_did();
    }
    // The bytes of a file in the space, empty when there is none.
    std::string read(const std::string& path) const {
        std::ifstream in(folder / path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::string address;
    std::filesystem::path folder;
    std::string me;
};

}  // namespace tarnwick::testing
