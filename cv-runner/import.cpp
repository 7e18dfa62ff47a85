#include "cv-runner/import.hpp"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"
#include "cv-core/url.hpp"
#include "cv-runner/check.hpp"
#include "cv-runner/recorded_selector.hpp"
#include "cv-spec/import/import_helpers.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/schema/kinds.hpp"

namespace cv::runner {
namespace {

using core::parse_url;
using nlohmann::json;

// Both fields may be absent: such an event still tells that the page changed.
struct NavigationEvent {
    std::optional<std::string> url;
    std::optional<std::string> title;
};

// Null stands for a non-object, a missing key or a value that is not a string, so callers can pass
// unchecked recording data.
const std::string* string_member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : core::json_as_string(*it);
}

std::string string_or_empty(const json& object, const char* key) {
    const std::string* s = string_member(object, key);
    return s != nullptr ? *s : std::string();
}

// Only the first navigation event counts. A blank title is dropped so that page_label falls back
// to the URL. An event with neither title nor URL still yields a value, and push_page_change then
// writes a label without a wait.
std::optional<NavigationEvent> navigation_event(const json& step) {
    if (!step.is_object()) return std::nullopt;
    const auto it = step.find("assertedEvents");
    if (it == step.end() || !it->is_array()) return std::nullopt;
    for (const json& event : *it) {
        const std::string* type = string_member(event, "type");
        if (type == nullptr || *type != "navigation") continue;
        NavigationEvent out;
        if (const std::string* url = string_member(event, "url"); url != nullptr && !url->empty())
            out.url = *url;
        if (const std::string* title = string_member(event, "title")) {
            const std::string_view trimmed = trim_unicode(*title);
            if (!trimmed.empty()) out.title = std::string(trimmed);
        }
        return out;
    }
    return std::nullopt;
}

// The title comes first, then host and path, then the raw text when parse_url rejects it.
std::string page_label(const std::optional<std::string>& title, std::string_view url) {
    if (title) return *title;
    if (const auto parsed = parse_url(url)) return parsed->host.value_or("") + parsed->path_text();
    return std::string(url);
}

// The host of a URL text, when it parses and has a (non-empty) host.
std::optional<std::string> url_host(std::string_view text) {
    auto parsed = parse_url(text);
    if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
    return std::move(parsed->host);
}

// Recorded text in an unquoted comment: its line terminators written as escapes.
std::string comment_text(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            out += "\\n";
        } else if (text[i] == '\r') {
            // JavaScript also ends a // comment at U+2028 and U+2029, three bytes each in UTF-8;
            // left raw, the rest of the recorded text would be parsed as code. The last byte tells
            // the two apart, and i skips the extra two bytes.
            out += "\\r";
        } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Holds the outcome of one recording: the public fields are the results, the private ones remember
// what earlier steps did.
class RecordingConverter {
  public:
    explicit RecordingConverter(const json& steps) : steps_(steps) {}

    std::vector<std::string> lines;
    std::vector<std::string> warnings;
    std::vector<TypedValue> typed_values;
    std::uint32_t dropped_passwords = 0;
    std::vector<std::string> upload_files;
    std::set<std::string> hosts;
    std::optional<std::string> start_url;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> viewport;

    // Converts step i and returns the index of the next one to convert: i + 1, or i + 2 when
    // key_down has also used up the keyUp. Messages count steps from 1, hence n.
    std::size_t convert_step(std::size_t i) {
        const json& step = steps_[i];
        const std::size_t n = i + 1;
        const std::string type = string_or_empty(step, "type");
        const std::optional<NavigationEvent> nav = navigation_event(step);
        if (const std::string* url = string_member(step, "url")) add_host(*url);
        if (nav && nav->url) add_host(*nav->url);
        // The viewport is a browser setting and the first navigate becomes startUrl; both return
        // before target(), so they add no page wait.
        if (type == "setViewport") {
            set_viewport(n, step);
            return i + 1;
        }
        if (type == "navigate" && !start_url) {
            navigate(n, step, nav);
            return i + 1;
        }
        target(n, step);
        if (type == "navigate") {
            navigate(n, step, nav);
        } else if (type == "keyDown") {
            return key_down(i, step, nav);
        } else if (type == "click" || type == "doubleClick" || type == "hover" || type == "change" ||
                   type == "waitForElement") {
            selector_step(n, step, type, nav);
        } else {
            unconverted(n, step, type.empty() ? "this step" : fmt::format("{} is not converted", type));
        }
        return i + 1;
    }

