/*
 * Asks load_own_module for a library that does not exist and checks that the cv::Error gives the
 * module's label, the full path tried and then the reason, in that order.
 */
#include "cv-core/own_module.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cv-core/error.hpp"

namespace {

TEST(OwnModule, AMissingModuleNamesItsPathAndReason) {
    try {
        cv::load_own_module("libcv-missing.so", "Test", "cv_missing_module", 1);
        FAIL() << "loaded a missing module";
    } catch (const cv::Error& e) {
        const std::string text = e.what();
        // The slash after the label shows that the path is absolute.
        EXPECT_TRUE(text.starts_with("cannot load the Test module /")) << text;
        EXPECT_NE(text.find("/libcv-missing.so: "), std::string::npos) << text;
        EXPECT_EQ(text.find("libcv-missing.so: /"), std::string::npos) << text;  // the path is not repeated
    }
}

}  // namespace
