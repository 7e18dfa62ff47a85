// The VRL and Telegraf parser plug-ins: requests, strict reply reading, runs and printed forms.
#include "cv-wasm/plugins.hpp"

#include <chrono>

#include "cv-core/base64.hpp"
#include "cv-core/text.hpp"
#include "cv-wasm/run.hpp"
#include "cv-wasm/strict_json.hpp"

namespace cv::wasm {

namespace sj = strict_json;
using sj::Node;

namespace {

// Builds the JSON requests for the two plug-ins, runs them in the sandbox and reads their replies
// into typed records. A run checks the abi, fixes the clock, serializes a copy of the request,
// hands it to run_wasm_module as standard input and parses the standard output. Requests are
// written by hand, field by field, which fixes their order. Replies go through the strict reader:
// the read functions pass down the nesting depth and account for memory against the document as
// they go. Text that cannot be written is an invalid request, and a reply that cannot be read is a
// response error. The value functions turn the records into JSON for printing.
std::string quote_or_fail(std::string_view s) {
    try {
        return sj::quote(s);
    } catch (const cv::Error& e) {
        throw WasmError::invalid_request(e.message());
    }
}

// The JSON library throws when a string in the value is not valid UTF-8; that is the request's
// fault and is reported so.
std::string dump_or_fail(const nlohmann::json& v) {
    try {
        return v.dump();
    } catch (const nlohmann::json::exception& e) {
        throw WasmError::invalid_request(e.what());
    }
}

// The instant the module's clock stands at, filling `default_time` when it is absent.
Instant fix_clock(std::optional<std::string>& default_time) {
    // A given time is only parsed; its text stays as the caller wrote it.
    if (default_time) return parse_default_time(*default_time);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    // For example, 1,700,000,000,250,000,000 ns gives 1,700,000,000 seconds and 250,000,000
    // nanoseconds, written below as 2023-11-14T22:13:20.25Z.
    Instant t{ns / 1'000'000'000, static_cast<int32_t>(ns % 1'000'000'000)};
    // The same instant goes into the request and to the caller, so the time the module is told and
    // the clock it sees agree.
    default_time = format_rfc3339(t.secs, t.nanos);
    return t;
}

void check_abi(uint32_t abi) {
    if (abi != HOST_ABI)
        throw WasmError::invalid_request("abi " + std::to_string(abi) +
                                         " is not supported, this host speaks " + std::to_string(HOST_ABI));
}

// Only the reader's own errors are translated. A WasmError thrown inside f, as read_vrl_reply does
// for a rejected program, passes through unchanged.
template <class F>
auto reading(F f) {
    try {
        return f();
    } catch (const sj::JsonError& e) {
        throw WasmError::response(e.message());
    }
}

std::optional<std::string> optional_string(const Node* n) {
    if (auto* p = sj::present(n)) return sj::as_string(*p);
    return std::nullopt;
}

// The elements of an array read one by one into a vector sized for them, so the vector takes no
// more room than its records count.
template <class T, class F>
void read_items(std::vector<T>& out, const Node& n, uint32_t depth, F read) {
    const sj::Node::Items items = sj::as_array(n, depth);
    out.reserve(n.size());
    for (const Node x : items) out.push_back(read(x));
}

std::vector<std::string> strings(const Node& n, uint32_t depth) {
    std::vector<std::string> out;
    read_items(out, n, depth, [](const Node& s) {
        // Records hand their size to sj::Record; a bare string has no record, so its size is
        // charged here, before the string is made.
        s.document().charge(s, sizeof(std::string));
        return sj::as_string(s);
    });
    return out;
}

// The numbers given to required and get are positions in the field list, here and in the readers
// below, so the list and the calls must be changed together.
VrlLabel read_label(const Node& n, uint32_t depth) {
    sj::Record r(n, depth, "struct VrlLabel", {"message", "primary", "start", "end"}, 4, sizeof(VrlLabel));
    return VrlLabel{sj::as_string(r.required(0)), sj::as_bool(r.required(1)), sj::as_u64(r.required(2)),
                    sj::as_u64(r.required(3))};
}

VrlDiagnostic read_diagnostic(const Node& n, uint32_t depth) {
    sj::Record r(n, depth, "struct VrlDiagnostic", {"severity", "code", "message", "labels", "notes"}, 3,
                 sizeof(VrlDiagnostic));
    VrlDiagnostic d;
    d.severity = sj::as_string(r.required(0));
    d.code = sj::as_u64(r.required(1));
    d.message = sj::as_string(r.required(2));
    // Labels and notes may be missing and then stay empty, while the three fields above must be
    // there. The list lies one level below this record and each label one below the list, hence
    // depth + 1 and depth + 2.
    if (auto* l = r.get(3))
        read_items(d.labels, *l, depth + 1, [&](const Node& x) { return read_label(x, depth + 2); });
    if (auto* x = r.get(4)) d.notes = strings(*x, depth + 1);
    return d;
}

VrlResult read_result(const Node& n, uint32_t depth) {
    sj::Record r(n, depth, "struct VrlResult", {"event", "output", "dropped", "error"}, 4, sizeof(VrlResult));
    VrlResult v;
    v.event = sj::as_value(r.required(0), depth + 1);
    // Unlike the event, the output may be missing; the optional then stays empty instead of
    // holding a JSON null.
    if (auto* o = sj::present(r.get(1))) v.output = sj::as_value(*o, depth + 1);
    v.dropped = sj::as_bool(r.required(2));
    v.error = optional_string(r.get(3));
    return v;
}

Metric read_metric(const Node& n, uint32_t depth) {
    sj::Record r(n, depth, "struct Metric", {"name", "tags", "fields", "time"}, 4, sizeof(Metric));
    Metric m;
    m.name = sj::as_string(r.required(0));
    // Checks shared by the tags and the fields: the value must be an object, and the level it
    // would open is held against the depth limit before its members are walked.
    auto object = [&](const Node& o) {
        if (o.type() != Node::Type::Object) sj::fail_end(o, "invalid type: expected a map");
        if (depth + 1 > sj::max_read_depth) sj::fail(o, "recursion limit exceeded");
        return o.members();
    };
    // A map entry: the tree node with its key (and, for a tag, its value) and the key's text.
    constexpr uint64_t kMapEntry = 32 + sizeof(std::string) + 16;
    if (auto* t = r.get(1))
        for (const sj::Member kv : object(*t)) {
            // Charged before the entry is made, so a reply with very many tags meets the limit
            // before the map grows. Where std::string takes 32 bytes, kMapEntry is 80 and a tag
            // costs 112, plus what the text of its key needs on the heap. Should a key come twice,
            // both are charged and the later value stays.
            n.document().charge(kv.value(), kMapEntry + sizeof(std::string) + sj::heap_text(kv.key().size()));
            m.tags[std::string(kv.key())] = sj::as_string(kv.value());
        }
    if (auto* f = r.get(2))
        for (const sj::Member kv : object(*f)) {
            n.document().charge(kv.value(), kMapEntry + sj::heap_text(kv.key().size()));
            // The map is one level below the metric and its values one below the map.
            m.fields[std::string(kv.key())] = sj::as_value(kv.value(), depth + 2);
        }
    m.time = sj::as_string(r.required(3));
    return m;
}

// Only the sample's name is required. A result without the other fields reads as no metrics, empty
// line protocol, no warnings and no error.
SampleResult read_sample_result(const Node& n, uint32_t depth) {
    sj::Record r(n, depth, "struct SampleResult", {"sample", "metrics", "line_protocol", "warnings", "error"},
                 1, sizeof(SampleResult));
    SampleResult s;
    s.sample = sj::as_string(r.required(0));
    if (auto* m = r.get(1))
        read_items(s.metrics, *m, depth + 1, [&](const Node& x) { return read_metric(x, depth + 2); });
    if (auto* l = r.get(2)) s.line_protocol = sj::as_string(*l);
    if (auto* w = r.get(3)) s.warnings = strings(*w, depth + 1);
    s.error = optional_string(r.get(4));
    return s;
}

}  // namespace

