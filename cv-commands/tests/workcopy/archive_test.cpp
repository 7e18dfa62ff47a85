// Unpacking revision archives: gzip-compressed tar in the ustar, PAX and GNU forms, built here with
// libarchive's writer.
#include "cv-commands/workcopy/archive.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cv-core/staged_file.hpp"
#include "testing/error_text.hpp"
#include "testing/tar_gz.hpp"

namespace cv::commands {
namespace {

using cv::testing::make_tar_gz;
using cv::testing::TarFormat;
using T = cv::testing::TarEntry::Type;

// The archive unpacked from a file, read in pieces, as a download is.
SpecFileMap unpack_file(std::string_view bytes) {
    const core::UniqueFd fd = core::scratch_file();
    if (core::write_all(fd.get(), bytes) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0)
        throw Error("scratch file");
    return unpack_snapshot_file(fd.get());
}

// The error of unpacking `bytes`, the same from memory and from a file.
std::string error_of(std::string_view bytes) {
    const std::string in_memory = cv::testing::error_text([&] { unpack_snapshot(bytes); });
    EXPECT_EQ(cv::testing::error_text([&] { unpack_file(bytes); }), in_memory);
    return in_memory;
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
    EXPECT_EQ(unpack_snapshot(bytes), (SpecFileMap{{"layers/a.toml", "second"}, {"routes/r.toml", "r\n"}}));
    EXPECT_TRUE(unpack_snapshot(make_tar_gz({})).empty());
    EXPECT_TRUE(unpack_snapshot(make_tar_gz({{"layers", "", T::dir}})).empty());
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
        EXPECT_EQ(cv::testing::error_text([&] { EXPECT_EQ(unpack_snapshot(make_tar_gz(entries, f)), want); }),
                  "(no error)")
            << static_cast<int>(f);
    }
}

TEST(UnpackSnapshot, RefusedArchives) {
    for (const char* bad : {"README.md", "./layers/a.toml", "layers/.hidden.toml", "C:x.toml", "/abs.toml",
                            "layers/../x.toml", "a/b:c.toml", "layers/CON.toml", "layers./a.toml"}) {
        EXPECT_EQ(error_of(make_tar_gz({{"ok.toml", "ok"}, {bad, "x"}})),
                  std::string("archive contains an invalid path \"") + bad + "\"")
            << bad;
    }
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
    ASSERT_EQ(unpack_snapshot(good), (SpecFileMap{{"layers/a.toml", text}, {"layers/b.toml", "b"}}));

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
    EXPECT_EQ(unpack_snapshot(joined + std::string(512, '\0')).at("layers/a.toml"), text);
    EXPECT_EQ(unpack_file(joined + std::string(512, '\0')).at("layers/a.toml"), text);
    std::string second_damaged = joined;
    second_damaged[second_damaged.size() - 6] ^= 0x01;
    EXPECT_EQ(error_of(second_damaged), "incorrect data check");
}

// Read from a file, a member may end anywhere in a piece read: on its last byte but one, on its last
// byte, or after the trailer of a member that fills a piece exactly.
TEST(UnpackSnapshot, MembersEndingAtEveryPlaceOfAReadPiece) {
    const std::string text = std::string(1536u << 10, 'a') + "\n";
    const std::string tar = make_tar_gz({{"layers/a.toml", text}}, TarFormat::pax, false);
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

// A header may declare any size up to 2^63 (base-256 size field) over a few bytes of data: the
// archive is refused as truncated, and the declared size is never allocated.
TEST(UnpackSnapshot, DeclaredSizeBeyondTheData) {
    for (const int bits : {33, 40, 61, 62}) {
        std::string tar = make_tar_gz({{"a.toml", "x = 1\n"}}, TarFormat::ustar, false);
        std::string size(12, '\0');
        size[0] = '\x80';
        for (int i = 0; i < 8; ++i) size[11 - i] = static_cast<char>((std::uint64_t{1} << bits) >> (8 * i));
        tar.replace(124, 12, size);
        tar.replace(148, 8, 8, ' ');
        unsigned sum = 0;
        for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[i]);
        const std::string checksum = fmt::format("{:06o}", sum);
        tar.replace(148, 7, checksum + '\0');
        EXPECT_EQ(error_of(cv::testing::gzip_bytes(tar)), "Truncated tar archive") << bits;
    }
}

}  // namespace
}  // namespace cv::commands
