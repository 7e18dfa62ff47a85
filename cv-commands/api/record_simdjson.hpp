// Records over simdjson's DOM, for the few files that parse replies with simdjson themselves. Its
// header is large: include this only from files kept out of the unity batches.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <string>

#include "cv-commands/api/record.hpp"

namespace cv::commands {

// Has simdjson choose its implementation for the run now, before its own functions do: they cannot
// pass on a failure, and the program loads the library at that choice (a run short of address space
// may not be able to). Throws cv::Error then. Call it before a parser's first use.
inline void choose_json_implementation() {
    (void)simdjson::get_active_implementation();
}

// The record of one element of a document parsed by simdjson.
Record record_of(simdjson::dom::element element) noexcept;

// The element of a record (of a null record: an element that must not be read).
simdjson::dom::element element_of(const Record& record) noexcept;

// Parses a body that must be JSON with `parser` as the JSON library would read it (see record.hpp):
// simdjson when it reads the text the same way, else the library's decoding written out again and
// parsed. Nothing when it is not one JSON value (an empty body is null). `body` gains simdjson's
// padding in place; it must outlive nothing (simdjson copies strings).
std::optional<simdjson::dom::element> parse_json_reply_element(simdjson::dom::parser& parser,
                                                               std::string& body);

// Whether simdjson reads `body` exactly as the JSON library does, so the text itself can be kept.
bool simdjson_reads_as_library(std::string_view body) noexcept;

}  // namespace cv::commands
