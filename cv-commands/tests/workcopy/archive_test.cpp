// Unpacking revision archives: gzip-compressed tar in the ustar, PAX and GNU forms, built here with
// libarchive's writer.
#include "cv-commands/workcopy/archive.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-core/staged_file.hpp"
#include "testing/error_text.hpp"
#include "testing/tar_gz.hpp"
#include "testing/temp_home.hpp"
#include "testing/tree_checks.hpp"

namespace cv::commands {
namespace {

using cv::testing::make_tar_gz;
using cv::testing::TarFormat;
using T = cv::testing::TarEntry::Type;

// A new file without a name holding `bytes`, read from its start.
core::UniqueFd scratch_with(std::string_view bytes) {
    core::UniqueFd fd = core::scratch_file();
    if (core::write_all(fd.get(), bytes) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0)
        throw Error("scratch file");
    return fd;
}

// The archive unpacked from a file, read in pieces, as a download is.
SpecFileMap unpack_file(std::string_view bytes) {
    return unpack_snapshot_file(scratch_with(bytes).get());
}

// The error of unpacking `bytes` from a file, the same when a pull checks the archive before it
// writes any text.
std::string error_of(std::string_view bytes) {
    const std::string unpacked = cv::testing::error_text([&] { unpack_file(bytes); });
    EXPECT_EQ(cv::testing::error_text([&] { RevisionArchive checked(scratch_with(bytes)); }), unpacked);
    return unpacked;
}

// Texts as a writer receives them from a feed; each must be whole before the next begins.
struct CollectingSink final : TextSink {
    SpecFileMap files;
    std::string path;
    std::string text;
    bool open = false;
    std::size_t largest_piece = 0;
    void begin(const std::string& p) override {
        EXPECT_FALSE(open) << p;
        open = true;
        path = p;
        text.clear();
    }
    void append(std::string_view bytes) override {
        EXPECT_TRUE(open);
        largest_piece = std::max(largest_piece, bytes.size());
        text.append(bytes);
    }
    void end() override {
        EXPECT_TRUE(open);
        open = false;
        EXPECT_TRUE(files.emplace(path, text).second) << "given twice: " << path;
    }
};

// What a feed gives.
SpecFileMap fed(const TextFeed& feed) {
    CollectingSink sink;
    feed.feed(sink);
    return sink.files;
}

TEST(UnpackSnapshot, RegularFilesOnlyLaterDuplicateWins) {
    const std::string bytes = make_tar_gz({
        {"layers", "", T::dir},
        {"layers/a.toml", "first"},
        {"layers/link.toml", "", T::symlink, "a.toml"},
        {"layers/hard.toml", "", T::hardlink, "layers/a.toml"},
        {"routes/r.toml", "r\n"},
        {"layers/a.toml", "second"},
    });
    EXPECT_EQ(unpack_file(bytes), (SpecFileMap{{"layers/a.toml", "second"}, {"routes/r.toml", "r\n"}}));
    EXPECT_TRUE(unpack_file(make_tar_gz({})).empty());
    EXPECT_TRUE(unpack_file(make_tar_gz({{"layers", "", T::dir}})).empty());
}

// Checked first and then kept, or read again piece by piece when its texts are more than it keeps,
// an archive gives what it unpacks to: a later entry of a path wins, links and folders give nothing,
// a large text read again comes in pieces.
TEST(RevisionArchive, FeedsWhatTheArchiveUnpacksTo) {
    const std::string large = std::string(300000, 'x') + "\n";
    const std::string bytes = make_tar_gz({
        {"layers/a.toml", "first"},
        {"layers/link.toml", "", T::symlink, "a.toml"},
        {"layers", "", T::dir},
        {"routes/big.toml", large},
        {"routes/empty.toml", ""},
        {"layers/a.toml", "second"},
    });
    const SpecFileMap want = unpack_file(bytes);
    ASSERT_EQ(want.at("layers/a.toml"), "second");
    // Kept whole; none kept; a bound the large text passes once the first ones are kept.
    for (const std::size_t keep : {kKeptArchiveTexts, std::size_t{0}, std::size_t{1000}}) {
        SCOPED_TRACE(keep);
        const RevisionArchive archive(scratch_with(bytes), keep);
        EXPECT_EQ(archive.paths(),
                  (std::vector<std::string>{"layers/a.toml", "routes/big.toml", "routes/empty.toml"}));
        CollectingSink sink;
        archive.feed(sink);
        EXPECT_EQ(sink.files, want);
        if (keep < large.size()) {
            EXPECT_LE(sink.largest_piece, std::size_t{64} << 10);
        }
        EXPECT_EQ(fed(archive), want);  // a second feed gives the same again
    }
    EXPECT_EQ(fed(SpecFileMapFeed(want)), want);
}

// What counts against the keep bound is the latest text of each path so far: a text that replaces a
// larger one frees its room, and the bound passed once is passed for good (as is twice the bound by
// all the texts kept, replaced ones too). Kept texts are handed
// over whatever becomes of the file; texts not kept are read from it again.
TEST(RevisionArchive, KeepsTextsWhileTheLatestOfEachPathFits) {
    const auto text = [](std::size_t n) { return std::string(n, 'k'); };
    const struct {
        const char* name;
        std::vector<cv::testing::TarEntry> entries;
        bool kept;
    } cases[] = {
        {"all fit", {{"a.toml", text(20)}, {"b.toml", text(10)}}, true},
        {"one byte over", {{"a.toml", text(20)}, {"b.toml", text(11)}}, false},
        {"a replaced text frees its room",
         {{"a.toml", text(20)}, {"b.toml", text(5)}, {"a.toml", text(5)}, {"c.toml", text(15)}},
         true},
        {"over before the replacement",
         {{"a.toml", text(20)}, {"b.toml", text(15)}, {"a.toml", text(1)}},
         false},
        // Replaced texts still take room until the texts go: a path given again and again is kept
        // no more once all its texts together pass twice the bound.
        {"replaced again and again",
         {{"a.toml", text(20)}, {"a.toml", text(20)}, {"a.toml", text(20)}, {"a.toml", text(5)}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = make_tar_gz(c.entries);
        const SpecFileMap want = unpack_file(bytes);
        const core::UniqueFd file = scratch_with(bytes);
        const RevisionArchive archive(core::UniqueFd(::dup(file.get())), 30);
        ASSERT_EQ(::ftruncate(file.get(), 0), 0);
        ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
        ASSERT_EQ(core::write_all(file.get(), make_tar_gz({{"other.toml", "x"}})), 0);
        if (c.kept) {
            EXPECT_EQ(fed(archive), want);
        } else {
            EXPECT_EQ(cv::testing::error_text([&] { fed(archive); }),
                      "the archive changed while it was read");
        }
    }
}

// Many paths in no order, some given again later: the paths come out sorted, each once, with the
// text of its last entry, whether the texts are kept or read again.
TEST(RevisionArchive, ManyPathsInAnyOrder) {
    std::vector<cv::testing::TarEntry> entries;
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
        const int k = (i * 1237) % n;  // every number below n once, out of order
        entries.push_back({fmt::format("layers/g{}/f{}.toml", k % 7, k), fmt::format("v = {}\n", k)});
        if (i % 10 == 0) entries.push_back({fmt::format("layers/g{}/f{}.toml", i % 7, i), "again\n"});
    }
    const std::string bytes = make_tar_gz(entries);
    const SpecFileMap want = unpack_file(bytes);
    ASSERT_EQ(want.size(), std::size_t{n});
    std::vector<std::string> paths;
    for (const auto& file : want) paths.push_back(file.first);
    for (const std::size_t keep : {kKeptArchiveTexts, std::size_t{0}}) {
        SCOPED_TRACE(keep);
        const RevisionArchive archive(scratch_with(bytes), keep);
        EXPECT_EQ(archive.paths(), paths);
        EXPECT_EQ(fed(archive), want);
    }
}

// A pull of a revision whose texts are more than it keeps writes its files as the archive is read
// again; should that read no longer agree with the check (the file changed, a damaged byte), the
// write stops and the working copy is as before: the old revision, or for a first pull an empty
// folder. Texts kept as they were checked are what is written, whatever becomes of the file.
TEST(RevisionArchive, AWriteWhoseArchiveChangesLeavesTheWorkingCopyAsItWas) {
    const std::string text = "x = \"" + std::string(3000, 'a') + "\"\n";
    const std::vector<cv::testing::TarEntry> r2 = {
        {"layers/a.toml", "a2"}, {"layers/b.toml", text}, {"routes/c.toml", "c2"}};
    std::string damaged = cv::testing::gzip_bytes(make_tar_gz(r2, TarFormat::pax, false), 0);
    damaged[damaged.find(std::string(3000, 'a')) + 10] = 'b';
    const struct {
        const char* name;
        std::string instead;
        std::string error;
    } cases[] = {
        {"another path", make_tar_gz({r2[0], r2[1], {"routes/x.toml", "x"}}),
         "the archive changed while it was read"},
        {"a path fewer", make_tar_gz({r2[0], r2[1]}), "the archive changed while it was read"},
        {"a damaged byte", damaged, "incorrect data check"},
    };
    for (const bool first : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (first ? ", first pull" : ", later pull"));
            const cv::testing::TempHome home;
            const std::filesystem::path root = home.path() / "wc";
            std::filesystem::create_directories(root);
            if (!first)
                write_working_copy({root}, 1, SpecFileMap{{"layers/a.toml", "a1"}, {"old/o.toml", "o1"}});
            const auto before = cv::testing::list_tree(root);

            const core::UniqueFd file = scratch_with(make_tar_gz(r2));
            const RevisionArchive archive(core::UniqueFd(::dup(file.get())), 0);
            const RevisionArchive kept(core::UniqueFd(::dup(file.get())));
            ASSERT_EQ(::ftruncate(file.get(), 0), 0);
            ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
            ASSERT_EQ(core::write_all(file.get(), c.instead), 0);
            EXPECT_EQ(cv::testing::error_text([&] { write_working_copy({root}, 2, archive); }), c.error);
            EXPECT_EQ(cv::testing::list_tree(root), before);

            write_working_copy({root}, 2, kept);
            SpecFileMap want;
            for (const auto& e : r2) want.emplace(e.path, e.content);
            EXPECT_EQ(scan_working_copy(root), want);
        }
    }
}

// A feed that gives a text twice or leaves one out is refused, and the write changes nothing.
TEST(RevisionArchive, AFeedThatGivesOtherTextsChangesNothing) {
    struct Feed final : TextFeed {
        std::vector<std::string> listed{"layers/a.toml", "layers/b.toml"};
        std::vector<std::string> given;
        const std::vector<std::string>& paths() const override { return listed; }
        void feed(TextSink& sink) const override {
            for (const std::string& path : given) {
                sink.begin(path);
                sink.append("x");
                sink.end();
            }
        }
    };
    const struct {
        std::vector<std::string> given;
        std::string error;
    } cases[] = {
        {{"layers/a.toml", "layers/a.toml", "layers/b.toml"}, "layers/a.toml is given twice"},
        {{"layers/a.toml"}, "no text was given for layers/b.toml"},
    };
    for (const auto& c : cases) {
        const cv::testing::TempHome home;
        const std::filesystem::path root = home.path() / "wc";
        write_working_copy({root}, 1, SpecFileMap{{"layers/a.toml", "a1"}});
        const auto before = cv::testing::list_tree(root);
        Feed feed;
        feed.given = c.given;
        EXPECT_EQ(cv::testing::error_text([&] { write_working_copy({root}, 2, feed); }), c.error);
        EXPECT_EQ(cv::testing::list_tree(root), before);
    }
}

TEST(UnpackSnapshot, LongAndNonAsciiPathsInEveryForm) {
    const std::string deep =
        std::string(60, 'd') + "/" + std::string(60, 'e') + "/" + std::string(40, 'f') + ".toml";
    const std::string long_name = "layers/" + std::string(200, 'n') + ".toml";
    const std::string accented = "layers/caf\u00e9-\u6e2c\u8a66.toml";
    for (TarFormat f : {TarFormat::ustar, TarFormat::pax, TarFormat::gnu}) {
        std::vector<cv::testing::TarEntry> entries{{deep, "prefix"}, {accented, "utf8 \u00e9"}};
        if (f != TarFormat::ustar) entries.push_back({long_name, "long"});
        SpecFileMap want{{deep, "prefix"}, {accented, "utf8 \u00e9"}};
        if (f != TarFormat::ustar) want.emplace(long_name, "long");
        EXPECT_EQ(cv::testing::error_text([&] { EXPECT_EQ(unpack_file(make_tar_gz(entries, f)), want); }),
                  "(no error)")
            << static_cast<int>(f);
    }
}

using cv::testing::NameForm;
using cv::testing::raw_tar;
using cv::testing::RawTarEntry;

constexpr NameForm kForms[] = {NameForm::ustar, NameForm::gnu, NameForm::pax};

std::string form_name(NameForm form) {
    return form == NameForm::ustar ? "ustar" : form == NameForm::gnu ? "GNU" : "PAX";
}

// A name comes out as the bytes the archive holds, in every form of the name (ustar name and prefix,
// GNU long name, PAX path, PAX path marked as binary): decomposed accents stay decomposed, nothing is
// composed or mended. Bytes that are not UTF-8 (a stray byte, an overlong form, surrogates written as
// three-byte forms, a pair of them or one alone) are refused in every form, and nothing comes out.
// The same unpacked from a file and as a pull checks the archive.
TEST(UnpackSnapshot, NameBytesInEveryForm) {
    const std::string invalid = "stream did not contain valid UTF-8";
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"caf\u00e9", true},                  // composed
        {"cafe\xcc\x81", true},               // decomposed: e and a combining acute accent
        {"\xed\xa0\xbd\xed\xb8\x80", false},  // an emoji as two surrogates
        {"\xed\xa0\x80", false},              // a lone surrogate
        {"\xed\xbf\xbf", false},              // the last trailing surrogate
        {"\xff", false},
        {"\xc0\xaf", false},      // an overlong "/"
        {"\xe0\x80\xaf", false},  // another
    };
    const std::string long_dir = "layers/" + std::string(100, 'g') + "/";
    for (const auto& c : cases) {
        for (const NameForm form : kForms) {
            for (const bool binary : {false, true}) {
                if (binary && form != NameForm::pax) continue;
                SCOPED_TRACE(::testing::PrintToString(c.bytes) + " " + form_name(form) +
                             (binary ? " binary" : ""));
                // A ustar name long enough to need the prefix field; a long GNU name.
                const std::string path =
                    (form == NameForm::pax ? "layers/" : long_dir) + "n" + c.bytes + ".toml";
                RawTarEntry entry{path, "x", '0', form, {}};
                if (binary) entry.pax_records = {{"hdrcharset", "BINARY"}};
                const std::string bytes = cv::testing::gzip_bytes(raw_tar({{"a.toml", "a"}, entry}));
                if (!c.valid) {
                    EXPECT_EQ(error_of(bytes), invalid);
                    continue;
                }
                const SpecFileMap want{{"a.toml", "a"}, {path, "x"}};
                EXPECT_EQ(unpack_file(bytes), want);
                EXPECT_EQ(RevisionArchive(scratch_with(bytes)).paths(),
                          (std::vector<std::string>{"a.toml", path}));
            }
        }
    }
}

