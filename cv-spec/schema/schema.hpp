// Reading typed spec records from JSON values and writing them back.
//
// `read_spec_part<T>` reads one JSON value (a kind's `spec` table, a Settings section, a field of
// a hand-read kind) as T; `write_spec_part<T>` gives T's JSON form. They are made for each record
// and map type of the schema in the files that define those types (schema_workload.cpp, ...).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "cv-spec/schema/schema_errors.hpp"

namespace cv::spec {

// Reads `value` (consumed) as T. Throws SchemaReadError: the reading error and the path of the
// first failing value, relative to `value`.
template <class T>
T read_spec_part(nlohmann::json value);

// Reads a copy of `value` as T. Throws cv::Error whose message is the rendered failure:
// "{path}: {error}", or the error alone when the path's text is ".".
template <class T>
T parse_spec_value(const nlohmann::json& value);

// T's JSON form; never fails.
template <class T>
nlohmann::json write_spec_part(const T& value);

}  // namespace cv::spec
