// The reply of the explain preview decoded into rows: per explained value its key path, its
// resolved value and the definitions that gave it, the winning one first. The resolution trace
// prints them.
#pragma once

#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-spec/rules/trace.hpp"

namespace cv::commands {

// One explained value and one definition of it.
using ExplainRow = cv::spec::TraceEntry;
using ValueProvenance = cv::spec::TraceContribution;

// One definition. `directive` leaves out the defaults "set" and "absent"; `file` is empty when not
// a string; `target_sets` keeps only string items; `precedence` only a signed 64-bit integer;
// `value` is absent only when the member is missing. Anything but an object gives an empty record.
ValueProvenance value_provenance_from_record(const Record& definition);

// One row per element of an explain reply's "entries" array: "path" when a string, "value" when
// the member is present (null included), then the "winner" when present and not null, followed by
// every element of "overridden".
std::vector<ExplainRow> provenance_rows(const Record& entries);

// The rows of an explain reply: `provenance_rows` of its "entries"; none when that is not an array.
std::vector<ExplainRow> explain_entries(const Record& reply);

}  // namespace cv::commands
