// The floor for a C++ program's start: nothing but a use of libstdc++, so that the shared library is
// loaded as it is by the program. The start-up benchmark runs it beside the program.
#include <string>

int main(int argc, char** argv) {
    const std::string name(argc > 0 ? argv[0] : "");
    return name.empty() ? 1 : 0;
}