// A path is its bytes whichever form holds it: the same bytes in two forms are one path, the later
// entry's text winning; composed and decomposed forms of a name are two paths, both kept.
TEST(UnpackSnapshot, ThePathInTwoFormsIsOnePathItsTwoSpellingsTwo) {
    const std::string decomposed = "layers/cafe\xcc\x81.toml", composed = "layers/caf\u00e9.toml";
    for (const NameForm first : kForms) {
        for (const NameForm second : kForms) {
            if (first == second) continue;
            SCOPED_TRACE(form_name(first) + " then " + form_name(second));
            EXPECT_EQ(unpack_file(cv::testing::gzip_bytes(raw_tar(
                          {{decomposed, "first", '0', first, {}}, {decomposed, "second", '0', second, {}}}))),
                      (SpecFileMap{{decomposed, "second"}}));
            EXPECT_EQ(unpack_file(cv::testing::gzip_bytes(raw_tar(
                          {{composed, "first", '0', first, {}}, {decomposed, "second", '0', second, {}}}))),
                      (SpecFileMap{{composed, "first"}, {decomposed, "second"}}));
            EXPECT_EQ(unpack_file(cv::testing::gzip_bytes(raw_tar(
                          {{decomposed, "first", '0', first, {}}, {composed, "second", '0', second, {}}}))),
                      (SpecFileMap{{composed, "second"}, {decomposed, "first"}}));
        }
    }
}

