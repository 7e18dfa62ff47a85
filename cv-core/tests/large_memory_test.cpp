#include "cv-core/large_memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "cv-core/mapped_file.hpp"

namespace {

namespace fs = std::filesystem;

TEST(LargeMemory, VectorsKeepTheirElementsAcrossTheLargeThreshold) {
    // Grows from heap blocks into mapped ones and is copied back into a small one.
    cv::LargeVector<std::uint32_t> v;
    for (std::uint32_t i = 0; i < 3'000'000; ++i) v.push_back(i * 7);
    ASSERT_GE(v.capacity() * sizeof(std::uint32_t), cv::kLargeAllocation);
    for (std::uint32_t i = 0; i < v.size(); i += 4099) ASSERT_EQ(v[i], i * 7);
    EXPECT_EQ(v.back(), 2'999'999u * 7);
    v.resize(10);
    v.shrink_to_fit();
    EXPECT_EQ(v, (cv::LargeVector<std::uint32_t>{0, 7, 14, 21, 28, 35, 42, 49, 56, 63}));
    cv::LargeVector<std::uint32_t> copy(v);
    EXPECT_EQ(copy, v);
}

TEST(LargeMemory, HugePageAdviceOnAnyRangeIsHarmless) {
    std::vector<char> small(100, 'x');
    cv::advise_huge_pages(small.data(), small.size());
    cv::advise_huge_pages(nullptr, 0);
    EXPECT_EQ(small[99], 'x');
}

// What /proc/self/smaps says of the mapping that holds `address`.
struct Mapping {
    bool heap = false;         // it is the heap, or a part of it
    bool eligible = false;     // huge pages may back it
    std::size_t huge_kib = 0;  // how much of it huge pages back
};
Mapping mapping_of(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/smaps");
    Mapping m;
    bool inside = false;
    for (std::string line; std::getline(maps, line);) {
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        if (std::istringstream head(line); head >> std::hex >> from >> dash >> to && dash == '-') {
            inside = from <= at && at < to;
            if (inside) m.heap = line.ends_with("[heap]");
        } else if (inside && line.starts_with("THPeligible:")) {
            m.eligible = line.find('1') != std::string::npos;
        } else if (inside && line.starts_with("AnonHugePages:")) {
            std::istringstream(line.substr(line.find(':') + 1)) >> m.huge_kib;
        }
    }
    return m;
}

// Why the heap cannot be grown in huge pages here (empty when it can): a heap not glibc's (under a
// sanitizer, blocks come from its own allocator), or a system without transparent huge pages.
std::string heap_in_huge_pages_unavailable() {
#if defined(CV_LARGE_FROM_MALLOC) || !defined(__GLIBC__)
    return "the heap is not glibc's";
#else
    std::string thp;
    std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), thp);
    if (thp.find('[') == std::string::npos || thp.find("[never]") != std::string::npos)
        return "no transparent huge pages";
    return "";
#endif
}

// The heap's next megabytes are advised into huge pages: small blocks made after it come from a
// part of the heap the system may back with them, and freed ones are taken again.
TEST(LargeMemory, TheHeapGrowsInHugePagesAfterItWasAsked) {
    if (const std::string why = heap_in_huge_pages_unavailable(); !why.empty()) GTEST_SKIP() << why;
    cv::grow_heap_in_huge_pages(std::size_t{64} << 20);
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 50'000; ++i) {
        blocks.emplace_back(new char[100]);
        blocks.back()[99] = static_cast<char>(i);
    }
    EXPECT_EQ(blocks[49'999][99], static_cast<char>(49'999));
    // The mapping that holds the last block: within the heap, and eligible for huge pages.
    const Mapping m = mapping_of(blocks.back().get());
    EXPECT_TRUE(m.heap);
    EXPECT_TRUE(m.eligible);
}

// The heap does not begin on a huge page boundary, and only whole huge pages can back it. After the
// call, a short run's first blocks come from 4 KiB pages below the first boundary, where no huge page
// is taken; the blocks that do not fit there begin on it, in a part of the heap huge pages may back.
// Looked at in a fresh process (the test program run again for this test alone), where the call is
// the first.
TEST(LargeMemory, BlocksAfterTheHeapGrewBeginOnAHugePage) {
    if (const std::string why = heap_in_huge_pages_unavailable(); !why.empty()) GTEST_SKIP() << why;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
            cv::grow_heap_in_huge_pages(std::size_t{64} << 20);
            const auto address = [](const void* block) { return reinterpret_cast<std::uintptr_t>(block); };
            char* small = static_cast<char*>(std::malloc(std::size_t{64} << 10));
            std::memset(small, 1, std::size_t{64} << 10);
            const Mapping short_part = mapping_of(small);
            char* large = static_cast<char*>(std::malloc(std::size_t{512} << 10));
            const Mapping top = mapping_of(large);
            int failed = 0;
            if (address(small) / kHugePage >= address(large) / kHugePage) failed |= 1;
            if (address(large) % kHugePage != 0) failed |= 2;
            if (!top.heap || !top.eligible) failed |= 4;
            if (!short_part.heap || short_part.eligible || short_part.huge_kib != 0) failed |= 8;
            std::_Exit(failed);
        },
        ::testing::ExitedWithCode(0), "");
}

// A file in its own temporary directory, removed with it.
class MappedFileDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("cv-mapped-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return dir_ / name;
    }
    fs::path dir_;
};

TEST_F(MappedFileDir, MapsTheWholeFile) {
    std::string bytes(3 << 20, '\0');
    std::iota(bytes.begin(), bytes.end(), 'a');
    bytes[0] = '\0';
    const auto mapped = cv::MappedFile::open(write("big.bin", bytes));
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->text(), bytes);
    EXPECT_EQ(mapped->bytes().size(), bytes.size());

    const auto empty = cv::MappedFile::open(write("empty", ""));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->bytes().empty());
}

TEST_F(MappedFileDir, KeepsItsBytesWhenTheFileIsReplaced) {
    const fs::path path = write("module", "old bytes");
    auto mapped = cv::MappedFile::open(path);
    ASSERT_TRUE(mapped);
    fs::rename(write("next", "new"), path);
    cv::MappedFile moved = std::move(*mapped);
    EXPECT_EQ(moved.text(), "old bytes");
    EXPECT_TRUE(mapped->text().empty());
}

TEST_F(MappedFileDir, RefusesWhatIsNotAReadableRegularFile) {
    errno = 0;
    EXPECT_FALSE(cv::MappedFile::open(dir_ / "missing"));
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_FALSE(cv::MappedFile::open(dir_));
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
