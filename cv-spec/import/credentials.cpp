#include "cv-spec/import/credentials.hpp"

#include <nlohmann/json.hpp>

#include "cv-core/key_path.hpp"
#include "cv-core/text.hpp"

namespace cv::spec {

namespace {

using nlohmann::json;

constexpr std::string_view credential_keys[] = {"password",
                                                "passwd",
                                                "passphrase",
                                                "secret",
                                                "token",
                                                "api_key",
                                                "apikey",
                                                "secret_key",
                                                "secret_access_key",
                                                "key_pass",
                                                "key_pem",
                                                "cloud_auth",
                                                "bearer_token_string",
                                                "community"};
constexpr std::string_view credential_suffixes[] = {"_password", "_passphrase", "_secret",
                                                    "_token",    "_pwd",        "_api_key"};

bool is_outside_reference(std::string_view s, OutsideReferences references) {
    if (s.size() < 2 || s.front() != '$') return false;
    if (references == OutsideReferences::braced) return s[1] == '{';
    const char c = s[1];
    return c == '{' || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string describe(const json& value, OutsideReferences references) {
    if (value.is_string() && is_outside_reference(value.get_ref<const std::string&>(), references))
        return "a keystore or environment reference";
    return "a value in the file";
}

}  // namespace

bool is_credential_key(std::string_view key) {
    const std::string lower = ascii_lower(key);
    for (std::string_view k : credential_keys)
        if (lower == k) return true;
    for (std::string_view s : credential_suffixes)
        if (lower.ends_with(s)) return true;
    return false;
}

bool is_url_with_password(std::string_view text) {
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == text.npos || scheme_end == 0) return false;
    for (char c : text.substr(0, scheme_end)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '-' || c == '.';
        if (!ok) return false;
    }
    std::string_view authority = text.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at == authority.npos) return false;
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    return colon != userinfo.npos && colon + 1 < userinfo.size();
}

std::string CredentialPass::secret_name(const std::vector<std::string>& parts) {
    std::string base;
    for (const std::string& part : parts) {
        if (!base.empty()) base += '_';
        for (char c : part) {
            const bool ok =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            base += ok ? c : '_';
        }
    }
    std::string name = base;
    for (int n = 2; used_.contains(name); ++n) name = base + "_" + std::to_string(n);
    used_.insert(name);
    return name;
}

void CredentialPass::move_credentials(std::string_view layer_name, std::string_view instance_key,
                                      json& options, std::vector<std::string>& secrets,
                                      std::vector<std::string>& warnings) {
    move_credentials({std::string(layer_name), std::string(instance_key)}, instance_key, options, secrets,
                     warnings);
}

void CredentialPass::move_credentials(const std::vector<std::string>& name_parts, std::string_view label,
                                      json& options, std::vector<std::string>& secrets,
                                      std::vector<std::string>& warnings) {
    std::vector<std::string> path;
    walk(name_parts, label, options, path, secrets, warnings);
}

void CredentialPass::walk(const std::vector<std::string>& name_parts, std::string_view label, json& value,
                          std::vector<std::string>& path, std::vector<std::string>& secrets,
                          std::vector<std::string>& warnings) {
    const auto replace = [&](json& item) {
        std::vector<std::string> parts = name_parts;
        parts.insert(parts.end(), path.begin(), path.end());
        const std::string name = secret_name(parts);
        warnings.push_back(std::string(label) + ": " + core::join_key_path(path) + " (" +
                           describe(item, references_) + ") is now Secret " + name + ": set its value");
        secrets.push_back(name);
        item = json{{"secretRef", name}};
    };
    const auto is_url = [](const json& item) {
        return item.is_string() && is_url_with_password(item.get_ref<const std::string&>());
    };
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            json& item = it.value();
            path.push_back(it.key());
            const bool filled =
                (item.is_string() && !item.get_ref<const std::string&>().empty()) || item.is_number();
            if ((filled && is_credential_key(it.key())) || is_url(item))
                replace(item);
            else
                walk(name_parts, label, item, path, secrets, warnings);
            path.pop_back();
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            path.push_back(std::to_string(i));
            if (is_url(value[i]))
                replace(value[i]);
            else
                walk(name_parts, label, value[i], path, secrets, warnings);
            path.pop_back();
        }
    }
}

void add_secret_files(ImportedLayer& layer, const ImportOptions& options) {
    add_secret_files(layer, options, layer.secrets, "Credential imported from ");
}

void add_secret_files(ImportedLayer& layer, const ImportOptions& options,
                      const std::vector<std::string>& names, std::string_view description_head) {
    for (const std::string& name : names) {
        const json document = {
            {"apiVersion", "v1"},
            {"kind", "Secret"},
            {"metadata",
             {{"name", name},
              {"owner", options.owner},
              {"description", std::string(description_head) + layer.source}}},
            {"spec", {{"grant", options.selector.value_or(json::object())}}},
        };
        RenderedObject rendered =
            render_imported_object("secrets/" + name + ".toml", document, layer.warnings);
        layer.files.emplace_back(std::move(rendered.path), std::move(rendered.text));
    }
}

ImportedLayer build_layer_with_secrets(const NewLayer& layer, const ImportOptions& options,
                                       std::vector<std::string> secrets) {
    ImportedLayer out = build_imported_layer(layer, options);
    out.secrets = std::move(secrets);
    add_secret_files(out, options);
    return out;
}

}  // namespace cv::spec