// Only type "0" and NUL are spec files: links, folders, devices, FIFOs, contiguous files, volume
// labels, Solaris ACLs, global headers and types unknown here are passed over with their data, in
// every form of their name, whatever their name and data, and the entries after them read as usual,
// under their own names.
TEST(UnpackSnapshot, OnlyRegularEntriesAreSpecFiles) {
    const std::string data = "kind = \"Layer\"\n" + std::string(700, '#') + "\n";
    for (const char type :
         {'0', '\0', '1', '2', '3', '4', '5', '6', '7', 'Z', 'E', '8', 'a', 'D', 'M', 'N', 'V', 'A', 'g'}) {
        for (const NameForm form : kForms) {
            // A global header describes no one entry: a name record or header before it would
            // name the entry after it.
            if (type == 'g' && form != NameForm::ustar) continue;
            SCOPED_TRACE(::testing::PrintToString(type) + " " + form_name(form));
            // Links, devices, folders and FIFOs carry no data; the other types carry what their size says.
            const bool carries = !(type >= '1' && type <= '6');
            const std::string tar = raw_tar({{"layers/a.toml", "a", '0', form, {}},
                                             {"layers/x.toml", carries ? data : "", type, form, {}},
                                             {"layers/z.toml", "z", '0', form, {}}});
            SpecFileMap want{{"layers/a.toml", "a"}, {"layers/z.toml", "z"}};
            if (type == '0' || type == '\0') want.emplace("layers/x.toml", data);
            const std::string bytes = cv::testing::gzip_bytes(tar);
            EXPECT_EQ(unpack_file(bytes), want);
            EXPECT_EQ(fed(RevisionArchive(scratch_with(bytes), 0)), want);
        }
    }
}

