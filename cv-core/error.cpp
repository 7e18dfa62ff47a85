/*
 * Builds layered errors and turns exceptions and errno values into them. Each layer holds a shared
 * clone of its cause and stores its full text when made, so what() only returns a ready string.
 */
#include "cv-core/error.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "cv-core/file_read.hpp"
#include "cv-core/text.hpp"

namespace cv {

// `full_` copies the member, not the moved-from parameter; this relies on `message_` being
// declared first.
Error::Error(std::string message) : message_(std::move(message)), full_(message_) {}

Error::Error(std::string message, const Error& cause) : message_(std::move(message)), cause_(cause.clone()) {
    full_ = message_ + ": " + cause_->full_text();
}

Error Error::context(std::string context, const Error& source) {
    Error e(std::move(context), source);
    e.context_ = true;
    return e;
}

std::shared_ptr<const Error> current_error() {
    try {
        // Must stand before the std::exception handler, which would also match and lose the
        // dynamic type. Outside a catch block the bare `throw` ends the program.
        throw;
    } catch (const Error& e) {
        return e.clone();
    } catch (const std::bad_alloc&) {
        return std::make_shared<Error>("out of memory");
    } catch (const std::exception& e) {
        return std::make_shared<Error>(e.what());
    } catch (...) {
        return std::make_shared<Error>("unknown error");
    }
}

void rethrow_with_context(std::string context) {
    throw Error::context(std::move(context), *current_error());
}

std::string errno_text(int errnum) {
    // The program's own codes, set in errno by the file readers, are handled before the platform
    // is asked.
    if (errnum == core::kNotRegularFile) return "not a regular file";
    if (errnum == core::kFileTooLarge)
        return "larger than " + std::to_string(core::kReadLimit >> 20) + " MiB, the most read of one file";
    if (errnum == EFBIG) {
        // Past the limit a shell sets with `ulimit -f`, counted there in KiB: the limit is named, as
        // a full disk names the disk.
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            return "File too large for the limit on file size (ulimit -f " +
                   std::to_string(limit.rlim_cur / 1024) + ")";
    }
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = strerror_r(errnum, buf, sizeof buf);
    return std::string(text);
}

Error io_error(std::string_view path, int errnum) {
    return Error(lossy_utf8(path) + ": " + errno_text(errnum));
}

}  // namespace cv
