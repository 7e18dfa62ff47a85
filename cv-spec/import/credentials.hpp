// Credentials never travel into imported spec files: every credential an importer meets in an
// instance's options becomes a reference to a new Secret without a value, and a warning tells the
// user to set it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cv-spec/import/import_helpers.hpp"

namespace cv::spec {

// Whether an option of this key holds a credential (password, token, api_key, *_secret, ...); the
// key is compared in ASCII lower case.
bool is_credential_key(std::string_view key);

// Whether a text is a URL with a password in its user information (scheme://user:password@host).
bool is_url_with_password(std::string_view text);

// How an agent writes a value it takes from outside its file, which a credential's warning names
// as "a keystore or environment reference" rather than "a value in the file".
enum class OutsideReferences {
    // A text beginning with "${": the beats' keystore and environment, and the other agents'.
    braced,
    // A text beginning with "$" and a name (a letter or "_") or "{": Telegraf's environment ("$$"
    // stands for a "$" of the value).
    dollar,
};

// The Secret names handed out in one import call (they are unique across its layers).
class CredentialPass {
  public:
    explicit CredentialPass(OutsideReferences references = OutsideReferences::braced)
        : references_(references) {}

    // Replaces every credential anywhere in `options` by { secretRef = NAME }, NAME made of the
    // layer name, the instance key and the key path. Appends NAME to `secrets` and the warning
    // "{instance}: {key path} ({description}) is now Secret {NAME}: set its value".
    void move_credentials(std::string_view layer_name, std::string_view instance_key, nlohmann::json& options,
                          std::vector<std::string>& secrets, std::vector<std::string>& warnings);

    // The same with the Secret names made of `name_parts` and the key path, and the warnings
    // beginning with `label` (a Route's output options: its output name for both).
    void move_credentials(const std::vector<std::string>& name_parts, std::string_view label,
                          nlohmann::json& options, std::vector<std::string>& secrets,
                          std::vector<std::string>& warnings);

    // A new unique Secret name made of `parts` (characters outside A-Za-z0-9_ become "_").
    std::string secret_name(const std::vector<std::string>& parts);

  private:
    void walk(const std::vector<std::string>& name_parts, std::string_view label, nlohmann::json& value,
              std::vector<std::string>& path, std::vector<std::string>& secrets,
              std::vector<std::string>& warnings);

    OutsideReferences references_;
    std::set<std::string> used_;
};

// Renders one Secret document per name of `layer.secrets` into `layer.files` at
// "secrets/{name}.toml" (description "Credential imported from {source}", grant = the selector or
// an empty table); findings of their check go to the layer's warnings.
void add_secret_files(ImportedLayer& layer, const ImportOptions& options);

// The same for the given names only, with the description "{description_head}{source}".
void add_secret_files(ImportedLayer& layer, const ImportOptions& options,
                      const std::vector<std::string>& names, std::string_view description_head);

// build_imported_layer of `layer`, then its `secrets` and their Secret files.
ImportedLayer build_layer_with_secrets(const NewLayer& layer, const ImportOptions& options,
                                       std::vector<std::string> secrets);

}  // namespace cv::spec