  private:
    void add_host(std::string_view url) {
        if (auto host = url_host(url)) hosts.insert(std::move(*host));
    }

    // Repeated labels get a counter: the second "Cart" becomes "Cart (2)". The blank line pushed
    // first sets the step apart and counts as a script line.
    void push_step_label(const std::string& label) {
        const std::size_t count = ++label_counts_[label];
        lines.emplace_back();
        lines.push_back(fmt::format("app.step({});",
                                    json_string(count == 1 ? label : fmt::format("{} ({})", label, count))));
    }

    void push_page_change(const NavigationEvent& event) {
        push_step_label(page_label(event.title, event.url ? *event.url : "page"));
        if (event.url) lines.push_back(fmt::format("app.waitFor({{ url: {} }});", json_string(*event.url)));
    }

    // The step stays readable in the script as a comment, at the place where its call would have
    // been, and the conversion goes on.
    void unconverted(std::size_t n, const json& step, std::string_view reason) {
        lines.push_back("// TODO(import): " + comment_json(step));
        warnings.push_back(fmt::format("step {}: {}", n, reason));
    }

    // Emits a page wait only when the target differs from the last one seen here: targets main, P,
    // P, main give one wait for P and one for page 0. A missing or empty target means main.
    void target(std::size_t n, const json& step) {
        std::string page = string_or_empty(step, "target");
        if (page.empty()) page = "main";
        if (page == current_target_) return;
        current_target_ = page;
        if (page == "main") {
            lines.emplace_back("app.waitFor({ page: 0 });");
            return;
        }
        std::string label = page;
        if (const auto url = parse_url(page); url && url->host && !url->host->empty()) {
            label = url->origin() + url->path_text();
        }
        lines.push_back(
            fmt::format("// TODO(import): the next steps ran in {}, taken as a popup or new tab; if it is a "
                        "frame of the page, "
                        "delete this line and the app.waitFor({{ page: 0 }}) after them",
                        json_string(label)));
        lines.push_back(fmt::format("app.waitFor({{ page: {} }});", json_string(label)));
        warnings.push_back(
            fmt::format("step {}: runs in {}, imported as another page (a popup or tab); a cross-origin "
                        "frame of the page is "
                        "recorded alike and needs no page wait",
                        n, label));
        // Adds nothing when the target is not a URL with a host.
        add_host(page);
    }

    // The first URL is only stored, because it goes into the document's startUrl; later ones
    // become app.navigate calls. A navigate without url leaves start_url unset, so the next
    // navigate takes its place.
    void navigate(std::size_t n, const json& step, const std::optional<NavigationEvent>& nav) {
        const std::string* url = string_member(step, "url");
        if (url == nullptr) {
            unconverted(n, step, "navigate without url");
            return;
        }
        // Of the asserted event only the title is used here; a navigate step gets no url wait.
        push_step_label(page_label(nav ? nav->title : std::nullopt, *url));
        if (!start_url) {
            start_url = *url;
        } else {
            lines.push_back(fmt::format("app.navigate({});", json_string(*url)));
        }
    }

    std::size_t key_down(std::size_t i, const json& step, const std::optional<NavigationEvent>& nav) {
        const std::string key = string_or_empty(step, "key");
        const json* next = i + 1 < steps_.size() ? &steps_[i + 1] : nullptr;
        const std::string* next_key = next != nullptr ? string_member(*next, "key") : nullptr;
        if (key.empty() || next == nullptr || string_or_empty(*next, "type") != "keyUp" ||
            next_key == nullptr || *next_key != key) {
            unconverted(i + 1, step, "keyDown without a matching keyUp");
            return i + 1;
        }
        lines.push_back(fmt::format("app.press({});", json_string(key)));
        // The navigation may be recorded on either half of the pair; the keyDown's wins.
        // convert_step never sees the keyUp, so the host of its event is added here.
        const std::optional<NavigationEvent> event = nav ? nav : navigation_event(*next);
        if (event) {
            if (event->url) add_host(*event->url);
            push_page_change(*event);
        }
        return i + 2;
    }

