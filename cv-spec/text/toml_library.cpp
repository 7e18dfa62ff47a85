// toml++'s own functions, compiled here once: every other file includes the library's header for
// its declarations and templates only (TOML_HEADER_ONLY=0), and no program loads its shared library.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
