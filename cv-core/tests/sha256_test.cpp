/*
 * Checks one Sha256 object over several messages in turn, so a digest is right only if nothing of
 * an earlier message remains.
 */
#include "cv-core/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cv::core {
namespace {

// The standard's own examples, whole and in pieces; each `finish` begins anew.
TEST(Sha256, KnownDigestsWholeAndInPieces) {
    Sha256 sum;
    // Nothing was added, so this is the digest of the empty message.
    EXPECT_EQ(sum.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    sum.add(std::string_view("ab"));
    sum.add(std::string_view("c"));
    EXPECT_EQ(sum.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These bytes would change the digest of "abc" below if reset kept them.
    sum.add(std::string_view("discarded"));
    sum.reset();
    const std::string abc = "abc";
    sum.add(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()));
    const Sha256::Digest d = sum.finish();
    EXPECT_EQ(hex_digits(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_digits(std::span<const std::uint8_t>()), "");
}

}  // namespace
}  // namespace cv::core
