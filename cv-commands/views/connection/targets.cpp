/*
 * Prints target sets, their versions, diffs and runs, with most of the work in the table of a
 * set's targets, whose columns depend on the attributes found. That table takes two walks over the
 * targets: measure_targets collects columns and widths, then target_lines prints rows with them,
 * so the rows need not all be held as text. A walk reads either a parsed array or slices of the
 * raw reply body. print_target_reply tries the slices first and falls back to parsing the whole
 * body when that fails. The other views are column lists or short lines.
 */
#include "cv-commands/views/connection/targets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/pages.hpp"
#include "cv-commands/api/sliced_reply.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/view.hpp"
#include "cv-commands/views/connection/connection.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// 2^20, or 1,048,576 bytes. The size is tested after a whole row is added, so a written chunk can
// exceed this by part of a row but never splits one.
constexpr std::size_t kTargetsSpillBytes = std::size_t{1} << 20;

// Walks the targets: calls the function given with each target in order; false when the targets
// could not be read. A walk may be made more than once.
using TargetWalk = std::function<bool(const std::function<void(const Record& target)>&)>;

// The cell text of a target's "key", "address" or "name": a string as it is (without a copy of its
// own), anything else by the cell rules through `scratch`.
std::string_view target_field_cell(const Record& value, std::string& scratch) {
    // The result points into the record or into `scratch`, so it holds only until the next call
    // with the same scratch; callers measure or copy it at once. An empty string becomes "-",
    // unlike an empty attribute value, which stays empty.
    if (const auto text = value.string()) return text->empty() ? std::string_view("-") : *text;
    scratch.clear();
    append_value_text(value, scratch);
    return scratch;
}

// One attribute column: its name, the widest string value, and how many targets have a string.
struct AttrColumn {
    std::string name;
    std::size_t width = 0;
    // Compared with the number of targets after the first walk to tell whether some row will need
    // a "-".
    std::size_t strings = 0;
};

// The columns of the targets table: KEY, ADDRESS, NAME, then per attribute name found in any
// target's `attrs` (distinct, in byte order) the target's attrs.{name} when it is a string
// (unchanged, "" included), "-" otherwise; with the width of each.
struct TargetColumns {
    // Kept sorted by name, because find_attr searches it by halves. Headers and widths hold the
    // three fixed columns first, so the attribute at index a belongs to column 3 + a.
    std::vector<AttrColumn> attrs;
    std::vector<std::string> headers;
    std::vector<std::size_t> widths;
};

// The order matches the headers KEY, ADDRESS, NAME; the loops over it and the offset of the
// attribute columns use the literal 3, so a new field means changing those as well.
constexpr std::string_view kTargetFields[] = {"key", "address", "name"};

std::vector<AttrColumn>::const_iterator find_attr(const std::vector<AttrColumn>& attrs,
                                                  std::string_view name) {
    // Gives the first column whose name is not less than `name`, which may be the end or another
    // name. The measuring walk checks for both; the printing walk relies on the name having been
    // seen before.
    return std::lower_bound(attrs.begin(), attrs.end(), name,
                            [](const AttrColumn& c, std::string_view n) { return c.name < n; });
}

// The columns of cells printed in `form`, from a first walk of the targets; nothing when the walk
// fails.
std::optional<TargetColumns> measure_targets(const TargetWalk& walk, CellForm form) {
    // Widest cell so far of each fixed column; the headers are taken into account after the walk.
    std::size_t fixed[3] = {};
    TargetColumns columns;
    std::vector<AttrColumn>& attrs = columns.attrs;
    std::size_t targets = 0;
    std::string scratch;
    const bool read = walk([&](const Record& target) {
        ++targets;
        for (std::size_t f = 0; f < 3; ++f) {
            const std::string_view cell = target_field_cell(target[kTargetFields[f]], scratch);
            // The cell is measured before the next field reuses `scratch`.
            fixed[f] = std::max(fixed[f], cell_width(cell, form));
        }
        for (const auto& [name, value] : target["attrs"].members()) {
            // The offset turns the const position into one that insert and the width update can
            // use. Inserting there keeps the order: with "env" and "zone" known, "region" gets
            // position 1, between them.
            auto at = attrs.begin() + (find_attr(attrs, name) - attrs.cbegin());
            if (at == attrs.end() || at->name != name) at = attrs.insert(at, AttrColumn{std::string(name)});
            // A name gets its column even if its value is a number or null; such a value adds no
            // width and is not counted, as it will print as "-".
            if (const auto text = value.string()) {
                at->width = std::max(at->width, cell_width(*text, form));
                ++at->strings;
            }
        }
    });
    // Nothing has been written at this point, so the caller is free to read the targets another
    // way.
    if (!read) return std::nullopt;
    columns.headers = {"KEY", "ADDRESS", "NAME"};
    // A column is never narrower than its heading, even when the set has no targets.
    for (std::size_t f = 0; f < 3; ++f)
        columns.widths.push_back(std::max(cell_width(columns.headers[f], form), fixed[f]));
    for (const AttrColumn& c : attrs) {
        // The width is taken from the upper-case text, since that is what gets printed and its
        // width can differ from the name's. Names that differ only in case, such as "env" and
        // "Env", keep separate columns under the same heading.
        columns.headers.push_back(unicode_upper(c.name));
        // A target without a string there shows "-".
        const std::size_t dash = c.strings < targets ? 1 : 0;
        columns.widths.push_back(std::max({cell_width(columns.headers.back(), form), c.width, dash}));
    }
    return columns;
}

