// Spec texts handed over in pieces as they are read, for a set of texts too large to hold in memory
// at once (a revision archive): a writer stages each piece as it comes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/workcopy/overlay.hpp"

namespace cv::commands {

// Receives texts: for each, `begin` with its path, `append` with its pieces in order (any number,
// none for an empty text), then `end`.
class TextSink {
  public:
    virtual void begin(const std::string& path) = 0;
    virtual void append(std::string_view bytes) = 0;
    virtual void end() = 0;

  protected:
    ~TextSink() = default;
};

// A set of texts, one per path, that can be handed over in pieces.
class TextFeed {
  public:
    // The paths, in path order (as a `SpecFileMap` orders them), each once.
    virtual const std::vector<std::string>& paths() const = 0;
    // Hands every text of `paths` to `sink` once, in any order. A failure of the feed or of the sink
    // ends the feed with that error.
    virtual void feed(TextSink& sink) const = 0;

  protected:
    ~TextFeed() = default;
};

// The texts of a `SpecFileMap`, each handed over whole.
class SpecFileMapFeed final : public TextFeed {
  public:
    explicit SpecFileMapFeed(const SpecFileMap& files) : files_(files) {
        paths_.reserve(files.size());
        for (const auto& entry : files) paths_.push_back(entry.first);
    }
    const std::vector<std::string>& paths() const override { return paths_; }
    void feed(TextSink& sink) const override {
        for (const auto& [path, text] : files_) {
            sink.begin(path);
            if (!text.empty()) sink.append(text);
            sink.end();
        }
    }

  private:
    const SpecFileMap& files_;
    std::vector<std::string> paths_;
};

}  // namespace cv::commands
