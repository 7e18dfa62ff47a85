// Change sets on the fake server, as the working-copy writers meet them: made once per idempotency
// key, replayed for a key seen before.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/fake_server.hpp"

namespace cv::testing {

// A create request makes change set cs-40 for the first key, cs-41 for the next, … and replays the
// one it made for a key it has seen. cs-40 passes its validation, takes the file updates of a later
// run and is submitted.
struct ChangeSetServer {
    std::vector<std::string> keys;               // the key of every create request, in order
    std::map<std::string, nlohmann::json> made;  // the change set made for each key
    std::function<void()> after_create;          // called once a change set is made

    Reply create(const RecordedRequest& request);

    // Serves these change sets on `server`, which must not take a request once this is gone.
    void route_on(FakeServer& server);
};

}  // namespace cv::testing
