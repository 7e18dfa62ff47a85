/*
 * Forwards both calls to the JavaScript engine module, which is loaded on first use and then
 * shared; compile_check turns a thrown Error into a failure without line, while
 * sample_exception_text lets it through.
 */
#include "cv-runner/engine.hpp"

#include "cv-core/error.hpp"
#include "cv-core/own_module.hpp"
#include "cv-runner/jscheck_module.hpp"

namespace cv::runner {
namespace {

// The loaded module. A failed load is tried again by the next check.
const JsCheckModule& jscheck_module() {
    static const JsCheckModule& module = *static_cast<const JsCheckModule*>(
        load_own_module(kJsCheckModuleFile, "JavaScript", "cv_jscheck_module", kJsCheckModuleAbi));
    return module;
}

}  // namespace

std::optional<CompileFailure> compile_check(std::string_view script) {
    // Answered before the module is touched, so such a script loads no engine.
    if (script.find('\0') != std::string_view::npos)
        return CompileFailure{std::nullopt, "script contains a NUL byte"};
    try {
        return jscheck_module().compile_check(script);
    } catch (const Error& e) {
        return CompileFailure{std::nullopt, e.message()};
    }
}

std::optional<CompileFailure> sample_exception_text(int sample) {
    return jscheck_module().sample_exception_text(sample);
}

}  // namespace cv::runner
