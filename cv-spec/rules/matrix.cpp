/*
 * Builds the cartesian product of the value lists, then drops the combinations an exclude entry
 * matches. expand_matrix asks matrix_combination_count first, so an oversized matrix is refused
 * before memory is spent, and the limit applies to the count before excludes. Each finished
 * combination then goes through matches_exclude, which compares values with json_values_equal, so
 * an exclude of 1 does not remove 1.0.
 */
#include "cv-spec/rules/matrix.hpp"

#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"

namespace cv::spec {

using json = nlohmann::json;

bool json_values_equal(const json& a, const json& b) noexcept {
    if (a.is_number_integer() || b.is_number_integer()) {
        // Signed and unsigned storage of one whole number are the same kind.
        if (!a.is_number_integer() || !b.is_number_integer()) return false;
        // A negative number has no unsigned reading, so it falls through to the signed comparison;
        // a 5 stored signed and a 5 stored unsigned meet here and are equal.
        if (const auto x = core::json_as_u64(a)) return core::json_as_u64(b) == x;
        return core::json_as_i64(a) == core::json_as_i64(b);
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::null:
            return true;
        case json::value_t::boolean:
            return a.get<bool>() == b.get<bool>();
        case json::value_t::number_float:
            return a.get<double>() == b.get<double>();
        case json::value_t::string:
            return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case json::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i) {
                if (!json_values_equal(a[i], b[i])) return false;
            }
            return true;
        }
        case json::value_t::object: {
            if (a.size() != b.size()) return false;
            // nlohmann::json keeps object keys sorted, so equal objects can be walked in step; the
            // size check above keeps ib from running past its end.
            for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
                if (ia.key() != ib.key() || !json_values_equal(ia.value(), ib.value())) return false;
            }
            return true;
        }
        default:
            return false;  // binary values never appear in spec data
    }
}

std::uint64_t matrix_combination_count(const Matrix& matrix) noexcept {
    std::uint64_t count = 1;
    for (const auto& [_, values] : matrix) {
        std::uint64_t next = 0;
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(values.size()), &next))
            return UINT64_MAX;
        count = next;
    }
    return count;
}

std::vector<json> expand_matrix(const Matrix& matrix, const std::vector<json>& excludes,
                                std::uint64_t max_combinations) {
    const std::uint64_t count = matrix_combination_count(matrix);
    if (count > max_combinations) {
        throw Error("matrix produces " + std::to_string(count) + " combinations; at most " +
                    std::to_string(max_combinations) + " are allowed");
    }
    // Starting from one empty object gives a matrix without keys its single combination. Keys a:
    // [1, 2] and b: [3, 4] grow it to two objects, then to 1-3, 1-4, 2-3, 2-4; an empty value list
    // leaves nothing.
    std::vector<json> current(1, json::object());
    for (const auto& [key, values] : matrix) {
        std::vector<json> next;
        next.reserve(current.size() * values.size());
        for (const json& combination : current) {
            for (const json& value : values) {
                json extended = combination;
                extended[key] = value;
                next.push_back(std::move(extended));
            }
        }
        current = std::move(next);
    }
    std::erase_if(current, [&](const json& c) { return matches_exclude(c, excludes); });
    return current;
}

bool matches_exclude(const json& combination, const std::vector<json>& excludes) noexcept {
    for (const json& entry : excludes) {
        // An empty entry would match every combination, because no key could fail the test below,
        // so it is skipped.
        if (!entry.is_object() || entry.empty()) continue;
        bool all = true;
        for (auto it = entry.begin(); it != entry.end() && all; ++it) {
            const auto found = combination.find(it.key());
            all = found != combination.end() && json_values_equal(*found, it.value());
        }
        if (all) return true;
    }
    return false;
}

}  // namespace cv::spec