// Tars a lax reader takes for other files than they hold (a header's data read as entries, a name or
// size given to the entry after the one it describes, a size read by its first digits, a prefix
// joined without its "/", the prefix field of a header that is not POSIX read as a prefix, a POSIX
// header's prefix dropped for what its version field holds) give what they hold or are refused,
// unpacked and checked alike.
TEST(UnpackSnapshot, ArchivesALaxReaderMisreads) {
    for (const auto& c : cv::testing::misread_tars()) {
        SCOPED_TRACE(c.name);
        const std::string bytes = cv::testing::gzip_bytes(c.tar);
        if (!c.error.empty()) {
            EXPECT_EQ(error_of(bytes), c.error);
            continue;
        }
        EXPECT_EQ(unpack_file(bytes), c.files);
        EXPECT_EQ(fed(RevisionArchive(scratch_with(bytes), 0)), c.files);
    }
    // A regular entry is a spec file whatever its name: one named like a folder is refused in every
    // form of its name, the old mark of a folder (type NUL) too.
    for (const char type : {'0', '\0'}) {
        for (const NameForm form : kForms) {
            SCOPED_TRACE(::testing::PrintToString(type) + " " + form_name(form));
            EXPECT_EQ(error_of(cv::testing::gzip_bytes(
                          raw_tar({{"layers/a.toml", "a"}, {"layers/d/", "x = 1\n", type, form, {}}}))),
                      "archive contains an invalid path \"layers/d/\"");
        }
    }
}

