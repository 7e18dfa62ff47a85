// Reading typed spec records and writing them back: 10,000 documents of mixed kinds (already
// parsed from TOML), each read through the envelope into its record and written back as JSON,
// on one core. The TOML step is measured by spec_text_bench.
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv-spec/schema/document.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace {

// A document of the given flavour, numbered `n`, with a few KB of typical content.
std::string document(int flavour, int n) {
    // The number goes into the name and the description, so no two documents of one flavour are
    // the same.
    const std::string i = std::to_string(n);
    // `apiVersion` must come before the `[metadata]` header, because TOML assigns each bare key to
    // the table opened last. For the same reason every case puts its `kind` line ahead of this
    // block and opens `[spec]` after it.
    std::string head = "apiVersion = \"v1\"\n[metadata]\nname = \"obj-" + i +
                       "\"\nowner = \"team-a\"\ndescription = \"generated object " + i +
                       "\"\nlabels = { env = \"prod\", tier = \"web\" }\n";
    // `main` passes `n % 4`, so the default branch serves flavour 3; any other value would land
    // there too.
    switch (flavour) {
        case 0: {
            std::string s =
                "kind = \"Workload\"\n" + head +
                "[spec]\nconnector = \"eu/ns\"\nagentKind = \"vector\"\nversion = \"0.38.0\"\nreplicas = 3\n"
                "labels = { app = \"v\", team = \"a\" }\npodMonitor = { port = \"metrics\", interval = "
                "\"30s\" "
                "}\nresources = { limits = { cpu = \"1\", memory = \"1Gi\" }, requests = { cpu = \"100m\" } "
                "}\n";
            // Each round adds one entry to each of three arrays. A `[[...]]` header appends to its
            // own array even when the headers take turns, so the result is eight ports, eight env
            // entries and eight volumes. For k = 3 the port is 8003, the host `h3.example` and the
            // mount path `/data/3`.
            for (int k = 0; k < 8; ++k) {
                const std::string j = std::to_string(k);
                s += "[[spec.ports]]\nname = \"p" + j + "\"\nport = " + std::to_string(8000 + k) +
                     "\nroutes = [{ host = \"h" + j + ".example\" }]\n[[spec.env]]\nname = \"E" + j +
                     "\"\nvalueFrom = { secretKeyRef = { name = \"s\", key = \"k" + j +
                     "\", optional = false } }\n" + "[[spec.volumes]]\nname = \"v" + j +
                     "\"\nmountPath = \"/data/" + j + "\"\nemptyDir = {}\n";
            }
            return s;
        }
        case 1: {
            // `startUrl` is a table where a plain string might stand, and `allowHosts` mixes a
            // string with a table, so the reader meets values of more than one shape.
            std::string s = "kind = \"Test\"\n" + head +
                            "[spec]\ntimeout = \"2m\"\nscript = \"checkout.js\"\nevidence = \"trace\"\n"
                            "[spec.browser]\nstartUrl = { param = \"base\", format = \"https://{}/\" }\n"
                            "allowHosts = [\"*.example.com\", { param = \"cdn\" }]\nviewport = { width = "
                            "1280, height = 800 }\n";
            for (int k = 0; k < 10; ++k) {
                const std::string j = std::to_string(k);
                // The file name is quoted in the header because a bare dot would split it into
                // nested keys. The doubled backslash leaves `\n` as an escape in the TOML text,
                // which the parser turns into a line break. The index keeps the headers distinct,
                // as TOML rejects a table defined twice.
                s += "[spec.params.p" + j + "]\ntype = \"string\"\ndefault = \"value-" + j +
                     "\"\ndescription = \"parameter " + j + " of the checkout flow\"\n[spec.files.\"f" + j +
                     ".txt\"]\ntext = \"line one\\nline two\"\n";
            }
            return s;
        }
        case 2: {
            std::string s = "kind = \"RolloutPolicy\"\n" + head +
                            "[spec]\nappliesTo = { agentKinds = [\"telegraf\", \"vector\"] }\n"
                            "guardrails = { minInSyncRatio = 0.9, maxNotReporting = 0.05 }\n";
            for (int k = 0; k < 6; ++k) {
                const std::string j = std::to_string(k);
                // The ring number is written in quotes, so it reaches the record as a string and
                // not as an integer. Each of the six stages also nests a window with a list of
                // days.
                s += "[[spec.stages]]\nname = \"stage-" + j + "\"\nselector = { matchLabels = { ring = \"" +
                     j +
                     "\" } }\nbakeTime = \"1h\"\napproval = true\nwindows = [{ days = [\"mon\", \"tue\", "
                     "\"wed\"], "
                     "from = \"09:00\", to = \"17:00\", timeZone = \"Europe/Berlin\" }]\n";
            }
            return s;
        }
        default: {
            std::string s =
                "kind = \"Suite\"\n" + head +
                "[spec]\ntests = [\"a\", \"b\", \"c\"]\nretries = 1\nmatrix = { os = [\"linux\", \"win\"], "
                "browser = [\"chrome\", \"firefox\"] }\nparams = { region = \"eu\", size = 3 }\n";
            for (int k = 0; k < 10; ++k) {
                // `n` is written without quotes and `label` with them, so each case carries an
                // integer parameter beside a string one.
                s += "[[spec.cases]]\nname = \"case-" + std::to_string(k) +
                     "\"\nparams = { n = " + std::to_string(k) + ", label = \"x\" }\n";
            }
            // This header ends the last case's table; the keys after it belong to the single
            // `notify` entry.
            s +=
                "[[spec.notify]]\nkind = \"github\"\nurl = \"https://example.com/hook\"\non = [\"failed\"]\n";
            return s;
        }
    }
}

}  // namespace

int main() {
    constexpr int files = 10'000;
    std::vector<nlohmann::json> docs;
    docs.reserve(files);
    std::size_t bytes = 0;
    for (int n = 0; n < files; ++n) {
        // Kinds alternate from one document to the next, giving 2,500 of each among the 10,000.
        // The text lives for one round only; its length is all that is kept, for the average in
        // the report.
        const std::string text = document(n % 4, n);
        bytes += text.size();
        docs.push_back(cv::spec::parse_spec_text(text));
    }
    // The sum is printed at the end, which gives the work in the timed loop a visible result.
    std::size_t written_keys = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const nlohmann::json& doc : docs) {
        // The record and the JSON made from it are created and destroyed within the round, so the
        // time includes freeing them.
        const cv::spec::SpecObject object = cv::spec::parse_spec_document(doc);
        written_keys += cv::spec::spec_object_to_json(object)["spec"].size();
    }
    // The clock is read before anything is printed, so output is not part of the measurement. A
    // run of 0.5 s would be reported as 20,000 files/s.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "schema: %d documents (%.1f KB of TOML on average) read into records and written back in %.3f s: "
        "%.0f files/s (%zu top-level spec keys written)\n",
        files, static_cast<double>(bytes) / files / 1024.0, seconds, files / seconds, written_keys);
    return 0;
}
