#include "cv-commands/workcopy/text_feed.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

namespace {

class Stager final : public TextSink {
  public:
    Stager(TreeWriter& tree, TreeWriter& staged, const std::vector<FileEdit>& files)
        : tree_(tree), staged_(staged), files_(files), temps_(files.size()) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (files[i].fed) fed_.emplace(files[i].path, i);
        }
    }

    void begin(const std::string& path) override {
        path_ = path;
        base_.emplace(staged_.begin_file(fmt::format("{}/{}", kBaseDir, path)));
        const auto it = fed_.find(path);
        at_ = it == fed_.end() ? files_.size() : it->second;
        if (at_ == files_.size()) return;
        if (!temps_[at_].empty()) throw Error(fmt::format("{} is given twice", path));
        work_.emplace(tree_.begin_file(path));
    }

    void append(std::string_view bytes) override {
        base_->write(bytes);
        if (work_) work_->write(bytes);
    }

    void end() override {
        base_->commit(core::Durability::renamed);
        base_.reset();
        if (!work_) return;
        const std::string temp =
            work_->keep(files_[at_].synced ? core::Durability::synced : core::Durability::renamed);
        work_.reset();
        temps_[at_] = join_rel(split_rel(path_).first, temp);
    }

    std::vector<std::string> temps() && {
        for (const auto& [path, i] : fed_) {
            if (temps_[i].empty()) throw Error(fmt::format("no text was given for {}", path));
        }
        return std::move(temps_);
    }

  private:
    TreeWriter& tree_;
    TreeWriter& staged_;
    const std::vector<FileEdit>& files_;
    std::vector<std::string> temps_;
    std::map<std::string_view, std::size_t> fed_;  // path of a fed entry, its index in `files_`
    std::string path_;
    std::size_t at_ = 0;
    std::optional<core::StagedFile> base_;  // the text being staged, in the base copy
    std::optional<core::StagedFile> work_;  // and beside its working file
};

}  // namespace

std::vector<std::string> stage_feed(const TextFeed& feed, TreeWriter& tree, TreeWriter& staged,
                                    const std::vector<FileEdit>& files) {
    Stager stager(tree, staged, files);
    feed.feed(stager);
    return std::move(stager).temps();
}

}  // namespace cv::commands
