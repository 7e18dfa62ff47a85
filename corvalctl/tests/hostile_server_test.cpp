// What a hostile or broken server can make a run spend: revision archives that unpack to far more
// than they hold, replies that never end, and listings that never stop paging. End to end through the program
// under an address-space limit, so that a run holding what it is sent fails for want of memory instead of
// passing slowly.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/server_cli_test.hpp"
#include "testing/tar_gz.hpp"

namespace cv::e2e::hostile_server_test {
namespace {

const fs::path kPrlimit = "/usr/bin/prlimit";
// Far more than a run needs, far less than what the server sends.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 30;

// A ustar header of a regular file `path` announcing `size` bytes (in the base-256 form, which holds
// any size), checksum included.
std::string file_header(const std::string& path, std::uint64_t size) {
    std::string tar = cv::testing::make_tar_gz({{path, ""}}, cv::testing::TarFormat::ustar, false);
    tar.resize(512);
    cv::testing::set_tar_size(tar, size);
    return tar;
}

class HostileServerTest : public ServerCliTest {
  protected:
    void SetUp() override {
        if (!fs::exists(kPrlimit)) GTEST_SKIP() << "needs prlimit";
    }

    // The program under the address-space limit.
    CliResult run_limited(V args) {
        auto o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        o.args.insert(o.args.begin(), {fmt::format("--as={}", kAddressSpace), "--", CORVALCTL_BIN});
        return cv::testing::run_cli(kPrlimit, std::move(o));
    }

    CliResult pull_archive(std::string archive) {
        Reply reply = Reply::json(200, std::move(archive));
        reply.content_type = "application/gzip";
        server.route("GET", "/api/v1/spec/revisions/3/archive", reply);
        return run_limited({"spec", "pull", "wc", "--revision", "3"});
    }
};

TEST_F(HostileServerTest, ArchivesThatUnpackToFarMoreThanTheyHoldAreRefused) {
    // 8 GiB of zeros in 8 MB: one entry's header, then the same member of 64 MiB of zeros 128 times.
    const std::string zeros = cv::testing::gzip_bytes(std::string(std::size_t{64} << 20, '\0'), 9);
    std::string bomb = cv::testing::gzip_bytes(file_header("layers/a.toml", std::uint64_t{8} << 30));
    bomb.reserve(bomb.size() + 128 * zeros.size());
    for (int i = 0; i < 128; ++i) bomb += zeros;

    // A GNU sparse entry of 1 TiB whose only data is 512 bytes: a few hundred bytes compressed.
    const std::string sparse_gz =
        cv::testing::gzip_bytes(cv::testing::sparse_tar("layers/b.toml", std::uint64_t{1} << 40, 512), 9);

    const struct {
        std::string name;
        const std::string& archive;
        std::string error;
    } cases[] = {
        {"8 GiB of zeros", bomb,
         "error: archive entry \"layers/a.toml\" is 8589934592 bytes, the limit is 1048576\n"},
        {"a sparse entry of 1 TiB", sparse_gz, "error: archive entry \"layers/b.toml\" is a sparse file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + fmt::format(" ({} bytes)", c.archive.size()));
        const CliResult r = pull_archive(c.archive);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(home.path() / "wc"));
    }
}

TEST_F(HostileServerTest, AReplyLargerThanAnyReplyIsRefusedOnceWithoutRetries) {
    const std::string path = "/api/v1/hosts?limit=1000";
    const std::string refusal =
        "error: the reply is larger than 268435456 bytes, more than any reply the program reads\n";
    const std::string piece = "{\"items\":[" + std::string(65536 - 10, ' ');
    Reply endless = Reply::json(200, piece);
    endless.repeat = std::numeric_limits<std::uint64_t>::max();
    endless.announce_length = false;
    Reply announced = Reply::json(200, piece);
    announced.repeat = std::uint64_t{1} << 24;  // 1 TiB, announced in the head

    for (const auto& [name, reply] :
         {std::pair{"a body without end", endless}, {"a body of 1 TiB", announced}}) {
        SCOPED_TRACE(name);
        server.clear_requests();
        server.route("GET", path, reply);
        const CliResult r = run_limited({"hosts"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refusal);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(server.request_count(), 1u);
    }
}

TEST_F(HostileServerTest, AListingThatNeverEndsStopsAtTheBoundOfOneListing) {
    // Pages of exactly 8 MiB, each naming a new cursor: the 65th takes the listing past 512 MiB. A
    // listing of many tiny items passes its bound of items in one page. Each server stops after a
    // while, so that a run without the bounds ends too.
    constexpr std::size_t kPage = std::size_t{8} << 20;
    std::string big = "{\"next_cursor\":\"c0000\",\"items\":[";
    const std::string item = "{\"id\":\"h1\",\"name\":\"web-1\",\"pad\":\"" + std::string(8000, 'x') + "\"}";
    while (big.size() + item.size() + 1 < kPage - 8) big += item + ",";
    big += "{\"pad\":\"" + std::string(kPage - big.size() - 12, 'x') + "\"}]}";
    ASSERT_EQ(big.size(), kPage);
    std::string tiny = "{\"next_cursor\":\"c0000\",\"items\":[";
    for (int i = 0; i < 1'000'001; ++i) tiny += "0,";
    tiny.back() = ']';
    tiny += '}';

    const std::string items_refusal =
        "error: listing /api/v1/hosts: the pages hold more than 1000000 items, more than any listing the "
        "program "
        "keeps\n";
    const std::string bytes_refusal =
        "error: listing /api/v1/hosts: the pages come to more than 536870912 bytes, more than any listing "
        "the "
        "program keeps\n";
    const struct {
        std::string name;
        const std::string& page;
        int pages;  // before the server ends the listing
        V args;
        std::string error;
        std::size_t requests;
    } cases[] = {
        {"pages of 8 MiB, as a table", big, 200, {"hosts"}, bytes_refusal, 65},
        {"pages of 8 MiB, as JSON", big, 200, {"-o", "json", "hosts"}, bytes_refusal, 65},
        {"a page of tiny items, as a table", tiny, 1, {"hosts"}, items_refusal, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        std::atomic<int> served{0};
        server.route("GET", "/api/v1/hosts", [&](const cv::testing::RecordedRequest&) {
            Reply reply = Reply::json(200, c.page);
            const int n = ++served;
            if (n >= c.pages) {
                reply.body.replace(1, 21, "\"next_cursor\":null   ");
            } else {
                reply.body.replace(17, 4, fmt::format("{:04}", n % 10000));
            }
            return reply;
        });
        const CliResult r = run_limited(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.error);
        EXPECT_TRUE(r.out.empty()) << r.out.size() << " bytes written";
        EXPECT_EQ(server.request_count(), c.requests);
    }
}

}  // namespace
}  // namespace cv::e2e::hostile_server_test
