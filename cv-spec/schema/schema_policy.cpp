// Field tables of the RolloutPolicy, ApprovalPolicy and Placement records.
#include "cv-spec/schema/schema_policy.hpp"

#include "cv-spec/schema/schema_engine.hpp"

namespace cv::spec::schema {

// The list holds core::AgentKind values, whose names are not among the tables here.
template <>
struct Schema<AppliesTo> {
    static constexpr std::string_view name = "AppliesTo";
    static constexpr auto fields = std::make_tuple(req<&AppliesTo::agent_kinds>("agentKinds"));
};

// All four keys are marked req, so a window has no partial form, and from, to and timeZone are
// held as plain strings.
template <>
struct Schema<Window> {
    static constexpr std::string_view name = "Window";
    static constexpr auto fields =
        std::make_tuple(req<&Window::days>("days"), req<&Window::from>("from"), req<&Window::to>("to"),
                        req<&Window::time_zone>("timeZone"));
};

// windows holds whole Window records, so a fault inside one has a path such as
// stages[0].windows[1].from.
template <>
struct Schema<Stage> {
    static constexpr std::string_view name = "Stage";
    static constexpr auto fields = std::make_tuple(
        req<&Stage::name>("name"), req<&Stage::selector>("selector"), opt<&Stage::bake_time>("bakeTime"),
        opt<&Stage::windows>("windows"), opt<&Stage::approval>("approval"));
};

// The members are optional doubles, so a ratio written as 0.0 stays distinct from one that is not
// given.
template <>
struct Schema<Guardrails> {
    static constexpr std::string_view name = "Guardrails";
    static constexpr auto fields =
        std::make_tuple(opt<&Guardrails::min_in_sync_ratio>("minInSyncRatio"),
                        opt<&Guardrails::max_health_regression>("maxHealthRegression"),
                        opt<&Guardrails::max_not_reporting>("maxNotReporting"));
};

// Stages are kept in a vector, so their order in the document survives reading.
template <>
struct Schema<RolloutPolicy> {
    static constexpr std::string_view name = "RolloutPolicy";
    static constexpr auto fields =
        std::make_tuple(req<&RolloutPolicy::applies_to>("appliesTo"), req<&RolloutPolicy::stages>("stages"),
                        always<&RolloutPolicy::guardrails>("guardrails"));
};

// A missing requireExternalRef reads as false, while a missing externalRefPattern stays unset and
// not an empty string.
template <>
struct Schema<ApprovalPolicy> {
    static constexpr std::string_view name = "ApprovalPolicy";
    static constexpr auto fields =
        std::make_tuple(req<&ApprovalPolicy::any_host>("anyHost"),
                        opt<&ApprovalPolicy::require_external_ref>("requireExternalRef"),
                        opt<&ApprovalPolicy::external_ref_pattern>("externalRefPattern"));
};

// count is marked req, so its initial 0 does not stand in for a missing key.
template <>
struct Schema<Placement> {
    static constexpr std::string_view name = "Placement";
    static constexpr auto fields = std::make_tuple(
        req<&Placement::among>("among"), req<&Placement::count>("count"), opt<&Placement::spread>("spread"),
        req<&Placement::label>("label"), opt<&Placement::grace>("grace"));
};

}  // namespace cv::spec::schema

namespace cv::spec {

// Stage, Window, Guardrails and AppliesTo have no entry here because they are read as parts of
// RolloutPolicy.
CV_SPEC_SCHEMA_ENTRY(RolloutPolicy);
CV_SPEC_SCHEMA_ENTRY(ApprovalPolicy);
CV_SPEC_SCHEMA_ENTRY(Placement);

}  // namespace cv::spec