// ---- VRL ----

std::string serialize_vrl_request(const VrlRequest& q) {
    // A request with one empty event and neither optional field nor table comes out as
    // {"abi":1,"program":"...","events":[{}]}. The events key is written even when there are none.
    std::string out;
    out.reserve(128);
    out += "{\"abi\":" + std::to_string(q.abi);
    out += ",\"program\":" + quote_or_fail(q.program);
    out += ",\"events\":[";
    for (size_t i = 0; i < q.events.size(); ++i) out += (i ? "," : "") + dump_or_fail(q.events[i]);
    out += "]";
    // An unset optional leaves its key out altogether; null is not sent for it.
    if (q.default_time) out += ",\"default_time\":" + quote_or_fail(*q.default_time);
    if (q.timezone) out += ",\"timezone\":" + quote_or_fail(*q.timezone);
    if (!q.enrichment_tables.empty()) {
        out += ",\"enrichment_tables\":{";
        bool first = true;
        // The tables are held in a std::map, so they are written in order of name and equal
        // requests give equal text.
        for (const auto& [name, rows] : q.enrichment_tables) {
            out += (first ? "" : ",") + quote_or_fail(name) + ":[";
            first = false;
            for (size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + dump_or_fail(rows[i]);
            out += "]";
        }
        out += "}";
    }
    return out + "}";
}

VrlResponse read_vrl_reply(std::string_view text) {
    // Parsed once and read twice; the document has to outlive both readings, whose nodes refer to
    // it.
    const sj::Document doc = reading([&] { return sj::parse(text); });
    // First reading: only `error`.
    reading([&] {
        // No other field is required here, so a reply that holds nothing but an error is reported
        // as a rejection and not as a malformed response.
        sj::Record raw(doc.root(), 1, "struct Raw", {"error"}, 0, 0);
        if (auto e = optional_string(raw.get(0))) throw WasmError::rejected(*e);
        return 0;
    });
    return reading([&] {
        sj::Record r(doc.root(), 1, "struct VrlResponse",
                     {"abi", "vector_version", "vrl_version", "compiled", "diagnostics", "diagnostics_text",
                      "results"},
                     4, sizeof(VrlResponse));
        VrlResponse v;
        v.abi = sj::as_u32(r.required(0));
        v.vector_version = sj::as_string(r.required(1));
        v.vrl_version = sj::as_string(r.required(2));
        v.compiled = sj::as_bool(r.required(3));
        // The root is level 1, this list 2 and each diagnostic 3; within a diagnostic the label
        // list is then 4 and a label 5. Results are counted in the same way.
        if (auto* d = r.get(4))
            read_items(v.diagnostics, *d, 2, [](const Node& x) { return read_diagnostic(x, 3); });
        if (auto* t = r.get(5)) v.diagnostics_text = sj::as_string(*t);
        if (auto* res = r.get(6))
            read_items(v.results, *res, 2, [](const Node& x) { return read_result(x, 3); });
        return v;
    });
}

VrlResponse run_vrl_plugin(const WasmRuntime& runtime, std::span<const uint8_t> module,
                           const VrlRequest& request) {
    return run_vrl_plugin(runtime, ModuleSource::of_bytes(module), request);
}

VrlResponse run_vrl_plugin(const WasmRuntime& runtime, const ModuleSource& module,
                           const VrlRequest& request) {
    // Comes before the module is resolved, so a request for another abi costs no compile.
    check_abi(request.abi);
    // A copy, because fix_clock may fill in default_time and the caller's request must stay as it
    // was.
    VrlRequest sent = request;
    const Instant clock = fix_clock(sent.default_time);
    const std::string text = serialize_vrl_request(sent);
    const std::string out = run_wasm_module(
        runtime, module, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), clock.secs,
        clock.nanos);
    return read_vrl_reply(out);
}

