/*
 * Stages texts that arrive in pieces, so none has to be held whole. Each text goes into the new
 * base copy; one whose path is a fed edit is also written, in the same pass, to a file beside its
 * working file, with its size and digest recorded. `stage_feed` has the feed drive the sink
 * through begin, append and end for each text, then takes the records, which line up by index with
 * the edits.
 */
#include "cv-commands/workcopy/text_feed.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/error.hpp"
#include "cv-core/sha256.hpp"

namespace cv::commands {

namespace {

class Stager final : public TextSink {
  public:
    Stager(TreeWriter& tree, TreeWriter& staged, const std::vector<FileEdit>& files)
        : tree_(tree), staged_(staged), files_(files), staged_texts_(files.size()) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (files[i].fed) fed_.emplace(files[i].path, i);
        }
    }

    void begin(const std::string& path) override {
        path_ = path;
        base_.emplace(staged_.begin_file(fmt::format("{}/{}", kBaseDir, path)));
        const auto it = fed_.find(path);
        // The size of `files_` stands for no fed edit: with 3 edits, 3 means the text goes to the
        // base copy alone and `work_` stays empty.
        at_ = it == fed_.end() ? files_.size() : it->second;
        if (at_ == files_.size()) return;
        if (!staged_texts_[at_].temp.empty()) throw Error(fmt::format("{} is given twice", path));
        work_.emplace(tree_.begin_file(path));
    }

    void append(std::string_view bytes) override {
        base_->write(bytes);
        if (!work_) return;
        work_->write(bytes);
        digest_.add(bytes);
    }

    void end() override {
        base_->commit(core::Durability::renamed);
        base_.reset();
        if (!work_) return;
        StagedText& text = staged_texts_[at_];
        text.size = work_->size();
        // The folder of `path_` is put before the kept name. A `temp` that is not empty also marks
        // the text as given, for `begin` and `staged_texts`.
        text.temp = join_rel(split_rel(path_).first, work_->keep(core::Durability::renamed));
        text.digest = digest_.finish_hex();
        work_.reset();
    }

    std::vector<StagedText> staged_texts() && {
        for (const auto& [path, i] : fed_) {
            // A feed that skips a fed path fails here, before its empty record reaches the caller.
            if (staged_texts_[i].temp.empty()) throw Error(fmt::format("no text was given for {}", path));
        }
        return std::move(staged_texts_);
    }

  private:
    TreeWriter& tree_;
    TreeWriter& staged_;
    const std::vector<FileEdit>& files_;
    std::vector<StagedText> staged_texts_;
    // The keys view the paths in `files_`, so the edits must outlive this map.
    std::map<std::string_view, std::size_t> fed_;  // path of a fed entry, its index in `files_`
    std::string path_;
    std::size_t at_ = 0;
    std::optional<core::StagedFile> base_;  // the text being staged, in the base copy
    std::optional<core::StagedFile> work_;  // and beside its working file
    core::Sha256 digest_;                   // of the text staged beside its working file
};

}  // namespace

std::vector<StagedText> stage_feed(const TextFeed& feed, TreeWriter& tree, TreeWriter& staged,
                                   const std::vector<FileEdit>& files) {
    Stager stager(tree, staged, files);
    feed.feed(stager);
    return std::move(stager).staged_texts();
}

}  // namespace cv::commands