    void set_viewport(std::size_t n, const json& step) {
        // operator[] on a const json is undefined for a missing key, hence the contains tests. A
        // missing or unusable size falls to 0 and is refused, so a width of 1280 without a height
        // leaves viewport as it was.
        const json* width = step.is_object() && step.contains("width") ? &step["width"] : nullptr;
        const json* height = step.is_object() && step.contains("height") ? &step["height"] : nullptr;
        const std::uint64_t w = width != nullptr ? core::json_as_u64(*width).value_or(0) : 0;
        const std::uint64_t h = height != nullptr ? core::json_as_u64(*height).value_or(0) : 0;
        if (w == 0 || h == 0) {
            unconverted(n, step, "viewport without size");
            return;
        }
        // emplace replaces an earlier size: the last usable setViewport wins.
        viewport.emplace(w, h);
    }

    // Writes the action for the first candidate selector; the others survive only as a comment for
    // whoever edits the script.
    void selector_step(std::size_t n, const json& step, const std::string& type,
                       const std::optional<NavigationEvent>& nav) {
        const std::vector<RecordedSelector> candidates = choose_selector(step);
        if (candidates.empty()) {
            unconverted(n, step, "no selector");
            return;
        }
        const RecordedSelector& chosen = candidates.front();
        const std::string literal = selector_to_script(chosen.selector);
        if (candidates.size() > 1) {
            std::string alternatives;
            for (std::size_t k = 1; k < candidates.size(); ++k) {
                if (k > 1) alternatives += " | ";
                // Recorded selectors may hold line breaks, which would end the comment early.
                alternatives += comment_text(candidates[k].text);
            }
            lines.push_back("// alternatives: " + alternatives);
        }
        if (chosen.rank >= 3) {
            warnings.push_back(fmt::format(
                "step {}: only an XPath or pierce selector ({}); prefer a role and name", n, literal));
        }
        // Given once per recording, however many steps come before the navigation.
        if (!start_url && !input_warned_) {
            warnings.push_back(fmt::format("step {}: input before the first navigation", n));
            input_warned_ = true;
        }
        // The frame is not translated: the action is still written without it, and the hint is
        // given only for a structural selector.
        if (const auto frame = step.find("frame");
            frame != step.end() && frame->is_array() && !frame->empty() && is_structural(chosen.selector)) {
            std::string list;
            for (const json& f : *frame) {
                if (!list.empty()) list += ", ";
                list += comment_json(f);
            }
            lines.push_back(
                fmt::format("// TODO(import): in frame [{}]; add frame: \"<its title, name or URL>\" to the "
                            "selector when it also "
                            "matches outside",
                            list));
            warnings.push_back(fmt::format(
                "step {}: in frame [{}] with a CSS, XPath or pierce selector: narrow it with frame", n,
                list));
        }
        if (type == "click") {
            lines.push_back(fmt::format("app.click({});", literal));
        } else if (type == "doubleClick") {
            lines.push_back(fmt::format("app.click({}, {{ count: 2 }});", literal));
        } else if (type == "hover") {
            lines.push_back(fmt::format("app.hover({});", literal));
        } else if (type == "change") {
            change(n, step, literal);
        } else {
            wait_for_element(n, step, literal);
        }
        if (nav) push_page_change(*nav);
    }

    // The order of the tests decides when several would match: file input, select, password, then
    // plain text.
    void change(std::size_t n, const json& step, const std::string& literal) {
        const std::string value = string_or_empty(step, "value");
        if (is_file_input(step, value)) {
            const std::size_t cut = value.find_last_of("\\/");
            const std::string name(trim_unicode(cut == std::string::npos ? value : value.substr(cut + 1)));
            if (name.empty()) {
                unconverted(n, step, "a file input without a file name");
                return;
            }
            lines.push_back(
                fmt::format("// TODO(import): add {} to spec.files (as text or base64)", json_string(name)));
            lines.push_back(fmt::format("app.upload({}, {});", literal, json_string(name)));
            warnings.push_back(fmt::format("step {}: uploads {}: add the file to spec.files", n, name));
            // A file uploaded twice is listed once, in order of first use.
            if (std::find(upload_files.begin(), upload_files.end(), name) == upload_files.end()) {
                upload_files.push_back(name);
            }
        } else if (is_select_element(step)) {
            lines.push_back(fmt::format("app.select({}, {});", literal, json_string(value)));
        } else if (is_password_field(step)) {
            // Counts steps, not distinct passwords: the same one typed in two fields counts 2. The
            // value goes into neither the lines nor the warning written here.
            ++dropped_passwords;
            lines.emplace_back(
                "// TODO(import): the recorded password was dropped; name its Secret in spec.secrets: "
                "password = { "
                "secretRef = \"\u2026\" }");
            lines.push_back(fmt::format("app.fill({}, app.secret(\"password\"));", literal));
            warnings.push_back(
                fmt::format("step {}: password value dropped; the script fills app.secret(\"password\")", n));
        } else {
            lines.push_back(fmt::format("app.fill({}, {});", literal, json_string(value)));
            // Right after the push, lines.size() is the 1-based number of the fill line, because
            // each entry becomes one script line. The length is in code points, not bytes.
            typed_values.push_back(
                TypedValue{literal, code_point_count(value), static_cast<std::uint32_t>(lines.size())});
        }
    }

