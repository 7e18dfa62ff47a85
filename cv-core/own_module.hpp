// Loading one of the program's own modules: a shared object built with the program that carries
// a heavy library (libcurl, the JavaScript engine) the program itself does not link, so that
// nothing of it is loaded at start-up. A module exports one plain C entry point that returns a
// table whose first member is the table's version (`unsigned abi`).
#pragma once

#include <string_view>

namespace cv {

// Finds the module file beside the executable (or in ../lib/corvalctl/), loads it, calls its entry
// point and checks the table's version. The module is never unloaded. Throws cv::Error
// "cannot load the {what} module {path}: {reason}".
const void* load_own_module(std::string_view file, std::string_view what, const char* entry, unsigned abi);

}  // namespace cv