// A size is a number only when it is all digits: in a header's field, octal digits after any blanks
// and then nothing but NULs and blanks (none at all is 0); in a PAX record, decimal digits only.
// Anything else is damage. (The base-256 form is read in EntriesBeyondWhatASpecFileHolds.)
TEST(UnpackSnapshot, ASizeIsAllDigitsOrDamage) {
    const std::string damaged = "Damaged tar archive";
    const struct {
        std::string_view field;  // 12 bytes
        std::string content;
        std::string want;  // the text unpacked, else the error
    } fields[] = {
        {{"00000000006\0", 12}, "a = 1\n", "a = 1\n"},
        {{"00000000006 ", 12}, "a = 1\n", "a = 1\n"},
        {{"  \t6 \0\0\0\0 \0\0", 12}, "a = 1\n", "a = 1\n"},
        {{"\0\0\0\0\0\0\0\0\0\0\0\0", 12}, "", ""},
        {{"            ", 12}, "", ""},
        {{"00000000005x", 12}, "a = 1\n", damaged},
        {{"0000000006 5", 12}, "a = 1\n", damaged},
        {{"000000006\0x\0", 12}, "a = 1\n", damaged},
        {{"+0000000006\0", 12}, "a = 1\n", damaged},
        {{"00000000008\0", 12}, "a = 1\n", damaged},
        {{"0000000006\t\0", 12}, "a = 1\n", damaged},
    };
    for (const auto& c : fields) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.field)));
        std::string tar = raw_tar({{"layers/a.toml", c.content}});
        cv::testing::set_header_bytes(tar, 0, 124, c.field);
        const std::string bytes = cv::testing::gzip_bytes(tar);
        if (c.want == damaged) {
            EXPECT_EQ(error_of(bytes), damaged);
        } else {
            EXPECT_EQ(unpack_file(bytes), (SpecFileMap{{"layers/a.toml", c.want}}));
        }
    }
    const struct {
        std::string record;
        std::string want;
    } records[] = {
        {"6", "a = 1\n"}, {"3", "a ="},    {"006", "a = 1\n"}, {"3abc", damaged}, {"+3", damaged},
        {" 3", damaged},  {"3 ", damaged}, {"-3", damaged},    {"", damaged},     {"0x3", damaged},
    };
    for (const auto& c : records) {
        SCOPED_TRACE(::testing::PrintToString(c.record));
        const std::string bytes = cv::testing::gzip_bytes(
            raw_tar({{"layers/a.toml", "a = 1\n", '0', NameForm::pax, {{"size", c.record}}}}));
        if (c.want == damaged) {
            EXPECT_EQ(error_of(bytes), damaged);
        } else {
            EXPECT_EQ(unpack_file(bytes), (SpecFileMap{{"layers/a.toml", c.want}}));
        }
    }
}