    void wait_for_element(std::size_t n, const json& step, const std::string& literal) {
        const auto visible = step.find("visible");
        // Only the JSON value false means hidden; an absent, null or true member gives the plain
        // wait.
        if (visible != step.end() && *visible == json(false)) {
            lines.push_back(fmt::format("app.waitFor({}, {{ state: \"hidden\" }});", literal));
        } else {
            lines.push_back(fmt::format("app.waitFor({});", literal));
        }
        std::string keys;
        // The wait above stands although it asks for less than the recording did; the comment
        // lists the names of these conditions, not their values.
        for (const char* key : {"operator", "count", "attributes", "properties"}) {
            if (!step.contains(key)) continue;
            if (!keys.empty()) keys += ", ";
            keys += key;
        }
        if (!keys.empty()) {
            lines.push_back("// TODO(import): conditions not converted: " + keys);
            warnings.push_back(fmt::format("step {}: waitForElement conditions not converted ({})", n, keys));
        }
    }

    // Held by reference: the steps array must outlive the converter.
    const json& steps_;
    std::map<std::string, std::size_t> label_counts_;
    // The page the script is on so far. Starting at main means that a recording that stays there
    // gets no page wait.
    std::string current_target_ = "main";
    bool input_warned_ = false;
};

// The set is sorted and free of duplicates, so the text does not depend on the order of the steps.
std::string host_list(const std::set<std::string>& hosts) {
    std::string out;
    for (const std::string& h : hosts) {
        if (!out.empty()) out += ", ";
        out += h;
    }
    return out;
}

// Being noreturn, it lets render_or_fail end in this call without a return value.
[[noreturn]] void test_error(std::string message) {
    throw ChromeImportError(ChromeImportError::Kind::Test, std::move(message));
}

std::string render_or_fail(std::string_view path, const json& document) {
    try {
        return render_spec_document(path, document);
    } catch (const ChromeImportError&) {
        // ChromeImportError is itself an Error; in the handler below it would be wrapped again and
        // get a second prefix.
        throw;
    } catch (const Error& e) {
        test_error(e.what());
    }
}

}  // namespace

// The base is built first and only reads detail, so the text is formatted before the move into
// detail_ empties it.
ChromeImportError::ChromeImportError(Kind kind, std::string detail)
    : Error(fmt::format("{}: {}", kind == Kind::Recording ? "invalid recording" : "invalid test", detail)),
      kind_(kind),
      detail_(std::move(detail)) {}

// The writer's TOML is only an intermediate: callers get the canonical form of it, or one Error
// that joins all diagnostics.
std::string render_spec_document(std::string_view path, const json& document) {
    const std::string toml = spec::write_toml_text(document);
    auto checked = spec::canonicalize_spec_file(path, toml);
    if (auto* text = std::get_if<std::string>(&checked)) return std::move(*text);
    std::string messages;
    for (const core::Diagnostic& d : std::get<std::vector<core::Diagnostic>>(checked)) {
        if (!messages.empty()) messages += "; ";
        messages += d.message;
    }
    throw Error(std::move(messages));
}

