/*
 * Plays the change-set part of a server's API for tests. A create request goes through create(),
 * which looks its idempotency key up in `made`, while the other routes give fixed replies that
 * name cs-40 alone and do not change with earlier requests.
 */
#include "testing/change_set_server.hpp"

namespace cv::testing {

using nlohmann::json;

Reply ChangeSetServer::create(const RecordedRequest& request) {
    const std::string key = request.header("idempotency-key").value_or("");
    // Recorded before the lookup, so a repeated key is listed twice; a request without the header
    // counts as the empty key.
    keys.push_back(key);
    if (!made.contains(key)) {
        // The size is read before the entry goes in: 40 for an empty map, then 41.
        const int number = 40 + static_cast<int>(made.size());
        made[key] = {{"id", "cs-" + std::to_string(number)},
                     {"number", number},
                     {"state", "draft"},
                     {"files_changed", 1}};
        // Runs with the change set stored but the reply not yet returned, and not for a replay.
        if (after_create) after_create();
    }
    return Reply::json(201, made[key].dump());
}

void ChangeSetServer::route_on(FakeServer& server) {
    server.route("POST", "/api/v1/change-sets", [this](const RecordedRequest& r) { return create(r); });
    server.route("POST", "/api/v1/change-sets/cs-40/validate",
                 Reply::json(200, json{{"id", "op-1"}, {"state", "succeeded"}}.dump()));
    server.route("GET", "/api/v1/change-sets/cs-40",
                 Reply::json(200, json{{"id", "cs-40"},
                                       {"number", 40},
                                       {"state", "draft"},
                                       {"base_revision", 7},
                                       {"title", "T"},
                                       {"files_changed", 1},
                                       {"validation", {{"ok", true}}},
                                       {"validated", true},
                                       {"digest", "d"}}
                                      .dump()));
    // A run after one that made the change set brings its files up to date.
    server.route("GET", "/api/v1/change-sets/cs-40/files", Reply::json(200, R"({"items":[]})"));
    server.route("PATCH", "/api/v1/change-sets/cs-40/files", Reply::json(200, "{}"));
    server.route("POST", "/api/v1/change-sets/cs-40/submit",
                 Reply::json(200, json{{"id", "cs-40"}, {"number", 40}, {"state", "in_review"}}.dump()));
}

}  // namespace cv::testing
