#pragma once
// A space's row store in a folder of its own, and row writes as the space,
// as its members and as anyone, signed or not.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/temp_folder.hpp"
#include "store/store.hpp"
#include "substrate/keys.hpp"
#include "util/bytes.hpp"
#include "util/encoding.hpp"

namespace tarnwick::testing {

class RowsTest : public TempFolderTest {
protected:
    void SetUp() override {
        auto opened = store::Store::open(temp() / "space.jsonl", "me");
        ASSERT_TRUE(opened) << opened.error().text();
        store_.emplace(std::move(*opened));
    }

    // The space's own identity and the writer that signs owner rows.
    std::string space() const { return space_key_.address(); }
    std::string space_did() const { return "did:dht:" + space(); }
    std::string space_writer() const { return "owner:" + space_did(); }

    // Writes a row (a deletion when `value` is none), signed by `key` for
    // this space, or unsigned without a key.
    void write(std::string_view writer, std::string_view key, std::optional<std::string_view> value,
               const hail::SigningKey* signer = nullptr) {
        const std::string scope = space();
        store::Signer sign;
        if (signer)
            sign = [&](const store::OpRef& op) {
                return base64url_encode(signer->sign(as_bytes(op.signed_bytes(scope))));
            };
        auto written = store_->put_signed_as(writer, key, value, sign, std::nullopt);
        ASSERT_TRUE(written) << written.error().text();
    }
    // An owner row as the space writes it.
    void write_owner_row(std::string_view key, std::string_view value) {
        write(space_writer(), key, value, &space_key_);
    }

    const store::Store& rows() const { return *store_; }
    store::Store& rows_mut() { return *store_; }

    const hail::SigningKey space_key_ = hail::SigningKey::generate();

private:
    std::optional<store::Store> store_;
};

}  // namespace tarnwick::testing
