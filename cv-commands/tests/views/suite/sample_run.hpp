// The suite run the suite view tests read.
#pragma once

#include <nlohmann/json.hpp>

namespace cv::commands::test {

// A running run with retries: a setup case of login retried once and finished flaky, a case still
// waiting, two excluded tests and a comparison.
inline const nlohmann::json& sample_run() {
    static const nlohmann::json run = nlohmann::json::parse(R"({
        "id": "812", "suite": "smoke", "state": "running", "result": null, "environment": "staging",
        "params": {"a": "1"}, "retries": 2, "max_parallel": 3.0, "fail_fast": true, "evidence": "trace",
        "source": {"kind": "files", "revision": 42, "files": ["tests/a.toml", "tests/b.toml"]},
        "ref": "abc", "trigger": "schedule", "requested_by": {"display_name": "Ann"},
        "created_at": "2026-01-02T03:04:05.678Z",
        "counts": {"cases": 3, "passed": 1, "flaky": 1, "failed": 0},
        "cases": [
            {"test": "login", "variant": "chrome", "phase": "setup", "state": "finished", "result": "passed",
             "flaky": true, "try": 2, "runner": {"name": "r1"}, "attempt": "a2", "duration_ms": 1234,
             "test_run": "tr2",
             "tries": [{"try": 1, "result": "failed", "runner": {"name": "r1"}, "duration_ms": 500,
                        "test_run": "tr1", "message": "slow"}]},
            {"test": "pay", "state": "running", "result": null, "flaky": true,
             "waiting": {"message": "waiting for a runner"}}],
        "excluded": [{"test": "old", "reason": "quarantined"}, {"test": "x"}],
        "compared_with": {"run": "811", "new_failures": ["pay"], "fixed": [], "still_failing": [1, "b"]}})");
    return run;
}

}  // namespace cv::commands::test
