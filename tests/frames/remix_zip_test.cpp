// The stored-zip reader over archives built byte by byte: what it writes,
// every kind of archive it refuses with its sentence, its limits at the
// edge, and that nothing lands outside the destination.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "common/temp_folder.hpp"
#include "frames/remix_util.hpp"
#include "frames/remix.hpp"

namespace tarnwick::remix::remix_zip_test {
namespace {

namespace fs = std::filesystem;

// Writes the low byte first, as zip does, and drops everything above 16 bits: 0x12345 becomes 45
// 23.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// The low half goes first, so the signature 0x04034B50 comes out as 50 4B 03 04, the bytes "PK"
// followed by 3 and 4.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

// One local record; the fields a test bends default to a stored entry.
struct Record {
    explicit Record(std::string n, std::string d = {}) : name(std::move(n)), data(std::move(d)) {}
    // Each of these setters assigns and then returns the record itself through the comma operator,
    // so a test can bend several fields of a temporary in one expression. The temporary lives
    // until the surrounding record() call has returned.
    Record& with_flags(std::uint16_t v) { return flags = v, *this; }
    Record& with_method(std::uint16_t v) { return method = v, *this; }
    Record& with_packed(std::uint32_t v) { return packed = v, *this; }
    Record& with_size(std::uint32_t v) { return size = v, *this; }
    Record& with_extra(std::string v) { return extra = std::move(v), *this; }

