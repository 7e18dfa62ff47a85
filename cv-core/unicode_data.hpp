// ICU's data: the character properties most code asks for are compiled into ICU itself, but the
// emoji properties and the UTS #46 mapping of host names are read from its data library (30 MB).
#pragma once

namespace cv::core {

// Makes ICU's data readable; call it before asking ICU for an emoji property or opening a UTS #46
// mapping. Where ICU's data library is linked (the tests and tools) there is nothing to do. The
// program links ICU without it, so that a run that needs none of it maps none of it, and loads it
// here on the first call (corvalctl/deferred_libraries.cpp). Throws cv::Error when it cannot be
// loaded (a limit on the address space, say).
void need_unicode_data();

}  // namespace cv::core
