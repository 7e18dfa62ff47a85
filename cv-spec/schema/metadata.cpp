// The field table of the `metadata` record, read without a path.
#include "cv-spec/schema/document.hpp"
#include "cv-spec/schema/schema_engine.hpp"

namespace cv::spec {

namespace schema {

// Row order matters as well as the keys: metadata given as an array is read by position, name
// first and then owner.
template <>
struct Schema<Metadata> {
    static constexpr std::string_view name = "Metadata";
    static constexpr auto fields =
        std::make_tuple(req<&Metadata::name>("name"), req<&Metadata::owner>("owner"),
                        opt<&Metadata::description>("description"), opt<&Metadata::labels>("labels"));
};

}  // namespace schema

Metadata read_metadata(const nlohmann::json& value) {
    try {
        // Takes its argument by value and consumes that copy, so the caller's JSON stays intact.
        return read_spec_part<Metadata>(value);
    } catch (const SchemaReadError& e) {
        // Passes on the bare message and drops the path.
        throw Error(e.message());
    }
}

nlohmann::json metadata_to_json(const Metadata& metadata) {
    return write_spec_part(metadata);
}

}  // namespace cv::spec
