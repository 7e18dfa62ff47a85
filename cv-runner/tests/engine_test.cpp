/*
 * Checks that scripts are compiled without being run, and that failures come back as a text with
 * an optional line number. The first tests go through compile_check with real scripts, valid,
 * broken and oversized. The later ones feed the steps behind it directly: sample exceptions, stack
 * texts, error names and line numbers.
 */
#include "cv-runner/engine.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cv-runner/jscheck_module.hpp"

namespace {

using namespace cv::runner;

// The throw and the endless loop show that nothing runs: one would give a failure and the other
// would never return.
TEST(CompileCheck, ValidScriptsCompileWithoutRunning) {
    for (const char* script : {
             "",
             "// only a comment\n/* and a block */",
             "undefinedFunction(); throw new Error('never runs');",
             "while (true) {}",
             "with (Math) { x = PI; } var eval = 1; delete x;",  // sloppy mode only
             "var await = 1; let async = await;",
         }) {
        EXPECT_EQ(compile_check(script), std::nullopt) << script;
    }
}

TEST(CompileCheck, SyntaxErrorsGiveNameMessageAndLine) {
    // Scripts are compiled as classic scripts and not as modules, so import, export and top-level
    // await are syntax errors; strict mode is on only where the script asks for it.
    const std::pair<std::string, std::uint32_t> cases[] = {
        {"a = 1;\nb = 2;\nc = ) ;", 3}, {"import x from 'm';", 1},         {"\nexport const a = 1;", 2},
        {"\n\nawait f();", 3},          {"'use strict';\nwith (a) {}", 2},
    };
    for (const auto& [script, line] : cases) {
        const auto failure = compile_check(script);
        ASSERT_TRUE(failure) << script;
        EXPECT_EQ(failure->line, line) << script;
        EXPECT_TRUE(failure->text.starts_with("SyntaxError: ")) << failure->text;
        // `SyntaxError: ` is 13 characters long, so a longer text proves that the engine's message
        // follows the name.
        EXPECT_GT(failure->text.size(), 13u) << failure->text;
    }
}

TEST(CompileCheck, HostileScriptsEndInMessages) {
    // The nesting exhausts the parser's stack, which has to come back as an InternalError and not
    // end the process.
    const auto nested = compile_check(std::string(100000, '(') + "1" + std::string(100000, ')'));
    ASSERT_TRUE(nested);
    EXPECT_TRUE(nested->text.starts_with("InternalError: ")) << nested->text;

    // Far past the 64 MiB heap: three million distinct strings, each an atom of the engine's heap.
    std::string big = "var a = [";
    for (int i = 0; i < 3'000'000; ++i) big += "'k" + std::to_string(i) + "',";
    big += "];";
    const auto memory = compile_check(big);
    ASSERT_TRUE(memory);
    EXPECT_FALSE(memory->text.empty());

    // The explicit length 5 keeps the NUL and what follows it in the string.
    EXPECT_EQ(compile_check(std::string("a;\0b;", 5)),
              (CompileFailure{std::nullopt, "script contains a NUL byte"}));
    // The engine is fresh for each check: the next one still works.
    EXPECT_EQ(compile_check("x = 1"), std::nullopt);
}

TEST(CompileCheck, ExceptionValuesBecomeTexts) {
    using S = SampleException;
    // Thrown values that are not errors carry no line, and apart from strings they are named by
    // type. StackLine takes its line from the stack, and a line that does not fit leaves the
    // number out but keeps the message.
    const std::pair<S, CompileFailure> cases[] = {
        {S::String, {std::nullopt, "boom"}},
        {S::Int, {std::nullopt, "uncaught int"}},
        {S::Float, {std::nullopt, "uncaught float"}},
        {S::Null, {std::nullopt, "uncaught null"}},
        {S::Undefined, {std::nullopt, "uncaught undefined"}},
        {S::Bool, {std::nullopt, "uncaught bool"}},
        {S::PlainObject, {std::nullopt, "uncaught object"}},
        {S::Array, {std::nullopt, "uncaught array"}},
        {S::TypeError, {7, "TypeError: bad"}},
        {S::NamedError, {7, "plain"}},
        {S::NamelessError, {7, "SyntaxError: "}},
        {S::StackLine, {12, "m"}},
        {S::BigLine, {std::nullopt, "m"}},
    };
    for (const auto& [sample, expected] : cases) {
        EXPECT_EQ(sample_exception_text(static_cast<int>(sample)), expected) << static_cast<int>(sample);
    }
}

TEST(CompileFailureText, StackLinesAndNames) {
    // The first frame of test.js decides, and digits are read as decimal, so 0012 is 12.
    // 4294967295 is the largest 32-bit line; one more gives no line instead of wrapping to 0.
    const std::pair<std::string, std::optional<std::uint32_t>> stacks[] = {
        {"@test.js:3:7\n", 3},
        {"f@test.js:0012:1", 12},
        {"a@test.js:4:1\nb@test.js:9:1", 4},
        {"@test.js:x", std::nullopt},
        {"@test.js:4294967296", std::nullopt},
        {"@test.js:4294967295", 4294967295u},
        {"@other.js:3", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [stack, line] : stacks) EXPECT_EQ(line_from_stack(stack), line) << stack;
    // A missing, empty or plain `Error` name adds nothing, so the message stands without a prefix.
    EXPECT_EQ(error_text(std::nullopt, "m"), "m");
    EXPECT_EQ(error_text("", "m"), "m");
    EXPECT_EQ(error_text("Error", "m"), "m");
    EXPECT_EQ(error_text("TypeError", "m"), "TypeError: m");
    // Fractions are cut off and not rounded; negative or too large numbers give no line.
    EXPECT_EQ(line_from_number(3.9), 3u);
    EXPECT_EQ(line_from_number(-1), std::nullopt);
    EXPECT_EQ(line_from_number(4294967296.0), std::nullopt);
}

}  // namespace
