// Field tables of the Targets, Usage, Secret, Pipeline and Attachment records.
#include "cv-spec/schema/schema_misc.hpp"

#include "cv-spec/schema/schema_engine.hpp"

namespace cv::spec::schema {

// The names stand in the order of the enumerators, address beside Address (0) and name beside Name
// (1). The array length is written out, so adding a third name without raising it does not
// compile, while raising it without adding a name leaves an empty one at the end.
template <>
struct Schema<TargetKey> {
    static constexpr std::string_view name = "TargetKey";
    static constexpr std::array<std::string_view, 2> names = {"address", "name"};
};
// These spellings cannot be derived from the enumerators Ipv4Address and RecordHost: one is all
// lower case and the other contains a colon. Keep them as literal text.
template <>
struct Schema<WapiObject> {
    static constexpr std::string_view name = "WapiObject";
    static constexpr std::array<std::string_view, 2> names = {"ipv4address", "record:host"};
};
template <>
struct Schema<Assurance> {
    static constexpr std::string_view name = "Assurance";
    static constexpr std::array<std::string_view, 2> names = {"low", "high"};
};
template <>
struct Schema<Charset> {
    static constexpr std::string_view name = "Charset";
    static constexpr std::array<std::string_view, 2> names = {"any", "printable"};
};
// With one name in the list, format_expected_names writes the name alone, without "one of".
template <>
struct Schema<InputProfile> {
    static constexpr std::string_view name = "InputProfile";
    static constexpr std::array<std::string_view, 1> names = {"prometheus-remote-write"};
};

// Each entry ties a member pointer to its key text. Renaming the member breaks the build here, but
// the key in documents changes only when the string is edited.
template <>
struct Schema<UsableBy> {
    static constexpr std::string_view name = "UsableBy";
    static constexpr auto fields = std::make_tuple(always<&UsableBy::teams>("teams"));
};

// The two keys are camel case while the members are snake case, so a search for one spelling does
// not find the other.
template <>
struct Schema<TargetLimits> {
    static constexpr std::string_view name = "TargetLimits";
    static constexpr auto fields = std::make_tuple(opt<&TargetLimits::removed_percent>("removedPercent"),
                                                   opt<&TargetLimits::removed_min>("removedMin"));
};

template <>
struct Schema<HostsSource> {
    static constexpr std::string_view name = "HostsSource";
    static constexpr auto fields = std::make_tuple(req<&HostsSource::selector>("selector"));
};

// The entries follow the member order of TargetSource. networks and networkAttrs are marked opt
// although their members are plain containers, so a missing key leaves them empty.
template <>
struct Schema<TargetSource> {
    static constexpr std::string_view name = "TargetSource";
    static constexpr auto fields = std::make_tuple(
        opt<&TargetSource::connection>("connection"), opt<&TargetSource::object>("object"),
        opt<&TargetSource::network_view>("networkView"), opt<&TargetSource::networks>("networks"),
        opt<&TargetSource::network_attrs>("networkAttrs"), opt<&TargetSource::name>("name"),
        opt<&TargetSource::dns_view>("dnsView"), opt<&TargetSource::hosts>("hosts"));
};

// Here opt also covers members that are not std::optional: a document without key gets
// TargetKey::Address, and one without limits gets a TargetLimits with both values unset. source
// has no such fallback and is marked req.
template <>
struct Schema<Targets> {
    static constexpr std::string_view name = "Targets";
    static constexpr auto fields = std::make_tuple(
        opt<&Targets::usable_by>("usableBy"), opt<&Targets::key>("key"), opt<&Targets::attrs>("attrs"),
        always<&Targets::max>("max"), opt<&Targets::limits>("limits"), req<&Targets::source>("source"));
};

template <>
struct Schema<Product> {
    static constexpr std::string_view name = "Product";
    static constexpr auto fields =
        std::make_tuple(req<&Product::name>("name"), req<&Product::match>("match"));
};

template <>
struct Schema<UsageApps> {
    static constexpr std::string_view name = "UsageApps";
    static constexpr auto fields = std::make_tuple(opt<&UsageApps::unmapped>("unmapped"));
};

// With these two keys, an unknown key foo passed to unknown_field_text gives "unknown field `foo`,
// expected `domains` or `idleThreshold`".
template <>
struct Schema<UsageWeb> {
    static constexpr std::string_view name = "UsageWeb";
    static constexpr auto fields =
        std::make_tuple(req<&UsageWeb::domains>("domains"), opt<&UsageWeb::idle_threshold>("idleThreshold"));
};

// port is marked req, so the 0 in the struct is only what a freshly made Usage holds, not a port
// that a document gets by leaving the key out.
template <>
struct Schema<Usage> {
    static constexpr std::string_view name = "Usage";
    static constexpr auto fields = std::make_tuple(
        req<&Usage::selector>("selector"), req<&Usage::interval>("interval"), req<&Usage::port>("port"),
        opt<&Usage::products>("products"), always<&Usage::apps>("apps"), opt<&Usage::web>("web"));
};

template <>
struct Schema<SecretSource> {
    static constexpr std::string_view name = "SecretSource";
    static constexpr auto fields =
        std::make_tuple(req<&SecretSource::connection>("connection"), req<&SecretSource::path>("path"),
                        opt<&SecretSource::key>("key"));
};

// Both this table and the one for SecretSource describe records that Secret holds in
// std::optional, so their own required or default values matter only once the outer key is
// present.
template <>
struct Schema<SecretConstraints> {
    static constexpr std::string_view name = "SecretConstraints";
    static constexpr auto fields = std::make_tuple(always<&SecretConstraints::charset>("charset"),
                                                   opt<&SecretConstraints::max_length>("maxLength"));
};

// Serves two roles: it is the type of the password in PublishedInput, and it also has its own
// entry point at the end, so it can be read alone.
template <>
struct Schema<SecretRef> {
    static constexpr std::string_view name = "SecretRef";
    static constexpr auto fields = std::make_tuple(req<&SecretRef::secret_ref>("secretRef"));
};

// minAssurance and allowInUnreviewed fill plain members, so after reading, a missing
// allowInUnreviewed and a written false are the same value.
template <>
struct Schema<Secret> {
    static constexpr std::string_view name = "Secret";
    static constexpr auto fields =
        std::make_tuple(always<&Secret::min_assurance>("minAssurance"), req<&Secret::grant>("grant"),
                        opt<&Secret::constraints>("constraints"), opt<&Secret::source>("source"),
                        opt<&Secret::allow_in_unreviewed>("allowInUnreviewed"));
};

// profile is marked req although its member has an initialiser and the enum has a single value, so
// the document still has to name it.
template <>
struct Schema<PublishedInput> {
    static constexpr std::string_view name = "PublishedInput";
    static constexpr auto fields = std::make_tuple(
        req<&PublishedInput::source>("source"), req<&PublishedInput::profile>("profile"),
        req<&PublishedInput::url>("url"), req<&PublishedInput::username>("username"),
        req<&PublishedInput::password>("password"), opt<&PublishedInput::usable_by>("usableBy"),
        req<&PublishedInput::senders>("senders"));
};

// inputs is a map, so the keys below it are names chosen in the document and not fixed names from
// a table; only the values follow the PublishedInput table.
template <>
struct Schema<Pipeline> {
    static constexpr std::string_view name = "Pipeline";
    static constexpr auto fields =
        std::make_tuple(req<&Pipeline::layer>("layer"), req<&Pipeline::inputs>("inputs"));
};

// A missing agentKind becomes Telegraf through the member's initialiser, while pipeline, input and
// selector have to be given.
template <>
struct Schema<Attachment> {
    static constexpr std::string_view name = "Attachment";
    static constexpr auto fields = std::make_tuple(
        opt<&Attachment::agent_kind>("agentKind"), req<&Attachment::pipeline>("pipeline"),
        req<&Attachment::input>("input"), req<&Attachment::selector>("selector"),
        opt<&Attachment::measurements>("measurements"), always<&Attachment::enabled>("enabled"));
};

}  // namespace cv::spec::schema

namespace cv::spec {

// The entries come after the tables because an explicit specialization must be declared before
// anything instantiates it. Only the records listed here get entry points in this place; nested
// ones such as Product or TargetLimits are reached through their owners. A record added here also
// needs its extern line in schema_entries.hpp, or other files may instantiate their own copy.
CV_SPEC_SCHEMA_ENTRY(Targets);
CV_SPEC_SCHEMA_ENTRY(Usage);
CV_SPEC_SCHEMA_ENTRY(Secret);
CV_SPEC_SCHEMA_ENTRY(Pipeline);
CV_SPEC_SCHEMA_ENTRY(Attachment);
CV_SPEC_SCHEMA_ENTRY(SecretRef);
CV_SPEC_SCHEMA_ENTRY(UsableBy);

}  // namespace cv::spec