// The printed form has every key, whatever the reply left out: missing lists print as empty
// arrays, a missing output or error as null.
nlohmann::json vrl_response_to_value(const VrlResponse& r) {
    nlohmann::json v = nlohmann::json::object();
    v["abi"] = r.abi;
    v["vector_version"] = r.vector_version;
    v["vrl_version"] = r.vrl_version;
    v["compiled"] = r.compiled;
    v["diagnostics"] = nlohmann::json::array();
    for (const VrlDiagnostic& d : r.diagnostics) {
        nlohmann::json labels = nlohmann::json::array();
        for (const VrlLabel& l : d.labels)
            labels.push_back(
                {{"message", l.message}, {"primary", l.primary}, {"start", l.start}, {"end", l.end}});
        // A braced list whose items are all pairs starting with a string becomes a JSON object,
        // which is what makes these entries objects and not arrays.
        v["diagnostics"].push_back({{"severity", d.severity},
                                    {"code", d.code},
                                    {"message", d.message},
                                    {"labels", labels},
                                    {"notes", d.notes}});
    }
    v["diagnostics_text"] = r.diagnostics_text;
    v["results"] = nlohmann::json::array();
    for (const VrlResult& x : r.results) {
        nlohmann::json o = nlohmann::json::object();
        o["event"] = x.event;
        // An output of JSON null and a missing output print alike.
        o["output"] = x.output ? *x.output : nlohmann::json(nullptr);
        o["dropped"] = x.dropped;
        o["error"] = x.error ? nlohmann::json(*x.error) : nlohmann::json(nullptr);
        v["results"].push_back(std::move(o));
    }
    return v;
}

// ---- Telegraf ----

std::string base64(std::span<const uint8_t> data) {
    return core::encode_base64({reinterpret_cast<const char*>(data.data()), data.size()});
}

TelegrafSample telegraf_sample(const std::string& path_as_typed, std::span<const uint8_t> data) {
    // The last normal component: trailing separators and "." components do not count; ".." has none.
    std::string_view p = path_as_typed;
    // Repeated because dropping "/." can bare another separator. From logs/app.log/./ the slash
    // goes, then the "/.", leaving logs/app.log and the name app.log; a path of only slashes or
    // "." ends up empty.
    for (;;) {
        while (!p.empty() && p.back() == '/') p.remove_suffix(1);
        if (p == ".") p = {};
        if (p.size() >= 2 && p.ends_with("/.")) {
            p.remove_suffix(2);
            continue;
        }
        break;
    }
    const size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last == "..") last = {};
    // File names may hold any bytes, while the request must be valid UTF-8, so bytes that do not
    // decode are replaced and the name sent may differ from the one on disk.
    return TelegrafSample{cv::lossy_utf8(last), base64(data)};
}

