// Saving a downloaded diagnostics bundle: the file name taken from the server's `file_name`, and the
// two ways of writing the bytes (a new private file that never replaces one, or the replacement of
// a file the user named), each through a temporary file beside the target.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "cv-commands/api/transport.hpp"

namespace cv::commands {

inline constexpr std::string_view kDefaultBundleName = "elastic-agent-diagnostics.zip";

// The text of `file_name` after its last "/" or "\"; "elastic-agent-diagnostics.zip" when the value
// is not a string, or the name is empty, "." or "..", or holds ":" or a control character.
std::string bundle_file_name(const nlohmann::json& file_name);

// Fails with "{target} exists; give --out to choose the file" when anything (a link included) is
// at `target`.
void check_bundle_target_free(const std::filesystem::path& target);

// A file received into a temporary file beside `target` (mode 0600) as its bytes arrive, then made
// durable and put in place by one of the two ways below. Until then, and on any failure, nothing is
// left behind: the temporary file goes with the object.
class PrivateFileDownload final : public BodySink {
  public:
    explicit PrivateFileDownload(const std::filesystem::path& target);
    ~PrivateFileDownload() override;
    PrivateFileDownload(const PrivateFileDownload&) = delete;
    PrivateFileDownload& operator=(const PrivateFileDownload&) = delete;

    void restart() override;
    void write(std::string_view bytes) override;
    std::uint64_t size() const noexcept { return size_; }

    // Flushes the file and renames it to the target without replacing anything; a taken name fails
    // as `check_bundle_target_free` does.
    void keep_as_new();
    // Flushes the file and renames it over the target (a link there is replaced, not followed).
    void keep_replacing();

  private:
    [[noreturn]] void fail(int errnum);
    void finish();
    std::filesystem::path target_;
    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Writes `bytes` to a new file at `target`, mode 0600: through an exclusively created temporary
// file beside it, renamed without replacing anything. A taken name fails as
// `check_bundle_target_free` does; nothing is left behind on any failure.
void write_new_private_file(const std::filesystem::path& target, std::string_view bytes);

// Replaces `target` (a link there is replaced, not followed) with `bytes`, mode 0600, through a
// temporary file beside it, so a failed write leaves the old file whole.
void replace_private_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace cv::commands
