// The read and write entry points made once, in the file that defines each record's table (see
// CV_SPEC_SCHEMA_ENTRY). Declaring them here keeps every other file that sees the engine's
// templates from making its own copy of a record's whole reader and writer.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv-spec/schema/schema.hpp"
#include "cv-spec/schema/schema_misc.hpp"
#include "cv-spec/schema/schema_policy.hpp"
#include "cv-spec/schema/schema_settings.hpp"
#include "cv-spec/schema/schema_suite.hpp"
#include "cv-spec/schema/schema_test_kinds.hpp"
#include "cv-spec/schema/schema_workload.hpp"
#include "cv-spec/schema/typed_fields.hpp"

#define CV_SPEC_SCHEMA_EXTERN(...)                                                    \
    extern template __VA_ARGS__ read_spec_part<__VA_ARGS__>(nlohmann::json);          \
    extern template __VA_ARGS__ parse_spec_value<__VA_ARGS__>(const nlohmann::json&); \
    extern template nlohmann::json write_spec_part<__VA_ARGS__>(const __VA_ARGS__&)

namespace cv::spec {

CV_SPEC_SCHEMA_EXTERN(Targets);
CV_SPEC_SCHEMA_EXTERN(Usage);
CV_SPEC_SCHEMA_EXTERN(Secret);
CV_SPEC_SCHEMA_EXTERN(Pipeline);
CV_SPEC_SCHEMA_EXTERN(Attachment);
CV_SPEC_SCHEMA_EXTERN(SecretRef);
CV_SPEC_SCHEMA_EXTERN(UsableBy);
CV_SPEC_SCHEMA_EXTERN(std::vector<std::string>);
CV_SPEC_SCHEMA_EXTERN(TextMap);
CV_SPEC_SCHEMA_EXTERN(Test);
CV_SPEC_SCHEMA_EXTERN(TestModule);
CV_SPEC_SCHEMA_EXTERN(Monitor);
CV_SPEC_SCHEMA_EXTERN(Environment);
CV_SPEC_SCHEMA_EXTERN(Param);
CV_SPEC_SCHEMA_EXTERN(std::map<std::string, Param>);
CV_SPEC_SCHEMA_EXTERN(TelegrafSettings);
CV_SPEC_SCHEMA_EXTERN(ElasticSettings);
CV_SPEC_SCHEMA_EXTERN(VectorSettings);
CV_SPEC_SCHEMA_EXTERN(LogstashSettings);
CV_SPEC_SCHEMA_EXTERN(AlloySettings);
CV_SPEC_SCHEMA_EXTERN(TestSettings);
CV_SPEC_SCHEMA_EXTERN(UsageSettings);
CV_SPEC_SCHEMA_EXTERN(RetentionSettings);
CV_SPEC_SCHEMA_EXTERN(AssistantSettings);
CV_SPEC_SCHEMA_EXTERN(AlertingSettings);
CV_SPEC_SCHEMA_EXTERN(UseDefaults);
CV_SPEC_SCHEMA_EXTERN(Suite);
CV_SPEC_SCHEMA_EXTERN(ForEach);
CV_SPEC_SCHEMA_EXTERN(std::map<std::string, Use>);
CV_SPEC_SCHEMA_EXTERN(std::map<std::string, Alert>);
CV_SPEC_SCHEMA_EXTERN(Use);
CV_SPEC_SCHEMA_EXTERN(Alert);
CV_SPEC_SCHEMA_EXTERN(Workload);
CV_SPEC_SCHEMA_EXTERN(RolloutPolicy);
CV_SPEC_SCHEMA_EXTERN(ApprovalPolicy);
CV_SPEC_SCHEMA_EXTERN(Placement);

}  // namespace cv::spec

#undef CV_SPEC_SCHEMA_EXTERN
