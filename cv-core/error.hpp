// The one error family of the program.
//
// An error carries its own message and, optionally, the error that caused it. `what()` is the
// one-line full text "message: cause: cause ...". A context layer ("reading {path}") wraps an
// error without changing its kind: `find_error<T>` looks through context layers (and only
// those) to find a typed error such as a UsageError or an ApiError.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace cv {

class Error : public std::exception {
  public:
    // A message error: one text, no cause.
    explicit Error(std::string message);
    // A wrapped error: this message, with `cause` shown after it.
    Error(std::string message, const Error& cause);

    // A context layer over `source`: its display text is `context`; the kind of `source` stays visible.
    static Error context(std::string context, const Error& source);

    Error(const Error&) = default;
    Error& operator=(const Error&) = default;
    ~Error() override = default;

    // The message of this layer only.
    const std::string& message() const noexcept { return message_; }
    // The full text: every layer's message, outermost first, joined by ": ".
    const char* what() const noexcept override { return full_.c_str(); }
    const std::string& full_text() const noexcept { return full_; }
    // The next layer, or null.
    const Error* cause() const noexcept { return cause_.get(); }
    bool is_context() const noexcept { return context_; }

    // A copy that keeps the dynamic type (used when a layer keeps its source).
    virtual std::shared_ptr<const Error> clone() const { return std::make_shared<Error>(*this); }

  protected:
  private:
    std::string message_;
    std::string full_;
    std::shared_ptr<const Error> cause_;
    bool context_ = false;
};

// A command used wrongly: ends the run with status 2.
class UsageError : public Error {
  public:
    explicit UsageError(std::string message) : Error(std::move(message)) {}
    std::shared_ptr<const Error> clone() const override { return std::make_shared<UsageError>(*this); }
};

// The typed error of kind T, at the top or beneath context layers; null when there is none.
template <class T>
const T* find_error(const Error& e) noexcept {
    for (const Error* p = &e; p != nullptr; p = p->is_context() ? p->cause() : nullptr) {
        if (auto* t = dynamic_cast<const T*>(p)) return t;
    }
    return nullptr;
}

// The error in flight (inside a catch block), keeping its dynamic type; foreign exceptions become
// message errors. Never copy an Error into a plain `Error` value where its kind matters: that
// slices it; keep references or the clone.
std::shared_ptr<const Error> current_error();

// Throws the error in flight again with a context layer on top. Call only inside a catch block.
[[noreturn]] void rethrow_with_context(std::string context);

// Runs `f`; any error it throws gets the context layer `context`.
template <class F>
decltype(auto) with_context(std::string_view context, F&& f) {
    try {
        return f();
    } catch (...) {
        rethrow_with_context(std::string(context));
    }
}

// "{path}: {platform message for errnum}", the form every file error of the program takes.
Error io_error(std::string_view path, int errnum);
// The platform's message for errnum.
std::string errno_text(int errnum);

}  // namespace cv