std::string serialize_telegraf_request(const TelegrafRequest& q) {
    std::string out;
    out.reserve(128);
    out += "{\"abi\":" + std::to_string(q.abi);
    out += ",\"parser\":" + quote_or_fail(q.parser);
    out += ",\"config_toml\":" + quote_or_fail(q.config_toml);
    if (q.metric_name) out += ",\"metric_name\":" + quote_or_fail(*q.metric_name);
    if (q.default_time) out += ",\"default_time\":" + quote_or_fail(*q.default_time);
    // Written even without samples, as an empty array, unlike the optional keys before it.
    out += ",\"samples\":[";
    for (size_t i = 0; i < q.samples.size(); ++i) {
        out += (i ? "," : "");
        out += "{\"name\":" + quote_or_fail(q.samples[i].name) +
               ",\"data_b64\":" + quote_or_fail(q.samples[i].data_b64) + "}";
    }
    return out + "]}";
}

TelegrafReply read_telegraf_reply(std::string_view text) {
    struct Raw {
        uint32_t abi = 0;
        std::string version;
        // Optional so that a reply without results can be told from one with an empty list, which
        // is accepted.
        std::optional<std::vector<SampleResult>> results;
        std::optional<std::string> error;
    };
    // The whole reply is read before any of it is judged, so a malformed field is a response error
    // even if the module also sent an error of its own. The document ends with this lambda; Raw
    // keeps its own strings and values.
    const Raw raw = reading([&] {
        const sj::Document doc = sj::parse(text);
        sj::Record r(doc.root(), 1, "struct RawResponse",
                     {"abi", "telegraf_version", "results", "parsers", "error"}, 1, sizeof(TelegrafReply));
        Raw x;
        x.abi = sj::as_u32(r.required(0));
        if (auto* v = r.get(1)) x.version = sj::as_string(*v);
        if (auto* res = sj::present(r.get(2))) {
            x.results.emplace();
            read_items(*x.results, *res, 2, [](const Node& s) { return read_sample_result(s, 3); });
        }
        // The parser list is not kept, but it must still be a list of strings for the reply to be
        // accepted.
        if (auto* p = sj::present(r.get(3))) (void)strings(*p, 2);
        x.error = optional_string(r.get(4));
        return x;
    });
    // The module's own error comes first, since a module refusing a request may well send no
    // results, and its message says more than the checks below.
    if (raw.error) throw WasmError::rejected(*raw.error);
    if (raw.abi != HOST_ABI) throw WasmError::response("module answered with abi " + std::to_string(raw.abi));
    if (!raw.results) throw WasmError::response("no results");
    return TelegrafReply{raw.abi, raw.version, *raw.results};
}

TelegrafReply run_telegraf_plugin(const WasmRuntime& runtime, std::span<const uint8_t> module,
                                  const TelegrafRequest& request) {
    return run_telegraf_plugin(runtime, ModuleSource::of_bytes(module), request);
}

TelegrafReply run_telegraf_plugin(const WasmRuntime& runtime, const ModuleSource& module,
                                  const TelegrafRequest& request) {
    // default_time is filled in this copy only; the same instant then sets the clock of the run.
    TelegrafRequest sent = request;
    check_abi(sent.abi);
    const Instant clock = fix_clock(sent.default_time);
    const std::string text = serialize_telegraf_request(sent);
    const std::string out = run_wasm_module(
        runtime, module, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), clock.secs,
        clock.nanos);
    return read_telegraf_reply(out);
}

nlohmann::json telegraf_reply_to_value(const TelegrafReply& reply) {
    nlohmann::json v = nlohmann::json::object();
    v["abi"] = reply.abi;
    v["telegraf_version"] = reply.telegraf_version;
    v["results"] = nlohmann::json::array();
    for (const SampleResult& s : reply.results) {
        nlohmann::json metrics = nlohmann::json::array();
        for (const Metric& m : s.metrics) {
            nlohmann::json fields = nlohmann::json::object();
            for (const auto& [k, val] : m.fields) fields[k] = val;
            // The tags convert straight from their map and print as an object even when there are
            // none.
            metrics.push_back({{"name", m.name}, {"tags", m.tags}, {"fields", fields}, {"time", m.time}});
        }
        v["results"].push_back({{"sample", s.sample},
                                {"metrics", metrics},
                                {"line_protocol", s.line_protocol},
                                {"warnings", s.warnings},
                                {"error", s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr)}});
    }
    return v;
}

}  // namespace cv::wasm