// Caller mistakes (a bad name, a selector without interval) are reported before the recording is
// looked at. Nothing is returned in part: a Monitor that fails to render also discards the Test
// rendered before it.
ChromeImportResult import_chrome_recording(const ChromeImportOptions& options, const json& recording) {
    if (!spec::is_valid_object_name(spec::SpecKind::Test, options.name)) {
        test_error(fmt::format("invalid test name {}", options.name));
    }
    if (options.selector && !options.interval)
        test_error("the selector is the monitor's; give an interval too");
    // For a non-object the iterator is only a filler; the test below stops at is_object before it
    // is used.
    const auto steps = recording.is_object() ? recording.find("steps") : recording.end();
    if (!recording.is_object() || steps == recording.end() || !steps->is_array()) {
        throw ChromeImportError(ChromeImportError::Kind::Recording, "no steps");
    }
    const std::string title = string_or_empty(recording, "title");

    RecordingConverter conv(*steps);
    conv.lines.push_back("// Imported from Chrome Recorder: " + json_string(title));
    // convert_step decides how far to move, so the loop has no increment of its own.
    for (std::size_t i = 0; i < steps->size();) i = conv.convert_step(i);
    // Checked after the loop because the navigate may come at any position; startUrl below
    // dereferences the value. An empty steps array also ends here.
    if (!conv.start_url) {
        throw ChromeImportError(ChromeImportError::Kind::Recording, "the recording has no navigate step");
    }
    conv.lines.emplace_back(
        "// TODO(import): recordings contain no assertions; name the main heading and assert what this test "
        "proves");
    conv.lines.emplace_back("app.waitFor({ role: \"heading\" });");
    conv.warnings.emplace_back(
        "the recording has no assertions: a waitFor on the last page's main heading was added; name it and "
        "add "
        "assertions");
    // Built only after the loop, when the set of hosts is complete.
    conv.warnings.push_back(fmt::format(
        "allowHosts lists the recorded pages' hosts ({}): add the hosts their scripts, styles and APIs "
        "load from; a run lists the requests it blocked in its output",
        host_list(conv.hosts)));
    std::string script;
    for (const std::string& line : conv.lines) {
        script += line;
        script += '\n';
    }

    json browser = {{"startUrl", *conv.start_url}, {"allowHosts", json::array()}};
    for (const std::string& h : conv.hosts) browser["allowHosts"].push_back(h);
    if (conv.viewport)
        browser["viewport"] = {{"width", conv.viewport->first}, {"height", conv.viewport->second}};
    // script is copied into the document, since check_test_script reads it again below.
    json test = {{"apiVersion", "v1"},
                 {"kind", "Test"},
                 {"metadata", {{"name", options.name}, {"owner", options.owner}}},
                 {"spec", {{"timeout", "30s"}, {"browser", std::move(browser)}, {"script", script}}}};
    if (!title.empty()) test["metadata"]["description"] = "Imported from Chrome Recorder: " + title;

    ChromeImportResult result;
    result.path = fmt::format("tests/{}.toml", options.name);
    result.file = render_or_fail(result.path, test);
    if (options.interval) {
        json selector = options.selector ? *options.selector : json();
        if (!options.selector) {
            conv.warnings.emplace_back(
                "the monitor's selector defaults to matchLabels role=synthetic-runner: adjust it to the "
                "runners that "
                "should run the test");
            // The double braces matter: {{"role", x}} is a JSON object, while {"role", x} would be
            // an array of two strings.
            selector = {{"matchLabels", {{"role", "synthetic-runner"}}}};
        }
        // The Monitor takes the Test's name as its own and refers to the Test by it in spec.test.
        const json monitor = {
            {"apiVersion", "v1"},
            {"kind", "Monitor"},
            {"metadata", {{"name", options.name}, {"owner", options.owner}}},
            {"spec", {{"test", options.name}, {"interval", *options.interval}, {"selector", selector}}}};
        ImportedFile file{fmt::format("monitors/{}.toml", options.name), {}};
        file.file = render_or_fail(file.path, monitor);
        result.monitor = std::move(file);
    }
    // Findings become warnings, so an import whose script fails the check still returns its files.
    // The upload names are passed as the script's files although the document has no spec.files
    // yet.
    for (const std::string& message : check_test_script(script, {}, conv.upload_files, TestKind::Browser)) {
        conv.warnings.push_back("script check: " + message);
    }
    // Moved only now, because the default selector and the script check above still add warnings.
    result.warnings = std::move(conv.warnings);
    result.typed_values = std::move(conv.typed_values);
    result.dropped_passwords = conv.dropped_passwords;
    return result;
}

}  // namespace cv::runner
