/*
 * Checks the rules for pipelines, which publish inputs, and for attachments, which name a pipeline
 * and one of its inputs. Each body becomes a full document that is read by the real readers and
 * then given to the checker of its kind. The expected rows are compared in order, so the tests
 * also fix the sequence in which inputs and their fields are reported.
 */
#include "cv-spec/tests/rules_kind_util.hpp"

namespace cv::spec {
namespace {

using rules_testing::Row;

// Writes one input as its own section with the profile, password and senders filled in validly, so
// that findings can come only from the four arguments.
std::string input(std::string_view name, std::string_view source, std::string_view url,
                  std::string_view user) {
    return "[spec.inputs." + std::string(name) + "]\nsource = \"" + std::string(source) +
           "\"\nprofile = \"prometheus-remote-write\"\nurl = \"" + std::string(url) + "\"\nusername = \"" +
           std::string(user) + "\"\npassword = { secretRef = \"PW\" }\nsenders = {}\n";
}

// inputs is written here as an inline table, which TOML does not let later [spec.inputs.x]
// sections extend. Bodies made with input() therefore cannot go through this helper.
std::vector<Row> pipeline_rows(std::string_view inputs) {
    return rules_testing::check_rows<Pipeline>(
        "Pipeline", "layer = \"l\"\ninputs = {}\n" + std::string(inputs), check_pipeline_rules);
}

TEST(PipelineRules, NoInputs) {
    EXPECT_EQ(
        pipeline_rows(""),
        (std::vector<Row>{{"pipeline.inputs", "spec.inputs", "a pipeline publishes at least one input"}}));
}

TEST(PipelineRules, EveryRuleRunsForEveryInputInNameOrder) {
    // Replace the empty inputs table by sections.
    const std::string body = "layer = \"l\"\n" +
                             input("main", "sources.prometheus_remote_write", "http://", "u") +
                             input("alt", "sources.prometheus_remote_write.main", "https://x", "u") +
                             input("Bad", "sources.prometheus_remote_write.a.b", "ftp://x", "") +
                             input("z", "sinks.prometheus_remote_write", "https:/x", "u");
    const auto got = rules_testing::check_rows<Pipeline>("Pipeline", body, check_pipeline_rules);
    const std::string bad_source = " is not a sources.prometheus_remote_write[.<name>] instance key";
    // Inputs are reported in byte order of their names, where capitals sort before small letters,
    // so Bad comes first although it was written third. One bad field does not hide the next: Bad
    // fails on name, source, url and username. main and alt show that the source may end with or
    // without one instance name, while "a.b" adds two.
    const std::vector<Row> want = {
        {"pipeline.input_name", "spec.inputs.Bad", "input name \"Bad\" must match [a-z0-9_-]+"},
        {"pipeline.source", "spec.inputs.Bad.source",
         "source \"sources.prometheus_remote_write.a.b\"" + bad_source},
        {"pipeline.url", "spec.inputs.Bad.url", "url \"ftp://x\" is not an HTTP(S) URL"},
        {"pipeline.username", "spec.inputs.Bad.username", "username is empty"},
        {"pipeline.source", "spec.inputs.z.source", "source \"sinks.prometheus_remote_write\"" + bad_source},
        {"pipeline.url", "spec.inputs.z.url", "url \"https:/x\" is not an HTTP(S) URL"},
    };
    EXPECT_EQ(got, want);
}

TEST(AttachmentRules, InputMeasurementsAndAgentKind) {
    const Row alloy{"attachment.measurements", "spec.measurements",
                    "measurements are for telegraf; alloy layers choose what they forward to the attachment"};
    const Row kind{"attachment.agent_kind", "spec.agentKind",
                   "attachments are for telegraf and alloy agents"};
    struct Case {
        std::string body;
        std::vector<Row> want;
    };
    // Without agentKind an attachment is treated as one for telegraf, so the first case may list
    // measurements. The last case has two empty measurements but expects one row, because that
    // finding is about the list and carries no index.
    const Case cases[] = {
        {"pipeline = \"p\"\ninput = \"i\"\nmeasurements = [\"cpu\"]", {}},
        {"agentKind = \"telegraf\"\npipeline = \"p\"\ninput = \"i\"", {}},
        {"agentKind = \"alloy\"\npipeline = \"p\"\ninput = \"i\"", {}},
        {"agentKind = \"alloy\"\npipeline = \"p\"\ninput = \"i\"\nmeasurements = [\"cpu\"]", {alloy}},
        {"agentKind = \"vector\"\npipeline = \"p\"\ninput = \"i\"", {kind}},
        {"agentKind = \"elastic-agent\"\npipeline = \"p\"\ninput = \"i\"", {kind}},
        {"pipeline = \"p\"\ninput = \"\"\nmeasurements = [\"\", \"x\", \"\"]",
         {{"attachment.input", "spec.input", "an attachment names a pipeline and its input"},
          {"attachment.measurements", "spec.measurements", "measurements are non-empty names or patterns"}}},
    };
    for (const Case& c : cases) {
        // The selector is put in front of each body as an empty table, so the cases spell out only
        // the fields under test.
        EXPECT_EQ(rules_testing::check_rows<Attachment>("Attachment", "selector = {}\n" + c.body,
                                                        check_attachment_rules),
                  c.want)
            << c.body;
    }
}

}  // namespace
}  // namespace cv::spec