    std::string name;
    std::string data;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::optional<std::uint32_t> packed;  // compressed size; the data's size when unset
    std::optional<std::uint32_t> size;    // uncompressed size; the data's size when unset
    std::string extra;
};

// Builds a fixed header of 30 bytes, then name, extra field and data. The tests cut it by offset:
// the name's length is at 26 and the extra field's length at 28, so a field added or resized here
// would shift those cuts.
std::string record(const Record& r) {
    std::string out;
    put32(out, 0x04034B50);
    put16(out, 20);
    put16(out, r.flags);
    put16(out, r.method);
    put32(out, 0x5a5a5a5a);  // time and date
    // The accepted archives carry this value too, so they pass only as long as the reader does not
    // compare checksums.
    put32(out, 0xdeadbeef);  // a CRC that matches nothing
    const auto n = static_cast<std::uint32_t>(r.data.size());
    // An unset compressed size follows the bent uncompressed size before it falls back to the
    // data. with_size(6) over five bytes therefore writes 6 twice, and the record still counts as
    // stored instead of being refused for sizes that differ.
    put32(out, r.packed.value_or(r.size.value_or(n)));
    put32(out, r.size.value_or(n));
    put16(out, static_cast<std::uint32_t>(r.name.size()));
    put16(out, static_cast<std::uint32_t>(r.extra.size()));
    return out + r.name + r.extra + r.data;
}

std::string central() {
    std::string out;
    put32(out, 0x02014B50);
    return out + "whatever follows is never read";
}

// Signature plus 18 zero bytes make 22, the length of an end record without a comment. Its entry
// counts are zero even where it follows two files, so acceptance shows that the reader does not
// hold them against what it has read.
std::string end_record() {
    std::string out;
    put32(out, 0x06054B50);
    return out + std::string(18, '\0');
}

using testing::files_under;

class RemixZip : public testing::TempFolderTest {
protected:
    // Each case unpacks into its own folder inside `box`, so anything that
    // escaped a destination shows in the box.
    fs::path box() const { return temp() / "box"; }
};

TEST_F(RemixZip, UnpacksStoredRecordsUpToTheFirstCentralOrEndRecord) {
    // The extra field is as long as the data, three bytes each. A reader that forgot to skip it
    // would write "ext" instead of "<p>" to public/index.html.
    const std::string two = record(Record("frame.json", "{}")) + record(Record("public/", "")) +
                            record(Record("public/index.html", "<p>").with_extra("ext"));
    const std::string swallowed = record(Record("b", "in b"));
    const struct {
        const char* what;
        std::string archive;
        // Counts the file records written, not the files left at the end: "x" followed by "./x"
        // gives 2 although one file remains.
        std::size_t count;
        std::map<std::string, std::string> files;
    } cases[] = {
        {"files, a folder record and a central record", two + central(), 2,
         {{"frame.json", "{}"}, {"public/index.html", "<p>"}}},
        {"an end record", two + end_record() + "junk", 2, {{"frame.json", "{}"}, {"public/index.html", "<p>"}}},
        {"nothing but an end record", end_record(), 0, {}},
        {"nothing but a central signature", central(), 0, {}},
        {"folder records count nothing", record(Record("a/")) + record(Record("a/b/")) + central(), 0, {}},
        {"a later entry replaces an earlier one",
         record(Record("x", "first")) + record(Record("./x", "second")) + central(), 2,
         {{"x", "second"}}},
        {"a leading root and dot names are dropped",
         record(Record("/etc/passwd", "p")) + record(Record("a/./b//c", "c")) + central(), 2,
         {{"a/b/c", "c"}, {"etc/passwd", "p"}}},
        // A size that covers the next record takes its bytes as data: the
        // records after it are never read as records.
        {"a record that swallows the next",
         record(Record("a", "in a " + swallowed)) + central(), 1, {{"a", "in a " + swallowed}}},
        {"an empty file", record(Record("e", "")) + central(), 1, {{"e", ""}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path dst = box() / std::to_string(n++);
        const auto got = unpack_zip(c.archive, dst);
        ASSERT_TRUE(got) << c.what << ": " << got.error().message;
        EXPECT_EQ(*got, c.count) << c.what;
        // files_under answers an empty map for a missing folder, so the archives without files
        // pass whether or not the destination was created.
        EXPECT_EQ(files_under(dst), c.files) << c.what;
    }
    // Every destination is a folder directly in the box. A plain file here would have climbed one
    // level out of its destination.
    for (const auto& e : fs::directory_iterator(box())) EXPECT_TRUE(e.is_directory()) << e.path();
}

TEST_F(RemixZip, RefusesEveryOtherArchive) {
    const std::string ok = record(Record("ok", "fine"));
    // The bare header of a record, without its name "ok". The rows below shorten it to 29 bytes or
    // replace its tail: one announces a name of 255 bytes and supplies a single one.
    const std::string header = ok.substr(0, 30);
    const struct {
        const char* what;
        std::string archive;
        std::string_view error;
        // Records are written as they are read, and a later refusal does not take them back: the
        // archive without an end still leaves "ok" behind.
        std::map<std::string, std::string> files;  // written before the refusal
    } cases[] = {
        {"no bytes", "", "truncated zip", {}},
        {"three bytes", "PK\x03", "truncated zip", {}},
        {"no end after the records", ok, "truncated zip", {{"ok", "fine"}}},
        {"another signature", "PK\x07\x08 and more", "not a zip this daemon understands", {}},
        {"bytes prepended", "#!" + ok + central(), "not a zip this daemon understands", {}},
        {"a gap between records", ok + " " + ok + central(), "not a zip this daemon understands", {{"ok", "fine"}}},
        {"a short header", header.substr(0, 29), "truncated zip header", {}},
        {"compression", record(Record("c", "x").with_method(8)),
         "only stored zips \u2014 a CC0 copy from the viewer \u2014 are understood", {}},
        {"sizes that differ", record(Record("c", "x").with_packed(2)),
         "only stored zips \u2014 a CC0 copy from the viewer \u2014 are understood", {}},
        {"compression before a data descriptor", record(Record("c", "x").with_flags(8).with_method(8)),
         "only stored zips \u2014 a CC0 copy from the viewer \u2014 are understood", {}},
        {"a data descriptor", record(Record("c", "x").with_flags(8)),
         "data descriptors are not part of a stored copy", {}},
        {"an entry over 64 MiB", record(Record("big").with_size(k_zip_entry_max + 1)), "entry too large", {}},
        {"data past the end", record(Record("d", "short").with_size(6)), "truncated zip entry", {}},
        {"a name past the end", header.substr(0, 26) + std::string("\xff\x00\x00\x00", 4) + "n",
         "truncated zip entry", {}},
        {"an extra field past the end", header.substr(0, 28) + std::string("\x10\x00", 2), "truncated zip entry", {}},
        {"a name that is not UTF-8", record(Record("caf\xe9", "x")) + central(), "entry name is not UTF-8", {}},
        {"a parent name", record(Record("../x", "x")) + central(), "unsafe path in zip: ../x", {}},
        {"a parent name inside", record(Record("a/../../x", "x")) + central(),
         "unsafe path in zip: a/../../x", {}},
        {"a NUL byte", record(Record(std::string("a\0b", 3), "x")) + central(),
         std::string_view("unsafe path in zip: a\0b", 23), {}},
        {"a name of no name", record(Record(".", "x")) + central(), "unsafe path in zip: .", {}},
        {"an empty name", record(Record("", "x")) + central(), "unsafe path in zip: ", {}},
    };
    int n = 0;
    // Some rows fix the order of the checks. Method 8 together with flag 8 is answered as
    // compression, so the method is looked at before the descriptor flag. The oversized entry
    // brings no data at all and is still "too large", not truncated, so the limit is checked
    // before the bounds.
    for (const auto& c : cases) {
        const fs::path dst = box() / std::to_string(n++);
        const auto got = unpack_zip(c.archive, dst);
        ASSERT_FALSE(got) << c.what;
        // The expected text is a view with a length, so the comparison runs past a NUL byte. For
        // "a\0b" the 23 characters are 20 of sentence and 3 of name.
        EXPECT_EQ(got.error().message, c.error) << c.what;
        EXPECT_EQ(files_under(dst), c.files) << c.what;
    }
    for (const auto& e : fs::directory_iterator(box())) EXPECT_TRUE(e.is_directory()) << e.path();
    // Looks one level above the box as well, for a name that climbed two levels.
    EXPECT_FALSE(fs::exists(temp() / "x"));
}

TEST_F(RemixZip, LimitsPassExactlyAndFailOneAbove) {
    // An entry of exactly 64 MiB is taken.
    const std::string big(k_zip_entry_max, 'z');
    const auto one = unpack_zip(record(Record("big", big)) + central(), temp() / "big");
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(fs::file_size(temp() / "big" / "big"), k_zip_entry_max);
    // Gives back the 64 MiB on disk before the many small files are written.
    fs::remove(temp() / "big" / "big");

    // 2048 files pass, folder records beside them counting nothing; a 2049th fails.
    std::string many;
    // The index in each file's name makes it unique, so no entry replaces another and the count
    // equals the number of files. With 2048 files the folders run from d0 to d20, adding 21 folder
    // records that would break the limit if they were counted.
    for (std::size_t i = 0; i < k_zip_files_max; ++i) {
        if (i % 100 == 0) many += record(Record("d" + std::to_string(i / 100) + "/"));
        many += record(Record("d" + std::to_string(i / 100) + "/f" + std::to_string(i), "x"));
    }
    const auto all = unpack_zip(many + central(), temp() / "all");
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(*all, k_zip_files_max);
    EXPECT_EQ(files_under(temp() / "all").size(), k_zip_files_max);

    // The same archive with one more file record in front of the central signature, so the number
    // of files is the one thing that differs from the accepted case.
    const auto over = unpack_zip(many + record(Record("last", "x")) + central(), temp() / "over");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "too many entries");
}

TEST_F(RemixZip, ReplacesALinkInTheDestinationWithoutWritingThroughIt) {
    spill(temp() / "outside", "untouched");
    fs::create_directories(temp() / "dst");
    fs::create_symlink(temp() / "outside", temp() / "dst" / "f");
    // The destination already exists and holds "f" as a link. The three checks below together show
    // that the link was swapped for a regular file and its target left alone.
    ASSERT_TRUE(unpack_zip(record(Record("f", "new")) + central(), temp() / "dst"));
    EXPECT_EQ(slurp(temp() / "outside"), "untouched");
    EXPECT_FALSE(fs::is_symlink(temp() / "dst" / "f"));
    EXPECT_EQ(slurp(temp() / "dst" / "f"), "new");

    // A file where a folder is needed fails with the system's error.
    const auto blocked = unpack_zip(record(Record("f/g", "x")) + central(), temp() / "dst");
    EXPECT_FALSE(blocked);
}

}  // namespace
}  // namespace tarnwick::remix::remix_zip_test