// A header's checksum is the sum of its bytes with the field itself as blanks: read as unsigned
// bytes, or as signed ones as some old writers summed them. A name with bytes of the top bit set
// (here "é", two of them) makes the two sums differ; any other sum is damage, in the first header
// as in a later one.
TEST(UnpackSnapshot, AHeaderChecksumIsEitherSum) {
    const std::string name = "layers/caf\xC3\xA9.toml";
    // The archive with that name's header first or second, its checksum the sum given plus `delta`.
    const auto with_checksum = [&](bool second, bool is_signed, int delta) {
        const RawTarEntry named{name, "b = 2\n"}, plain{"layers/a.toml", "a = 1\n"};
        std::string tar = second ? raw_tar({plain, named}) : raw_tar({named, plain});
        const std::size_t header = second ? 1024 : 0;  // after the first header and its one data block
        cv::testing::set_tar_checksum(
            tar, header, is_signed ? cv::testing::TarSum::signed_bytes : cv::testing::TarSum::unsigned_bytes,
            delta);
        return cv::testing::gzip_bytes(tar);
    };
    for (const bool second : {false, true}) {
        for (const bool is_signed : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (second ? "a later header, " : "the first header, ")
                                              << (is_signed ? "signed" : "unsigned"));
            EXPECT_EQ(unpack_file(with_checksum(second, is_signed, 0)),
                      (SpecFileMap{{name, "b = 2\n"}, {"layers/a.toml", "a = 1\n"}}));
            EXPECT_EQ(error_of(with_checksum(second, is_signed, 1)),
                      second ? "Damaged tar archive" : "Unrecognized archive format");
        }
    }
}