// The table's lines, cells printed in `form`, from a second walk: written to `spill` (when given) a
// mebibyte at a time, the rest returned.
std::string target_lines(const TargetColumns& columns, const TargetWalk& walk, Writer* spill, CellForm form) {
    std::string out;
    table_row(columns.widths, columns.headers, out, form);
    // One set of cells serves every row, which saves allocating strings for each target.
    std::vector<std::string> cells(columns.headers.size());
    std::string scratch;
    walk([&](const Record& target) {
        for (std::size_t f = 0; f < 3; ++f)
            cells[f].assign(target_field_cell(target[kTargetFields[f]], scratch));
        // Needed before the attributes are filled in: without it, a target lacking "env" would
        // show the value of the target before it.
        for (std::size_t a = 0; a < columns.attrs.size(); ++a) cells[3 + a].assign("-");
        // Values go to their column by name, not by their order in the target. With columns "env"
        // and "zone", a "zone" value lands in cell 3 + 1 = 4. The index is not checked, so this
        // walk must hand out the same targets as the measuring one.
        for (const auto& [name, value] : target["attrs"].members()) {
            if (const auto text = value.string())
                cells[3 + static_cast<std::size_t>(find_attr(columns.attrs, name) - columns.attrs.cbegin())]
                    .assign(*text);
        }
        table_row(columns.widths, cells, out, form);
        // Without a spill writer the text simply grows and is returned whole. With one, `out` is
        // emptied after each write, so the returned rest must be written after the chunks.
        if (spill != nullptr && out.size() >= kTargetsSpillBytes) {
            spill->write_all(out);
            out.clear();
        }
    });
    return out;
}

// The walk of the elements of an array record.
TargetWalk walk_of(const Record& targets) {
    // The record is captured by value, so the walk does not depend on the parameter once this
    // function returns. It reports success in every case, so measuring over it cannot fail.
    return [targets](const std::function<void(const Record&)>& take) {
        for (const Record target : targets.elements()) take(target);
        return true;
    };
}

std::string target_detail_fields(const Record& reply, bool version, CellForm form) {
    // The two replies differ in shape: a version reply has its number directly in `version`, while
    // a set's reply has an object there and is read through "/version/version". A leading slash
    // marks such a path into nested members.
    if (version) {
        const DetailLine lines[] = {{"version", json_field_text(reply, "version")},
                                    {"targets", json_field_text(reply, "count")},
                                    {"created", json_field_text(reply, "created_at")}};
        return render_fields(lines, form);
    }
    const DetailLine lines[] = {{"name", json_field_text(reply, "name")},
                                {"owner", json_field_text(reply, "owner")},
                                {"source", json_field_text(reply, "source")},
                                {"connection", json_field_text(reply, "connection")},
                                {"version", json_field_text(reply, "/version/version")},
                                {"targets", json_field_text(reply, "total")},
                                {"uses", json_field_text(reply, "uses")},
                                {"held run", json_field_text(reply, "/held_run/id")}};
    return render_fields(lines, form);
}

// The detail text of a set whose targets `walk` hands out; false (nothing written) when they could
// not be read.
bool write_target_detail(const CommandContext& ctx, const Record& reply, const TargetWalk& walk,
                         bool version) {
    // Measuring comes before any output, because a failure after the first write could not be
    // undone and print_target_reply would then print the reply a second time.
    const auto columns = measure_targets(walk, cell_form(ctx));
    if (!columns) return false;
    // The fields have to be written before target_lines is called, since it may send rows straight
    // to the output before it returns.
    write_output(ctx, target_detail_fields(reply, version, cell_form(ctx)) + "\n");
    write_output(ctx, target_lines(*columns, walk, ctx.out.get(), cell_form(ctx)));
    return true;
}

}  // namespace

