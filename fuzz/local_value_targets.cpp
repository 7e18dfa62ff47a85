// Targets over the small readers of values the user or the machine hands over: the working copy's
// base file, the environment and the configuration file, and time stamps.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "corvalctl/config.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/file_lock.hpp"
#include "cv-commands/workcopy/base_info.hpp"
#include "cv-commands/workcopy/journal.hpp"
#include "cv-commands/workcopy/recovery.hpp"
#include "cv-commands/workcopy/stat_cache.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/error.hpp"
#include "cv-core/key_path.hpp"
#include "cv-core/text.hpp"
#include "cv-wasm/run.hpp"
#include "fuzz/scratch.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

namespace {

// The input cut at `separator`, every piece kept (empty ones too).
std::vector<std::string> pieces_of(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    for (std::size_t pos = 0; pos <= text.size();) {
        const std::size_t end = std::min(text.find(separator, pos), text.size());
        pieces.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return pieces;
}

}  // namespace

// .corvalith/base.json: what reads is written back to a text that reads the same.
void base_info(Input data) {
    commands::BaseInfo info;
    try {
        info = commands::base_info_from_slice(as_text(data));
    } catch (const Error&) {
        return;
    }
    const std::string text = commands::base_info_json_text(info);
    commands::BaseInfo again;
    try {
        again = commands::base_info_from_slice(text);
    } catch (const Error& e) {
        require(false, "the written base file does not read", text + "\n" + e.what());
    }
    require(again == info, "the written base file reads differently", text);
}

// .corvalith/lock: the holder a waiting run names comes out whole and printable, or not at all.
void lock_holder(Input data) {
    const std::string_view text = as_text(data);
    const std::optional<commands::LockHolder> holder = commands::parse_lock_holder(text);
    if (!holder) return;
    require(holder->pid > 0 && !holder->command.empty(), "an empty holder is named", std::string(text));
    for (const char c : holder->command)
        require(c >= ' ' && c <= '~', "a holder not printable", std::string(text));
    require(text.starts_with(std::to_string(holder->pid) + " " + holder->command + "\n"),
            "the holder is not the text's", std::string(text));
}

// .corvalith/journal, read as a later run reads it: refused with a reason or taken, never anything else.
void journal(Input data) {
    static ScratchFolder folder("journal");
    const std::filesystem::path root = folder.fresh();
    std::filesystem::create_directory(root / commands::kStateDir);
    std::ofstream(root / commands::kStateDir / commands::kJournalFile, std::ios::binary) << as_text(data);
    try {
        (void)commands::transaction::read_journal({root});
    } catch (const Error& e) {
        // "the journal {path} is not one this program wrote ({why}); ..."
        const std::string refusal = e.what();
        require(refusal.find("is not one this program wrote (") != std::string::npos &&
                    refusal.find("is not one this program wrote (); ") == std::string::npos,
                "a refusal without a reason", refusal);
    }
}

// .corvalith/run-folders-away, read as a later run reads it: only a run's own folder of the user's that
// it names with its ids may go, or one it names without them while that holds nothing but copies;
// nothing else in the working copy is touched. "@D" and "@I" in the input stand for the device and
// inode of the folder both own folders are in, so that a list can name it as back.
void run_folders_away(Input data) {
    static ScratchFolder folder("run_folders_away");
    const std::filesystem::path root = folder.fresh();
    const std::filesystem::path state = root / commands::kStateDir;
    const std::filesystem::path draft = root / "layers/m/.corvalith.run.1-1.abcdefabcdef/draft.md";
    std::filesystem::create_directories(state);
    std::filesystem::create_directories(root / "layers/m/.corvalith.run.1-0.0123456789ab");
    std::filesystem::create_directories(draft.parent_path());
    std::ofstream(draft, std::ios::binary) << "mine\n";
    std::ofstream(state / "base.json", std::ios::binary) << "{\"revision\": 1}\n";
    std::ofstream(root / "layers/keep.toml", std::ios::binary) << "k = 1\n";
    struct stat in {};
    ::stat((root / "layers/m").c_str(), &in);
    std::string list(as_text(data));
    for (const auto& [mark, value] : {std::pair{std::string_view("@D"), std::to_string(in.st_dev)},
                                      std::pair{std::string_view("@I"), std::to_string(in.st_ino)}}) {
        for (std::size_t at = 0; (at = list.find(mark, at)) != std::string::npos; at += value.size())
            list.replace(at, mark.size(), value);
    }
    std::ofstream(state / "run-folders-away", std::ios::binary) << list;
    try {
        commands::settle_working_copy({root, commands::open_state_folder(root)}, true, false);
    } catch (const Error&) {
        // A refusal is an answer.
    }
    require(std::filesystem::exists(root / "layers/keep.toml") &&
                std::filesystem::exists(state / "base.json") && std::filesystem::exists(draft),
            "a file the list cannot name went", std::string(as_text(data)));
}

// .corvalith/stat-cache: taken only whole, and then exactly the bytes its own writer makes of it.
void stat_cache(Input data) {
    const std::string_view bytes = as_text(data);
    const std::optional<commands::StatCacheData> cache = commands::parse_stat_cache(bytes);
    if (!cache) return;
    std::string written;
    commands::write_stat_cache(*cache, [&](std::string_view piece) { written += piece; });
    require(written == bytes, "a cache taken is not what its writer writes", std::string(bytes));
}

// "NAME=value" lines (the environment), then after a line "---" the configuration file.
void env_values(Input data) {
    const std::string_view text = as_text(data);
    const std::size_t cut = text.find("\n---\n");
    shell::Environment env;
    for (const std::string& line : pieces_of(text.substr(0, cut), '\n')) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    shell::CliEnv cli;
    try {
        cli = shell::load_cli_env(env);
    } catch (const UsageError&) {
        const auto poll = env.find(shell::kPollIntervalVar);
        require(poll != env.end() && !poll->second.empty(), "a refused environment without a poll interval");
        return;
    }
    require(cli.poll_interval > std::chrono::nanoseconds::zero() &&
                cli.poll_interval <= shell::kDefaultPollInterval,
            "a poll interval out of range");
    const auto config = env.find("CORVALCTL_CONFIG");
    std::optional<std::filesystem::path> config_path;
    try {
        config_path = cli.config_path();
    } catch (const Error&) {
        // No home, or, run as root, a named folder of a third user: refused in one line, and the
        // places need not be looked at further.
    }
    if (config_path && config != env.end())
        require(*config_path == config->second, "CORVALCTL_CONFIG not taken as it is");
    else if (config_path)
        require(config_path->filename() == "config.toml", "a configuration file of another name");
    for (const auto* value : {&cli.overrides.server, &cli.overrides.token})
        require(!*value || (!(*value)->empty() && is_valid_utf8(**value)),
                "an override that counts as absent");
    if (cut == std::string_view::npos) return;

    static ScratchFolder folder("config");
    const std::filesystem::path path = folder.fresh() / "config.toml";
    std::ofstream(path, std::ios::binary) << text.substr(cut + 5);
    shell::Config read;
    try {
        read = shell::load_config(path);
        (void)shell::resolve_context(read, std::nullopt, cli.overrides);
        (void)shell::resolve_ca_cert(read, std::nullopt, cli.overrides);
    } catch (const Error&) {
        return;
    }
    std::string written;
    try {
        written = shell::config_text(read);
    } catch (const Error&) {
        return;  // a value that cannot be written as text
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << written;
    try {
        require(shell::load_config(path) == read, "the written configuration reads differently", written);
    } catch (const Error& e) {
        require(false, "the written configuration does not read", written + "\n" + e.what());
    }
}

// Time stamps: a reply's shortened to whole seconds in UTC, and a plug-in run's --time.
void timestamps(Input data) {
    const std::string text(as_text(data));
    const std::string shortened = commands::short_timestamp_text(text);
    if (shortened != text)
        require(
            shortened.size() == 20 && shortened[10] == 'T' && shortened.back() == 'Z' && text.size() >= 20,
            "a shortened time stamp of another form", shortened);
    require(!is_valid_utf8(text) || is_valid_utf8(shortened), "a shortened time stamp is not UTF-8",
            shortened);
    wasm::Instant instant;
    try {
        instant = wasm::parse_default_time(text);
    } catch (const Error&) {
        return;
    }
    const std::string written = wasm::format_rfc3339(instant.secs, instant.nanos);
    try {
        require(wasm::parse_default_time(written) == instant, "the written instant reads differently",
                written);
    } catch (const Error& e) {
        require(false, "the written instant does not read", written + "\n" + e.what());
    }
    // An instant from 1970 to 9999 with its seconds below 60 shortens to the instant cut to seconds.
    if (instant.secs >= 0 && instant.nanos >= 0 && instant.secs < 253402300800 && text.size() > 18 &&
        text.substr(17, 2) != "60" && text[10] == 'T')
        require(shortened == wasm::format_rfc3339(instant.secs, 0),
                "the shortened time stamp is another instant", text + "\n" + shortened);
}

// Key paths: a path read is written back to one that reads the same segments, and segments (the
// input cut at NUL bytes) written as a path read back unchanged.
void key_path(Input data) {
    const std::string_view text = as_text(data);
    try {
        const std::vector<std::string> segments = core::split_key_path(text);
        const std::string written = core::join_key_path(segments);
        const std::vector<std::string> again = core::split_key_path(written);
        require(again == segments, "a key path written back reads differently", written);
        require(core::join_key_path(again) == written, "a written key path is not a fixed point", written);
    } catch (const Error&) {
    }
    if (!is_valid_utf8(text)) return;
    const std::vector<std::string> segments = pieces_of(text, '\0');
    const std::string written = core::join_key_path(segments);
    try {
        require(core::split_key_path(written) == segments, "written segments read back differently", written);
    } catch (const Error& e) {
        require(false, "written segments do not read", written + "\n" + e.what());
    }
}

}  // namespace cv::fuzz
