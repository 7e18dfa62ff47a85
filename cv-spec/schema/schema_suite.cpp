// Field tables of the Suite records and of template uses, alerts and instance loops.
#include "cv-spec/schema/schema_suite.hpp"

#include "cv-spec/schema/schema_engine.hpp"

namespace cv::spec::schema {

// Same order as the enumerators of SuiteNotifyKind: Gitlab has the value 2 and "gitlab" is at
// index 2.
template <>
struct Schema<SuiteNotifyKind> {
    static constexpr std::string_view name = "SuiteNotifyKind";
    static constexpr std::array<std::string_view, 3> names = {"webhook", "github", "gitlab"};
};

template <>
struct Schema<SuiteCaseRow> {
    static constexpr std::string_view name = "SuiteCaseRow";
    static constexpr auto fields =
        std::make_tuple(req<&SuiteCaseRow::name>("name"), opt<&SuiteCaseRow::params>("params"));
};

// Only `kind` and `url` are marked as required. The other keys are optional for every kind, so the
// table does not tie `repo` or `context` to a particular one.
template <>
struct Schema<SuiteNotify> {
    static constexpr std::string_view name = "SuiteNotify";
    static constexpr auto fields =
        std::make_tuple(req<&SuiteNotify::kind>("kind"), req<&SuiteNotify::url>("url"),
                        opt<&SuiteNotify::on>("on"), opt<&SuiteNotify::secret_ref>("secretRef"),
                        opt<&SuiteNotify::repo>("repo"), opt<&SuiteNotify::context>("context"));
};

// Every key is optional, so the table by itself asks for neither `tests` nor `testSelector`.
// Absent `retries` gives 0 and absent `failFast` gives false, whereas an absent `maxParallel`
// stays empty and sets no number.
template <>
struct Schema<Suite> {
    static constexpr std::string_view name = "Suite";
    static constexpr auto fields = std::make_tuple(
        opt<&Suite::tests>("tests"), opt<&Suite::test_selector>("testSelector"), opt<&Suite::setup>("setup"),
        opt<&Suite::teardown>("teardown"), opt<&Suite::selector>("selector"),
        opt<&Suite::environment>("environment"), opt<&Suite::params>("params"), opt<&Suite::matrix>("matrix"),
        opt<&Suite::matrix_exclude>("matrixExclude"), opt<&Suite::cases>("cases"),
        opt<&Suite::quarantine>("quarantine"), opt<&Suite::retries>("retries"),
        opt<&Suite::max_parallel>("maxParallel"), opt<&Suite::fail_fast>("failFast"),
        opt<&Suite::schedule>("schedule"), opt<&Suite::timezone>("timezone"), opt<&Suite::notify>("notify"));
};

// The member is called template_name because `template` is a C++ keyword; the document's key is
// the string given here.
template <>
struct Schema<Use> {
    static constexpr std::string_view name = "Use";
    static constexpr auto fields = std::make_tuple(
        req<&Use::template_name>("template"), opt<&Use::with>("with"), opt<&Use::tags>("tags"),
        opt<&Use::alert_labels>("alertLabels"), opt<&Use::notes>("notes"));
};

// `window` and `for` are required, while `expr` and `absent` are each optional, so the table does
// not express a choice between those two. `for` is a C++ keyword, hence the member name
// for_duration.
template <>
struct Schema<Alert> {
    static constexpr std::string_view name = "Alert";
    static constexpr auto fields = std::make_tuple(
        opt<&Alert::expr>("expr"), opt<&Alert::absent>("absent"), req<&Alert::window>("window"),
        req<&Alert::for_duration>("for"), opt<&Alert::summary>("summary"),
        opt<&Alert::description>("description"), opt<&Alert::labels>("labels"));
};

template <>
struct Schema<ForEach> {
    static constexpr std::string_view name = "ForEach";
    static constexpr auto fields = std::make_tuple(req<&ForEach::param>("param"), opt<&ForEach::tag>("tag"));
};

}  // namespace cv::spec::schema

namespace cv::spec {

// The spelling comes from the table above, so a changed string there also changes what this
// returns.
std::string_view suite_notify_kind_name(SuiteNotifyKind kind) noexcept {
    return schema::enum_name(kind);
}

CV_SPEC_SCHEMA_ENTRY(Suite);
CV_SPEC_SCHEMA_ENTRY(ForEach);
using UseMap = std::map<std::string, Use>;
using AlertMap = std::map<std::string, Alert>;
// The alias is needed because the preprocessor would split std::map<std::string, Use> at its comma
// into two macro arguments.
CV_SPEC_SCHEMA_ENTRY(UseMap);
CV_SPEC_SCHEMA_ENTRY(AlertMap);
CV_SPEC_SCHEMA_ENTRY(Use);
CV_SPEC_SCHEMA_ENTRY(Alert);

}  // namespace cv::spec
