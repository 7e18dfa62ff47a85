// The reply read by slices: simdjson's On-Demand walk finds the array and its elements in the text,
// and the DOM parser reads each slice of elements (and the rest of the reply) as records.
#include "cv-commands/api/sliced_reply.hpp"

#include "cv-commands/api/record_simdjson.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/base/transport.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

namespace {

namespace dom = simdjson::dom;
namespace ondemand = simdjson::ondemand;

static_assert(kBodyReadPadding >= simdjson::SIMDJSON_PADDING);

// The depth the whole reply may reach when parsed at once, less the levels above the array's
// elements (the top-level object and the array), plus the slice's own array.
constexpr std::size_t kWholeDepth = kMaxJsonDepth - 2;
constexpr std::size_t kSliceDepth = kWholeDepth - 1;
constexpr std::size_t kSliceBytes = std::size_t{1} << 20;

// The text of one element of an array being walked (a scalar's token may carry blanks after it).
simdjson::error_code element_text(ondemand::value value, std::string_view& text) {
    ondemand::json_type type;
    if (const auto error = value.type().get(type)) return error;
    if (type == ondemand::json_type::object) {
        ondemand::object object;
        if (const auto error = value.get_object().get(object)) return error;
        return object.raw_json().get(text);
    }
    if (type == ondemand::json_type::array) {
        ondemand::array array;
        if (const auto error = value.get_array().get(array)) return error;
        return array.raw_json().get(text);
    }
    text = value.raw_json_token();
    return simdjson::SUCCESS;
}

// Whether [from, to) of an array's text is what may stand before an element, or before the closing
// bracket: blanks, with one comma among them when `comma`.
bool only_separator(const char* from, const char* to, bool comma) noexcept {
    if (from > to) return false;
    while (from < to && core::is_json_blank(*from)) ++from;
    if (comma) {
        if (from == to || *from != ',') return false;
        ++from;
        while (from < to && core::is_json_blank(*from)) ++from;
    }
    return from == to;
}

}  // namespace

struct SlicedReply::Impl {
    std::string body;
    std::size_t array_begin = 0;
    std::size_t array_end = 0;
    dom::parser rest_parser;
    Record rest;
    ondemand::parser walker;
    dom::parser slice_parser;
    std::string slice;
};

SlicedReply::SlicedReply(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
SlicedReply::SlicedReply(SlicedReply&&) noexcept = default;
SlicedReply& SlicedReply::operator=(SlicedReply&&) noexcept = default;
SlicedReply::~SlicedReply() = default;

std::optional<SlicedReply> SlicedReply::open(std::string& body, std::string_view member) {
    if (!simdjson_reads_as_library(body)) return std::nullopt;
    choose_json_implementation();
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    auto impl = std::make_unique<Impl>();
    std::optional<std::string_view> array_text;
    {
        // The walker that later walks the array finds it first: its room is made once.
        ondemand::parser& finder = impl->walker;
        ondemand::document doc;
        ondemand::object object;
        if (finder.iterate(body.data(), body.size(), body.capacity()).get(doc) ||
            doc.get_object().get(object))
            return std::nullopt;
        for (auto field_result : object) {
            ondemand::field field;
            std::string_view key;
            if (std::move(field_result).get(field) || field.unescaped_key().get(key)) return std::nullopt;
            if (key != member) continue;
            ondemand::array array;
            std::string_view text;
            if (field.value().get_array().get(array) || array.raw_json().get(text)) return std::nullopt;
            array_text = text;
        }
    }
    if (!array_text) return std::nullopt;

    impl->array_begin = static_cast<std::size_t>(array_text->data() - body.data());
    impl->array_end = impl->array_begin + array_text->size();
    // The rest of the reply: the text around the array, which must read as the whole would.
    std::string rest = body.substr(0, impl->array_begin);
    rest += "[]";
    rest.append(body, impl->array_end);
    rest.reserve(rest.size() + simdjson::SIMDJSON_PADDING);
    dom::element root;
    if (impl->rest_parser.allocate(std::max<std::size_t>(rest.size(), 4096), kWholeDepth) ||
        impl->rest_parser.parse(rest.data(), rest.size(), false).get(root))
        return std::nullopt;
    impl->rest = record_of(root);
    if (impl->slice_parser.allocate(2 * kSliceBytes, kSliceDepth)) return std::nullopt;
    impl->body = std::move(body);
    return SlicedReply(std::move(impl));
}

Record SlicedReply::rest() const noexcept {
    return impl_->rest;
}

bool SlicedReply::for_each(const std::function<void(const Record& element)>& take) {
    Impl& m = *impl_;
    std::string& slice = m.slice;
    std::size_t slice_count = 0;  // the elements gathered in `slice`
    // Reads the slice gathered so far and hands on its elements.
    const auto flush = [&]() -> bool {
        if (slice.empty()) return true;
        slice.push_back(']');
        slice.reserve(slice.size() + simdjson::SIMDJSON_PADDING);
        if (m.slice_parser.capacity() < slice.size() &&
            m.slice_parser.allocate(slice.size(), kSliceDepth) != simdjson::SUCCESS)
            return false;
        dom::element root;
        if (m.slice_parser.parse(slice.data(), slice.size(), false).get(root)) return false;
        // Each text the walk found must be one element.
        const Record elements = record_of(root);
        if (elements.size() != slice_count) return false;
        for (const Record element : elements.elements()) take(element);
        slice.clear();
        slice_count = 0;
        return true;
    };

    const char* array = m.body.data() + m.array_begin;
    const char* array_end = m.body.data() + m.array_end;
    ondemand::document doc;
    ondemand::array elements;
    if (m.walker.iterate(array, m.array_end - m.array_begin, m.body.capacity() - m.array_begin).get(doc) ||
        doc.get_array().get(elements))
        return false;
    slice.clear();
    if (*array != '[') return false;
    // The walk does not check what lies between the elements ("["a":]" walks as one element), so
    // every byte of the array outside them is checked here: blanks and one comma between elements.
    const char* after = array + 1;
    bool first = true;
    for (auto element : elements) {
        ondemand::value value;
        std::string_view text;
        if (std::move(element).get(value) || element_text(value, text)) return false;
        if (!only_separator(after, text.data(), !first)) return false;
        after = text.data() + text.size();
        first = false;
        slice.push_back(slice.empty() ? '[' : ',');
        slice.append(text);
        ++slice_count;
        if (slice.size() >= kSliceBytes && !flush()) return false;
    }
    return only_separator(after, array_end - 1, false) && *(array_end - 1) == ']' && flush();
}

std::string SlicedReply::take_body() && {
    return std::move(impl_->body);
}

}  // namespace cv::commands