TEST(UnpackSnapshot, RefusedArchives) {
    for (const char* bad : {"README.md", "./layers/a.toml", "layers/.hidden.toml", "C:x.toml", "/abs.toml",
                            "layers/../x.toml", "a/b:c.toml", "layers/CON.toml", "layers./a.toml"}) {
        EXPECT_EQ(error_of(make_tar_gz({{"ok.toml", "ok"}, {bad, "x"}})),
                  std::string("archive contains an invalid path \"") + bad + "\"")
            << bad;
    }
    // A file and another below it, with paths that sort between them.
    EXPECT_EQ(error_of(make_tar_gz({{"a.toml/b.toml", "b"},
                                    {"a.toml-x.toml", "x"},
                                    {"a.toml", "a"},
                                    {"a.toml.d/c.toml", "c"},
                                    {"b.toml", "b"}})),
              "archive contains both the file \"a.toml\" and the file \"a.toml/b.toml\" below it");
    EXPECT_EQ(
        unpack_file(make_tar_gz({{"a.toml", "a"}, {"a.toml-x.toml", "x"}, {"a.tomlx/b.toml", "b"}})).size(),
        3u);
    // A plain tar without gzip, and damage of every kind.
    EXPECT_EQ(error_of(make_tar_gz({{"a.toml", "a"}}, TarFormat::pax, false)), "invalid gzip header");
    EXPECT_EQ(error_of(""), "invalid gzip header");
    const std::string good = make_tar_gz({{"a.toml", std::string(5000, 'a')}});
    EXPECT_NE(error_of(good.substr(0, good.size() / 2)), "(no error)");
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x55;
    EXPECT_NE(error_of(flipped), "(no error)");
    EXPECT_EQ(error_of(make_tar_gz({{"a.toml", "\xff\xfe"}})), "stream did not contain valid UTF-8");
}

