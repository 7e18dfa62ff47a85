// `secret set` in process: whatever fails after the value was read (the request, the transport, the
// output), the value appears in no error text and on no stream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cv-commands/cmds/delivery/secret.hpp"
#include "testing/string_writer.hpp"

namespace cv::commands {
namespace {

// Runs `secret set` with a scripted reader, transport and writers, and makes it fail at three
// points after the value was read. The marker goes in through ctx.in; each case then searches the
// error text and both streams for it. The recorded request body must hold the marker, which proves
// that the command got as far as sending it and did not merely stop early.
constexpr std::string_view kValue = "v4lue-that-must-not-show";

class TextReader final : public Reader {
  public:
    explicit TextReader(std::string text) : text_(std::move(text)) {}
    std::string read_to_string() override { return text_; }

  private:
    std::string text_;
};

// Answers every request with `reply`, or fails like a broken connection when `reply` is empty.
class OneReply final : public ApiTransport {
  public:
    explicit OneReply(std::optional<ApiResponse> reply) : reply_(std::move(reply)) {}
    std::optional<std::string> server_url() const override { return "https://s.example"; }
    ApiResponse send(const ApiRequest& request, const Watcher*) override {
        // Recorded before the throw, so the transport failure case also leaves a body to check.
        bodies.push_back(request.body.value_or(""));
        if (!reply_) throw Error("connection reset by peer");
        return *reply_;
    }
    std::vector<std::string> bodies;

  private:
    std::optional<ApiResponse> reply_;
};

TEST(SecretValue, FailuresAfterReadingNeverCarryIt) {
    struct Case {
        const char* what;
        std::optional<ApiResponse> reply;
        // The case that sets this has a 200 reply, so the failure has to come from the writer
        // behind ctx.out.
        bool output_fails;
    };
    const Case cases[] = {
        {"error reply", ApiResponse{400, {}, R"({"title":"bad"})"}, false},
        {"transport failure", std::nullopt, false},
        {"closed output", ApiResponse{200, {}, R"({"version":2})"}, true},
    };
    for (const Case& c : cases) {
        std::string out, err;
        auto transport = std::make_shared<OneReply>(c.reply);
        CommandContext ctx;
        ctx.api = transport;
        // The body is expected to hold the value without this final newline.
        ctx.in = std::make_unique<TextReader>(std::string(kValue) + "\n");
        ctx.out = std::make_unique<cv::testing::StringWriter>(out, nullptr, c.output_fails);
        ctx.err = std::make_unique<cv::testing::StringWriter>(err);
        std::string message;
        try {
            run_secret(ctx, SecretCommand{secret_cmd::Set{"db", std::nullopt, std::nullopt, std::nullopt}});
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const Error& e) {
            message = e.full_text();
        }
        EXPECT_FALSE(message.empty()) << c.what;
        for (const std::string* text : {&message, &out, &err})
            EXPECT_EQ(text->find(kValue), std::string::npos) << c.what << ": " << *text;
        // ASSERT, because front() on an empty vector below would be undefined behaviour.
        ASSERT_FALSE(transport->bodies.empty()) << c.what;
        EXPECT_EQ(nlohmann::json::parse(transport->bodies.front())["value"], kValue)
            << "sent only in the body";
    }
}

}  // namespace
}  // namespace cv::commands
