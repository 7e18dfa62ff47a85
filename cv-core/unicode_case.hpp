// Unicode case mapping beyond ASCII.
#pragma once

#include <string>
#include <string_view>

namespace cv {

// Full Unicode upper case, locale-independent (special casings such as "ß" -> "SS" included);
// invalid UTF-8 is replaced by U+FFFD first.
std::string unicode_upper(std::string_view s);

}  // namespace cv
