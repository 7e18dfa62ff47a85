#include "cv-commands/workcopy/change_states.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>

#include "cv-core/error.hpp"

namespace cv::commands::transaction {

namespace {

constexpr std::size_t kPhases = 3;
constexpr std::size_t kFolders = 9;
constexpr std::size_t kSubjects = 18;
constexpr std::size_t kHelds = 8;
constexpr std::size_t kAts = 8;
constexpr std::size_t kWays = 4;
// Each count is that of its enum, whose last value is named here.
static_assert(static_cast<std::size_t>(Phase::placed) + 1 == kPhases);
static_assert(static_cast<std::size_t>(Folders::base_torn) + 1 == kFolders);
static_assert(static_cast<std::size_t>(Subject::unplaced_folder) + 1 == kSubjects);
static_assert(static_cast<std::size_t>(Held::other) + 1 == kHelds);
static_assert(static_cast<std::size_t>(At::other) + 1 == kAts);
static_assert(static_cast<std::size_t>(Way::plain) + 1 == kWays);

constexpr std::size_t slot(Phase p, Folders f, Subject s, Held h, At a, Way w) {
    std::size_t at = static_cast<std::size_t>(p);
    at = at * kFolders + static_cast<std::size_t>(f);
    at = at * kSubjects + static_cast<std::size_t>(s);
    at = at * kHelds + static_cast<std::size_t>(h);
    at = at * kAts + static_cast<std::size_t>(a);
    return at * kWays + static_cast<std::size_t>(w);
}

// Every state a lookup may ask for, each with its row's action plus one (0: no row). A row's `any`
// stands for every value, `any` itself included: a lookup that does not ask about a column passes
// `any`, and only a row that does not care about it answers.
struct Dense {
    std::array<std::uint8_t, kPhases * kFolders * kSubjects * kHelds * kAts * kWays> action{};
    bool overlap = false;
};

constexpr Dense dense() {
    Dense out;
    for (const State& row : kStates) {
        for (std::size_t f = 0; f < kFolders; ++f) {
            if (row.folders != Folders::any && f != static_cast<std::size_t>(row.folders)) continue;
            for (std::size_t h = 0; h < kHelds; ++h) {
                if (row.held != Held::any && h != static_cast<std::size_t>(row.held)) continue;
                for (std::size_t a = 0; a < kAts; ++a) {
                    if (row.at != At::any && a != static_cast<std::size_t>(row.at)) continue;
                    for (std::size_t w = 0; w < kWays; ++w) {
                        if (row.way != Way::any && w != static_cast<std::size_t>(row.way)) continue;
                        std::uint8_t& cell =
                            out.action[slot(row.phase, static_cast<Folders>(f), row.subject,
                                            static_cast<Held>(h), static_cast<At>(a), static_cast<Way>(w))];
                        if (cell != 0) out.overlap = true;
                        cell = static_cast<std::uint8_t>(static_cast<std::uint8_t>(row.action) + 1);
                    }
                }
            }
        }
    }
    return out;
}

// Whether two rows of `kOutcomes` name one call and one finding.
constexpr bool outcomes_overlap() {
    for (std::size_t i = 0; i < std::size(kOutcomes); ++i) {
        for (std::size_t k = i + 1; k < std::size(kOutcomes); ++k) {
            if (kOutcomes[i].action == kOutcomes[k].action && kOutcomes[i].found == kOutcomes[k].found)
                return true;
        }
    }
    return false;
}
static_assert(!outcomes_overlap(), "two rows of kOutcomes match one call's finding");

constexpr Dense kDense = dense();
static_assert(!kDense.overlap, "two rows of kStates match one state");

// For each (subject, held) of the committed phase, whether a row asks what stands at the name.
constexpr std::array<bool, kSubjects * kHelds> looks() {
    std::array<bool, kSubjects * kHelds> out{};
    for (const State& row : kStates) {
        if (row.phase != Phase::committed || row.at == At::any) continue;
        for (std::size_t h = 0; h < kHelds; ++h) {
            if (row.held == Held::any || h == static_cast<std::size_t>(row.held))
                out[static_cast<std::size_t>(row.subject) * kHelds + h] = true;
        }
    }
    return out;
}

constexpr std::array<bool, kSubjects* kHelds> kLooks = looks();

}  // namespace

bool looks_at_name(Subject subject, Held held) {
    return kLooks[static_cast<std::size_t>(subject) * kHelds + static_cast<std::size_t>(held)];
}

Action action_for(Phase phase, Folders folders, Subject subject, Held held, At at, std::string_view journal,
                  std::string_view path, Way way) {
    const std::uint8_t cell = kDense.action[slot(phase, folders, subject, held, at, way)];
    if (cell != 0) return static_cast<Action>(cell - 1);
    throw no_step_error(journal, path);
}

Error no_step_error(std::string_view journal, std::string_view path) {
    return Error(fmt::format("the journal {} records {} in a state this program has no step for", journal,
                             path.empty() ? std::string_view("its change") : path));
}

}  // namespace cv::commands::transaction
