// Records of Targets, Usage, Secret, Pipeline and Attachment specs. In-class initialisers are the
// values of absent keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-core/agent_kind.hpp"
#include "cv-core/selector.hpp"

namespace cv::spec {

// The enumerators of this and the next four enums stand in the same order as the name arrays in
// their schema tables, so insert or move a value in both places.
enum class TargetKey : std::uint8_t { Address, Name };
enum class WapiObject : std::uint8_t { Ipv4Address, RecordHost };
enum class Assurance : std::uint8_t { Low, High };
enum class Charset : std::uint8_t { Any, Printable };
enum class InputProfile : std::uint8_t { PrometheusRemoteWrite };

// teams is a vector, so equality depends on order: the same teams listed in another order compare
// as different.
struct UsableBy {
    std::vector<std::string> teams;
    bool operator==(const UsableBy&) const = default;
};

// An unset limit and a limit of 0 are different values here and compare unequal, so test for
// presence before using the number.
struct TargetLimits {
    std::optional<std::uint32_t> removed_percent;
    std::optional<std::uint32_t> removed_min;
    bool operator==(const TargetLimits&) const = default;
};

struct HostsSource {
    core::Selector selector;
    bool operator==(const HostsSource&) const = default;
};

// The type itself does not say which members belong together. Absence shows as nullopt in the
// optional members, but an empty networks or network_attrs looks the same as a missing key.
struct TargetSource {
    std::optional<std::string> connection;
    std::optional<WapiObject> object;
    std::optional<std::string> network_view;
    std::vector<std::string> networks;
    std::map<std::string, std::string> network_attrs;
    std::optional<std::string> name;
    std::optional<std::string> dns_view;
    std::optional<HostsSource> hosts;
    bool operator==(const TargetSource&) const = default;
};

// The `spec` table of a Targets document.
struct Targets {
    UsableBy usable_by;
    TargetKey key = TargetKey::Address;
    std::map<std::string, std::string> attrs;
    // A document that leaves max out and one that writes 1000 yield equal records, so the
    // difference cannot be recovered later.
    std::uint32_t max = 1000;
    TargetLimits limits;
    TargetSource source;
    bool operator==(const Targets&) const = default;
};

struct Product {
    std::string name;
    std::vector<std::string> match;
    bool operator==(const Product&) const = default;
};

// Usage holds this record directly, so a missing apps key and an apps record without unmapped look
// alike.
struct UsageApps {
    std::optional<std::string> unmapped;
    bool operator==(const UsageApps&) const = default;
};

struct UsageWeb {
    std::vector<std::string> domains;
    std::optional<std::string> idle_threshold;
    bool operator==(const UsageWeb&) const = default;
};

// The `spec` table of a Usage document.
struct Usage {
    core::Selector selector;
    std::string interval;
    // The type limits the value to 0 through 65535; 0 is also the state before reading.
    std::uint16_t port = 0;
    std::vector<Product> products;
    UsageApps apps;
    // Unlike apps, this can be absent as a whole, so check it before reaching for domains.
    std::optional<UsageWeb> web;
    bool operator==(const Usage&) const = default;
};

struct SecretSource {
    std::string connection;
    std::string path;
    std::optional<std::string> key;
    bool operator==(const SecretSource&) const = default;
};

// Charset::Any with no max_length is the default state, yet Secret still tells it apart from
// having no constraints at all.
struct SecretConstraints {
    Charset charset = Charset::Any;
    std::optional<std::uint32_t> max_length;
    bool operator==(const SecretConstraints&) const = default;
};

struct SecretRef {
    std::string secret_ref;
    bool operator==(const SecretRef&) const = default;
};

// The `spec` table of a Secret document.
struct Secret {
    Assurance min_assurance = Assurance::Low;
    core::Selector grant;
    std::optional<SecretConstraints> constraints;
    std::optional<SecretSource> source;
    bool allow_in_unreviewed = false;
    bool operator==(const Secret&) const = default;
};

// password is a nested record with a secret_ref string, not plain text as username is.
struct PublishedInput {
    std::string source;
    InputProfile profile = InputProfile::PrometheusRemoteWrite;
    std::string url;
    std::string username;
    SecretRef password;
    UsableBy usable_by;
    core::Selector senders;
    bool operator==(const PublishedInput&) const = default;
};

// The `spec` table of a Pipeline document.
struct Pipeline {
    std::string layer;
    // Keyed by input name, so names are unique, iteration runs in sorted order, and the order
    // written in the document is neither kept nor compared.
    std::map<std::string, PublishedInput> inputs;
    bool operator==(const Pipeline&) const = default;
};

// The `spec` table of an Attachment document.
struct Attachment {
    core::AgentKind agent_kind = core::AgentKind::Telegraf;
    std::string pipeline;
    std::string input;
    core::Selector selector;
    std::vector<std::string> measurements;
    // Starts as false, so an Attachment built in code stays disabled until the member is set.
    bool enabled = false;
    bool operator==(const Attachment&) const = default;
};

}  // namespace cv::spec
