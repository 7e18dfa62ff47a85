/*
 * Derives a plain file name from the server's value and writes a download through a private
 * temporary file that a rename puts in place. A caller opens the staged file with
 * begin_private_file, fills it, and ends with keep_as_new or keep_replacing.
 * check_bundle_target_free is only an early refusal: keep_as_new decides again at the commit, so a
 * file that appears during the download is still not replaced.
 */
#include "cv-commands/cmds/fleet/bundle_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "cv-commands/system/platform.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

constexpr mode_t kPrivateMode = 0600;

bool is_control(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

Error taken_error(const std::filesystem::path& target) {
    return Error(fmt::format("{} exists; give --out to choose the file", lossy_utf8(target.string())));
}

}  // namespace

std::string bundle_file_name(const nlohmann::json& file_name) {
    if (!file_name.is_string()) return std::string(kDefaultBundleName);
    const auto& text = file_name.get_ref<const std::string&>();
    // Both separators count on every platform: "a/b\c.zip" gives "c.zip", and "logs/" gives an
    // empty name, which takes the default below.
    const auto cut = text.find_last_of("/\\");
    std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
    if (name.empty() || name == "." || name == ".." || name.find(':') != std::string::npos ||
        !is_valid_utf8(name)) {
        return std::string(kDefaultBundleName);
    }
    // The UTF-8 check above comes first because this loop decodes whole code points;
    // next_code_point moves pos forward.
    for (std::size_t pos = 0; pos < name.size();) {
        if (is_control(next_code_point(name, pos))) return std::string(kDefaultBundleName);
    }
    // ".bash_profile" or ".envrc" in the home folder would be run by the shell.
    if (name.starts_with('.')) return "_" + name;
    return name;
}

void check_bundle_target_free(const std::filesystem::path& target) {
    struct stat st {};
    // lstat looks at the link itself, so a dangling link also counts as taken.
    if (::lstat(target.c_str(), &st) == 0) throw taken_error(target);
    if (errno != ENOENT) throw io_error(target.string(), errno);
}

core::StagedFile begin_private_file(const std::filesystem::path& target) {
    // The folder is reached by the platform's walk, so a planted link on the way is refused; the file
    // is then made and put in place by names in that folder alone.
    const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : ".";
    const core::UniqueFd folder = open_folder_path(dir);
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") throw io_error(target.string(), EISDIR);
    const std::string shown = target.string();
    core::StagedFile file(folder.get(), name, core::random_temp_names("." + name + "."), kPrivateMode,
                          [shown](const std::string&, int errnum) { throw io_error(shown, errnum); });
    // The umask can clear bits of a mode given at creation; fchmod sets exactly 0600.
    if (::fchmod(file.fd(), kPrivateMode) != 0) file.fail(file.temp_name(), errno);
    return file;
}

void keep_as_new(core::StagedFile& file, const std::filesystem::path& target) {
    if (!file.commit_new(core::Durability::synced)) throw taken_error(target);
}

void keep_replacing(core::StagedFile& file) {
    file.commit(core::Durability::synced);
}

}  // namespace cv::commands
