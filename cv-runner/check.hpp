// The static checker of test scripts: the compile check, then the script's tokens against the test
// API (api.hpp). Every finding is a message beginning with its line; nothing here fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-runner/api.hpp"
#include "cv-runner/script_tokens.hpp"

namespace cv::runner {

struct ScriptMessage {
    std::string text;
    std::string_view code;  // "test.script", or "test.desktop_shell_key" for a reserved key chord
    bool operator==(const ScriptMessage&) const = default;
};

inline constexpr std::string_view kScriptCode = "test.script";
inline constexpr std::string_view kDesktopShellKeyCode = "test.desktop_shell_key";

// The messages of a script: plain ones (consecutive repeats dropped) first, then coded ones.
std::vector<ScriptMessage> check_script(std::string_view script, const std::optional<ScriptContext>& context,
                                        TestKind kind);

// check_script with a context, the texts only.
std::vector<std::string> check_test_script(std::string_view script, const std::vector<std::string>& params,
                                           const std::vector<std::string>& files, TestKind kind);

// The message for a key chord that the Windows shell takes ("Alt+Tab"), or nothing.
std::optional<std::string> check_reserved_chord(std::string_view key);

// The token rules alone (no compile check), appending to the two lists.
void check_script_tokens(const ScriptTokens& tokens, const std::optional<ScriptContext>& context,
                         TestKind kind, std::vector<std::string>& plain, std::vector<std::string>& coded);

// Checks one selector argument [range) of app.{op} at `line`, appending plain messages.
void check_selector_argument(const ScriptTokens& tokens, TokenRange range, std::uint32_t line,
                             std::string_view op, TestKind kind, const std::vector<std::string>* files,
                             std::vector<std::string>& out);

}  // namespace cv::runner
