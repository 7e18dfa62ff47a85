// Entry points of the plain text list and text map, as hand-read kinds read their fields.
#include <map>
#include <string>
#include <vector>

#include "cv-spec/schema/schema_engine.hpp"

namespace cv::spec {

using TextList = std::vector<std::string>;
using TextMap = std::map<std::string, std::string>;
CV_SPEC_SCHEMA_ENTRY(TextList);
CV_SPEC_SCHEMA_ENTRY(TextMap);

}  // namespace cv::spec
