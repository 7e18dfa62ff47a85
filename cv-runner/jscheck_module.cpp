// The JavaScript module: SpiderMonkey, used only to compile test scripts. Its headers stay in this
// one translation unit (js-config.h first); the program reaches it through jscheck_module.hpp.
#include <js-config.h>
// clang-format off
#include <jsapi.h>
#include <jsfriendapi.h>
// clang-format on
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/Class.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Context.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Proxy.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <pthread.h>

#include <cstdlib>
#include <functional>

#include "cv-runner/jscheck_module.hpp"

namespace cv::runner {
namespace {

// Given to the engine twice: when the context is created and again as the collector's
// JSGC_MAX_BYTES. It comes to 67,108,864 bytes.
constexpr std::uint32_t kHeapLimit = 64u * 1024 * 1024;
constexpr char kFileName[] = "test.js";
constexpr char kAllocationFailed[] = "Allocation failed while creating object";

// JS_Init once per process, on the first check; JS_ShutDown when the process ends.
bool engine_ready() {
    // A function-local static is initialised once even when several threads arrive together. The
    // result is kept for the life of the process, so a failed JS_Init is not tried again and later
    // checks report failure too.
    static const bool ready = [] {
        if (!JS_Init()) return false;
        // Registered only after JS_Init has succeeded, so JS_ShutDown is not run for an engine
        // that never started.
        std::atexit([] { JS_ShutDown(); });
        return true;
    }();
    return ready;
}

// A native stack quota well inside this thread's stack, so that deep nesting ends in the engine's
// "too much recursion" error instead of a crash.
std::size_t stack_quota() {
    // The fallback when the thread's attributes cannot be read: 1 MiB, from which the formula
    // below makes a quota of 512 KiB.
    std::size_t size = 1024 * 1024;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    constexpr std::size_t kMargin = 1024 * 1024;
    constexpr std::size_t kMax = 7 * 1024 * 1024;
    // Keeps 1 MiB free for native frames, or half of the stack when it is 2 MiB or smaller, so the
    // subtraction cannot underflow or leave almost nothing. The cap then applies: an 8 MiB stack
    // gives 7 MiB, a 64 MiB stack also 7 MiB, a 512 KiB stack 256 KiB.
    const std::size_t quota = size > 2 * kMargin ? size - kMargin : size / 2;
    return quota < kMax ? quota : kMax;
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps};

// One check's engine: a fresh context with its limits and a global in its own realm. Destroyed
// (context last) when the check ends.
class Engine {
  public:
    // Each step that fails returns early and leaves ok_ false, so a caller must test ok() before
    // using the object. The destructor copes with every one of these half-built states.
    Engine() {
        if (!engine_ready()) return;
        cx_ = JS_NewContext(kHeapLimit);
        if (cx_ == nullptr) return;
        JS_SetNativeStackQuota(cx_, stack_quota());
        JS_SetGCParameter(cx_, JSGC_MAX_BYTES, kHeapLimit);
        // The engine requires its self-hosted code to be in place before the first global is
        // created, so this has to stay ahead of JS_NewGlobalObject.
        if (!JS::InitSelfHostedCode(cx_)) return;
        JS::RealmOptions options;
        // A rooted object needs a live context at construction, and there is none when the members
        // are initialised. Hence the optional, filled only here.
        global_.emplace(cx_,
                        JS_NewGlobalObject(cx_, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
        if (!*global_) return;
        ok_ = true;
    }
    ~Engine() {
        // A rooted object unlinks itself from its context when it is destroyed, and members
        // outlive the destructor body. Without this reset the unlinking would touch a context that
        // has already been freed.
        global_.reset();
        if (cx_ != nullptr) JS_DestroyContext(cx_);
    }
    // The object owns its context, and a copy would destroy the same context a second time.
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool ok() const { return ok_; }
    JSContext* cx() const { return cx_; }
    // Dereferences the optional, so it may be called only when ok() is true.
    JS::HandleObject global() const { return *global_; }

  private:
    JSContext* cx_ = nullptr;
    std::optional<JS::RootedObject> global_;
    bool ok_ = false;
};

// The UTF-8 text of a string value; nothing when the engine cannot give it.
std::optional<std::string> utf8(JSContext* cx, JS::HandleString str) {
    if (!str) return std::nullopt;
    JS::UniqueChars chars = JS_EncodeStringToUTF8(cx, str);
    if (!chars) {
        // A failed engine call can leave an exception pending. It is dropped here so that it is
        // not mistaken later for the script's own error; the other helpers do the same.
        JS_ClearPendingException(cx);
        return std::nullopt;
    }
    return std::string(chars.get());
}

// Property `name` of `obj` after the prototype chain; nothing when the read fails.
std::optional<JS::Value> property(JSContext* cx, JS::HandleObject obj, const char* name) {
    JS::RootedValue v(cx);
    if (!JS_GetProperty(cx, obj, name, &v)) {
        JS_ClearPendingException(cx);
        return std::nullopt;
    }
    // The value leaves its root here. A caller must use it at once or root it again before any
    // call that can allocate, since a collection may move or free what it points to.
    return v.get();
}

// The ToString of a property; nothing when absent (undefined or null) or when the conversion fails.
std::optional<std::string> property_text(JSContext* cx, JS::HandleObject obj, const char* name) {
    const auto v = property(cx, obj, name);
    if (!v || v->isNullOrUndefined()) return std::nullopt;
    // ToString can allocate and so trigger a collection, so the value is rooted again first. It
    // can also throw, as it does for a symbol, and the result is then nothing.
    JS::RootedValue rv(cx, *v);
    JS::RootedString s(cx, JS::ToString(cx, rv));
    if (!s) {
        JS_ClearPendingException(cx);
        return std::nullopt;
    }
    return utf8(cx, s);
}

// Goes by the object's built-in class, not its prototype chain: an object made with
// Object.create(Error.prototype) is not an error here.
bool is_error_object(JSContext* cx, JS::HandleObject obj) {
    js::ESClass cls = js::ESClass::Other;
    if (!JS::GetBuiltinClass(cx, obj, &cls)) {
        JS_ClearPendingException(cx);
        return false;
    }
    return cls == js::ESClass::Error;
}

// The order of the object tests decides the answer. An ordinary `function f() {}` is both a
// constructor and a function and is reported as "constructor"; an arrow function cannot be
// constructed and falls through to "function".
std::string type_name(JSContext* cx, JS::HandleValue v) {
    if (v.isMagic()) return "uninitialized";
    if (v.isUndefined()) return "undefined";
    if (v.isNull()) return "null";
    if (v.isBoolean()) return "bool";
    if (v.isInt32()) return "int";
    if (v.isDouble()) return "float";
    if (v.isString()) return "string";
    if (v.isSymbol()) return "symbol";
    if (v.isBigInt()) return "big_int";
    if (v.isObject()) {
        JS::RootedObject obj(cx, &v.toObject());
        bool is_array = false;
        if (JS::IsArrayObject(cx, obj, &is_array) && is_array) return "array";
        JS_ClearPendingException(cx);
        if (JS::IsConstructor(obj)) return "constructor";
        if (JS_ObjectIsFunction(obj)) return "function";
        if (JS::IsPromiseObject(obj)) return "promise";
        if (is_error_object(cx, obj)) return "exception";
        if (js::IsProxy(obj)) return "proxy";
        return "object";
    }
    return "Unknown type";
}

// Error objects give a line and a text built from name and message, strings give their own text,
// and anything else gives only its type: the number 3 becomes "uncaught int".
CompileFailure exception_text(JSContext* cx, JS::HandleValue exc) {
    if (exc.isObject()) {
        JS::RootedObject obj(cx, &exc.toObject());
        if (is_error_object(cx, obj)) {
            const std::string message = property_text(cx, obj, "message").value_or("");
            std::optional<std::string> name;
            // Unlike the message, the name is not converted: one that is not a string counts as
            // absent.
            if (const auto v = property(cx, obj, "name"); v && v->isString()) {
                JS::RootedString s(cx, v->toString());
                name = utf8(cx, s);
            }
            std::optional<std::uint32_t> line;
            if (const auto stack = property_text(cx, obj, "stack")) line = line_from_stack(*stack);
            // The stack takes precedence, and lineNumber is read only when no line came out of it.
            // The StackLine sample sets both, to 12 and 3, to exercise this order.
            if (!line) {
                if (const auto v = property(cx, obj, "lineNumber"); v && v->isNumber()) {
                    line = line_from_number(v->toNumber());
                }
            }
            return CompileFailure{line, error_text(name, message)};
        }
    }
    if (exc.isString()) {
        JS::RootedString s(cx, exc.toString());
        // If the string cannot be encoded, control falls through and the result is "uncaught
        // string".
        if (auto text = utf8(cx, s)) return CompileFailure{std::nullopt, std::move(*text)};
    }
    return CompileFailure{std::nullopt, "uncaught " + type_name(cx, exc)};
}

// The pending exception as a failure; "out of memory" when the engine failed without one.
CompileFailure pending_failure(JSContext* cx) {
    if (!JS_IsExceptionPending(cx)) return CompileFailure{std::nullopt, "out of memory"};
    JS::RootedValue exc(cx);
    const bool got = JS_GetPendingException(cx, &exc);
    // Cleared before the conversion, because exception_text makes further engine calls that should
    // start with nothing pending. The rooted `exc` keeps the value alive.
    JS_ClearPendingException(cx);
    if (!got) return CompileFailure{std::nullopt, "out of memory"};
    return exception_text(cx, exc);
}

// An empty result means that the script compiled. Each call builds and destroys its own engine, so
// nothing carries over from one script to the next.
std::optional<CompileFailure> compile_check(std::string_view script) {
    Engine engine;
    if (!engine.ok()) return CompileFailure{std::nullopt, kAllocationFailed};
    if (script.find('\0') != std::string_view::npos)
        return CompileFailure{std::nullopt, "script contains a NUL byte"};
    JSContext* cx = engine.cx();
    // Compiling and creating errors need a current realm. Declared after `engine`, it is left
    // before the context is destroyed.
    JSAutoRealm realm(cx, engine.global());
    JS::CompileOptions options(cx);
    options.setFileAndLine(kFileName, 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    // Borrowed means that the engine neither copies nor frees the text, so the caller's buffer
    // must stay valid until compilation ends.
    if (!source.init(cx, script.data(), script.size(), JS::SourceOwnership::Borrowed))
        return pending_failure(cx);
    JS::RootedScript compiled(cx, JS::Compile(cx, options, source));
    if (compiled) return std::nullopt;  // compiled only: never executed
    return pending_failure(cx);
}

// Makes an Error object of `type` with `message` (none: undefined), as the engine would throw it.
bool make_error(JSContext* cx, JSExnType type, const char* message, JS::MutableHandleValue out) {
    JS::RootedString file(cx, JS_NewStringCopyZ(cx, kFileName));
    JS::RootedString text(cx, message != nullptr ? JS_NewStringCopyZ(cx, message) : nullptr);
    JS::Rooted<mozilla::Maybe<JS::Value>> cause(cx, mozilla::Nothing());
    if (!JS::CreateError(cx, type, nullptr, file, 7, 1, nullptr, text, cause, out)) return false;
    if (message == nullptr) {
        JS::RootedObject obj(cx, &out.toObject());
        return JS_DeleteProperty(cx, obj, "message");
    }
    return true;
}

// `target` must hold an object. The property becomes the object's own, so a later read finds it
// before anything on the prototype chain.
bool set_property(JSContext* cx, JS::HandleValue target, const char* name, JS::HandleValue value) {
    JS::RootedObject obj(cx, &target.toObject());
    return JS_DefineProperty(cx, obj, name, value, JSPROP_ENUMERATE);
}

std::optional<CompileFailure> sample_exception_text(int sample) {
    Engine engine;
    if (!engine.ok()) return CompileFailure{std::nullopt, kAllocationFailed};
    JSContext* cx = engine.cx();
    JSAutoRealm realm(cx, engine.global());
    JS::RootedValue v(cx);
    JS::RootedValue extra(cx);
    bool ok = true;
    switch (static_cast<SampleException>(sample)) {
        case SampleException::String:
            v.setString(JS_NewStringCopyZ(cx, "boom"));
            break;
        case SampleException::Int:
            v.setInt32(3);
            break;
        case SampleException::Float:
            v.setDouble(1.5);
            break;
        case SampleException::Null:
            v.setNull();
            break;
        case SampleException::Undefined:
            v.setUndefined();
            break;
        case SampleException::Bool:
            v.setBoolean(true);
            break;
        case SampleException::PlainObject:
            v.setObject(*JS_NewPlainObject(cx));
            break;
        case SampleException::Array:
            v.setObject(*JS::NewArrayObject(cx, 0));
            break;
        case SampleException::TypeError:
            ok = make_error(cx, JSEXN_TYPEERR, "bad", &v);
            break;
        case SampleException::NamedError:
            ok = make_error(cx, JSEXN_ERR, "plain", &v);
            break;
        case SampleException::NamelessError:
            ok = make_error(cx, JSEXN_SYNTAXERR, nullptr, &v);
            break;
        case SampleException::StackLine:
        case SampleException::BigLine: {
            const bool big = static_cast<SampleException>(sample) == SampleException::BigLine;
            ok = make_error(cx, JSEXN_ERR, "m", &v);
            extra.setString(JS_NewStringCopyZ(cx, big ? "f@test.js:x\n" : "f@test.js:12:5\n"));
            // The short circuit matters: after a failed make_error `v` may hold no object, and
            // set_property would call toObject on it.
            ok = ok && set_property(cx, v, "stack", extra);
            // 4294967296 is 2^32, one more than a 32-bit line number can hold.
            extra.setDouble(big ? 4294967296.0 : 3.0);
            ok = ok && set_property(cx, v, "lineNumber", extra);
            break;
        }
        default:
            return std::nullopt;
    }
    if (!ok) return pending_failure(cx);
    return exception_text(cx, v);
}

// Aggregate initialisation goes by position, so the order must match the fields of JsCheckModule.
// The table is static, so its address stays valid while the module is loaded.
const JsCheckModule kModule{kJsCheckModuleAbi, &compile_check, &sample_exception_text};

}  // namespace
}  // namespace cv::runner

// C linkage keeps the symbol name unmangled for lookup by name, and default visibility exports it
// even in a build that hides symbols.
extern "C" __attribute__((visibility("default"))) const void* cv_jscheck_module() {
    return &cv::runner::kModule;
}