void print_target_list(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {{"NAME", "name"},
                                          {"OWNER", "owner"},
                                          {"SOURCE", "source"},
                                          {"CONNECTION", "connection"},
                                          {"VERSION", "/version/version"},
                                          {"TARGETS", "/version/count"},
                                          {"USES", "uses"}};
    print_listing_reply(ctx, reply, json_columns_table(kColumns));
}

void print_target_detail(const CommandContext& ctx, const Record& reply, bool version) {
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, reply);
        return;
    }
    write_target_detail(ctx, reply, walk_of(reply["targets"]), version);
}

void print_target_reply(const CommandContext& ctx, std::string_view path, std::string body, bool version) {
    // Slicing avoids parsing a large reply as one document. It is only an attempt: if the body
    // cannot be opened this way, or a walk fails before anything is printed, the code below
    // handles the same body in full.
    if (auto sliced = SlicedReply::open(body, "targets")) {
        // Captures `sliced` by reference, which is valid because the walk is used only inside this
        // block. Each call starts a new pass, as the table needs two.
        const TargetWalk walk = [&](const std::function<void(const Record&)>& take) {
            return sliced->for_each(take);
        };
        // In text mode the fields come from rest(), and the targets themselves only from the walk.
        const bool printed = ctx.output == OutputFormat::json
                                 ? print_json_sliced(*ctx.out, *sliced, "targets")
                                 : write_target_detail(ctx, sliced->rest(), walk, version);
        if (printed) return;
        // Puts the text back into `body`, so that the full parse below has the whole reply to work
        // on.
        body = std::move(*sliced).take_body();
    }
    RecordDoc doc;
    const std::optional<Record> reply = doc.parse_json(std::move(body));
    // `path` serves only this error, which names the request whose reply was not JSON.
    if (!reply) throw reply_not_json(HttpMethod::GET, path);
    print_target_detail(ctx, *reply, version);
}

void print_target_versions(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {
        {"VERSION", "version"}, {"TARGETS", "count"}, {"RUN", "run_id"}, {"CREATED", "created_at"}};
    print_listing_reply(ctx, reply, json_columns_table(kColumns));
}

void print_target_diff(const CommandContext& ctx, const Record& reply) {
    print_view(ctx, reply, [&] {
        const CellForm form = cell_form(ctx);
        std::string text;
        // The older side comes first: `against` 3 and `version` 4 give "v3", the arrow and "v4".
        // The arrow depends on the cell form, as do the lines.
        append_line(fmt::format("v{} {} v{}", json_field_text(reply, "against"), arrow_text(form),
                                json_field_text(reply, "version")),
                    form, text);
        // All added targets are listed before the removed ones, each group in reply order. An
        // added target with key web-1 starts its line with "+ web-1", followed by its attributes.
        for (auto [member, sign] : {std::pair{"added", '+'}, std::pair{"removed", '-'}}) {
            for (const Record item : reply[member].elements()) {
                append_line(fmt::format("{} {} {}", sign, json_field_text(item, "key"),
                                        json_field_text(item, "attrs")),
                            form, text);
            }
        }
        for (const Record item : reply["changed"].elements()) {
            const Record before = item["before"];
            const Record after = item["after"];
            // The key is taken from the `after` side and shown once; the attributes of both sides
            // follow in full, not just those that differ.
            append_line(
                fmt::format("~ {} {} {} {}", json_field_text(after, "key"), json_field_text(before, "attrs"),
                            arrow_text(form), json_field_text(after, "attrs")),
                form, text);
        }
        return text;
    });
}

void print_target_runs(const CommandContext& ctx, const Record& reply) {
    // The target counts and the version come from inside the run's `effect`, reached by slash
    // paths, so no computed cells are needed here.
    static constexpr Column kColumns[] = {{"RUN", "id"},
                                          {"TRIGGER", "trigger"},
                                          {"STATE", "state"},
                                          {"TARGETS", "/effect/targets/count"},
                                          {"ADDED", "/effect/targets/added"},
                                          {"REMOVED", "/effect/targets/removed"},
                                          {"VERSION", "/effect/targets/version"},
                                          {"CREATED", "created_at"}};
    print_listing_reply(ctx, reply, json_columns_table(kColumns));
}

void print_target_run(const CommandContext& ctx, const Record& reply) {
    // Target runs use the run text of connections, so a change to that layout shows here too.
    print_connection_run(ctx, reply);
}

}  // namespace cv::commands