// The gzip trailer is checked: a changed byte inside stored deflate blocks (which no block check
// covers, so only the CRC-32 finds it), a wrong length, a trailer cut short. Members joined one
// after the other read as one stream, and bytes after the last member are ignored.
TEST(UnpackSnapshot, GzipTrailerIsVerified) {
    const std::string text = "x = \"" + std::string(3000, 'a') + "\"\n";
    const std::string tar =
        make_tar_gz({{"layers/a.toml", text}, {"layers/b.toml", "b"}}, TarFormat::pax, false);
    const std::string good = cv::testing::gzip_bytes(tar, 0);
    ASSERT_EQ(unpack_file(good), (SpecFileMap{{"layers/a.toml", text}, {"layers/b.toml", "b"}}));

    std::string altered = good;
    const auto at = altered.find(std::string(3000, 'a'));
    ASSERT_NE(at, std::string::npos);
    altered[at + 1500] = 'b';
    std::string long_length = good;
    long_length[long_length.size() - 4] ^= 0x01;
    const struct {
        std::string bytes;
        const char* want;
    } cases[] = {
        {altered, "incorrect data check"},
        {long_length, "incorrect length check"},
        {good.substr(0, good.size() - 3), "truncated gzip input"},
        {good.substr(0, good.size() - 8), "truncated gzip input"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.want);

    const std::size_t half = tar.size() / 2;
    const std::string joined =
        cv::testing::gzip_bytes(tar.substr(0, half)) + cv::testing::gzip_bytes(tar.substr(half), 0);
    EXPECT_EQ(unpack_file(joined + std::string(512, '\0')).at("layers/a.toml"), text);
    std::string second_damaged = joined;
    second_damaged[second_damaged.size() - 6] ^= 0x01;
    EXPECT_EQ(error_of(second_damaged), "incorrect data check");
}

// Read from a file, a member may end anywhere in a piece read: on its last byte but one, on its last
// byte, or after the trailer of a member that fills a piece exactly.
TEST(UnpackSnapshot, MembersEndingAtEveryPlaceOfAReadPiece) {
    const std::string text = std::string(768u << 10, 'a') + "\n";
    const std::string tar =
        make_tar_gz({{"layers/a.toml", text}, {"layers/b.toml", text}}, TarFormat::pax, false);
    constexpr std::size_t kPiece = std::size_t{1} << 20;  // what the reader asks for at once
    int found = 0;
    for (std::size_t half = kPiece - 200; half < kPiece; ++half) {
        const std::string first = cv::testing::gzip_bytes(tar.substr(0, half), 0);
        if (first.size() + 2 < kPiece || first.size() > kPiece) continue;
        ++found;
        const std::string joined = first + cv::testing::gzip_bytes(tar.substr(half));
        EXPECT_EQ(unpack_file(joined).at("layers/a.toml"), text) << first.size();
        EXPECT_EQ(unpack_file(joined + "\x1f").at("layers/a.toml"), text) << first.size();
        std::string damaged = joined;
        damaged[damaged.size() - 6] ^= 0x01;
        EXPECT_EQ(error_of(damaged), "incorrect data check");
    }
    EXPECT_GE(found, 3);
}

// What a spec file can hold bounds an entry before its data is read: a header may declare any size
// up to 2^63 (base-256 size field) over a few bytes of data, and a sparse entry unpacks to its whole
// size; both are refused before anything is set aside for them.
TEST(UnpackSnapshot, EntriesBeyondWhatASpecFileHolds) {
    for (const int bits : {21, 33, 40, 61, 62}) {
        std::string tar = make_tar_gz({{"a.toml", "x = 1\n"}}, TarFormat::ustar, false);
        cv::testing::set_tar_size(tar, std::uint64_t{1} << bits);
        EXPECT_EQ(error_of(cv::testing::gzip_bytes(tar)),
                  fmt::format("archive entry \"a.toml\" is {} bytes, the limit is 1048576",
                              std::uint64_t{1} << bits))
            << bits;
    }
    const std::string most(std::size_t{1} << 20, 'a');
    EXPECT_EQ(unpack_file(make_tar_gz({{"a.toml", most}})).at("a.toml"), most);
    EXPECT_EQ(error_of(make_tar_gz({{"a.toml", most + "a"}})),
              "archive entry \"a.toml\" is 1048577 bytes, the limit is 1048576");

    for (const std::uint64_t real_size : {std::uint64_t{4096}, std::uint64_t{1} << 40}) {
        EXPECT_EQ(error_of(cv::testing::gzip_bytes(cv::testing::sparse_tar("layers/a.toml", real_size, 512))),
                  "archive entry \"layers/a.toml\" is a sparse file")
            << real_size;
    }
}

// The bytes an archive unpacks to are bounded by what its entries may legally hold: zeros after the
// end of the archive, or the data of an entry that carries none, stop there.
TEST(UnpackSnapshot, UnpackedTotalIsBounded) {
    const std::string tar = make_tar_gz({{"a.toml", "a"}}, TarFormat::pax, false);
    EXPECT_EQ(unpack_file(cv::testing::gzip_bytes(tar + std::string(std::size_t{1} << 20, '\0'))).size(), 1u);
    EXPECT_EQ(error_of(cv::testing::gzip_bytes(tar + std::string(std::size_t{16} << 20, '\0'))),
              "the archive unpacks to more than 4325376 bytes, more than its 1 entries may hold");
}

// A damaged member is named as damaged, unpacked as when a pull checks it, whatever its damaged text
// looked like to the readers first: a text that is no longer UTF-8, a header that fails its checksum.
TEST(UnpackSnapshot, DamageIsFoundBeforeTheTextIsJudged) {
    const std::string text = std::string(3000, 'a') + "\n";
    const std::string good = cv::testing::gzip_bytes(
        make_tar_gz({{"layers/a.toml", text}, {"layers/b.toml", "b"}}, TarFormat::ustar, false), 0);
    const std::size_t content = good.find(text);
    ASSERT_NE(content, std::string::npos);
    const std::size_t header = good.find("layers/b.toml");
    ASSERT_NE(header, std::string::npos);
    for (const std::size_t at : {content + 10, header + 3}) {
        std::string damaged = good;
        damaged[at] = '\xff';
        EXPECT_EQ(error_of(damaged), "incorrect data check") << at;
    }
}

}  // namespace
}  // namespace cv::commands
