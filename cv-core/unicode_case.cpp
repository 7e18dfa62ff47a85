/*
 * Upper-cases text by the full Unicode mapping, going from UTF-8 to UTF-16, through ICU's mapping
 * and back. Invalid input is repaired first, pure ASCII skips the conversions, and a failing ICU
 * call returns the repaired text without upper-casing it.
 */
#include "cv-core/unicode_case.hpp"

#include <unicode/ustring.h>

#include "cv-core/text.hpp"

namespace cv {

std::string unicode_upper(std::string_view s) {
    const std::string in = lossy_utf8(s);
    bool ascii = true;
    for (unsigned char c : in) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out = in;
        for (char& c : out) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    // UTF-16 never needs more units than UTF-8 has bytes: sequences of one to three bytes take one
    // unit, four bytes take two.
    std::u16string wide(in.size(), u'\0');
    int32_t wide_len = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, in.data(),
                  static_cast<int32_t>(in.size()), &status);
    if (U_FAILURE(status)) return in;
    wide.resize(static_cast<std::size_t>(wide_len));
    // Upper-casing grows a text by at most three times (U+0390 -> three code points).
    std::u16string upper(wide.size() * 3 + 1, u'\0');
    status = U_ZERO_ERROR;
    const int32_t upper_len =
        u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), wide.data(), wide_len, "", &status);
    if (U_FAILURE(status)) return in;
    // One UTF-16 unit becomes at most three bytes, and a surrogate pair four for its two units.
    std::string out(static_cast<std::size_t>(upper_len) * 3 + 1, '\0');
    int32_t out_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, upper.data(), upper_len, &status);
    if (U_FAILURE(status)) return in;
    out.resize(static_cast<std::size_t>(out_len));
    return out;
}

}  // namespace cv
