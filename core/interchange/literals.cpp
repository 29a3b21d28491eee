#include "interchange/literals.hpp"

#include <map>
#include <system_error>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "model/request.hpp"
#include "workspace/environments.hpp"
#include "workspace/leaks.hpp"
#include "workspace/storage.hpp"

namespace kestov::literals {
namespace {

bool literal(std::string_view value) {
  return !text::trim(value).empty() && value.find("{{") == std::string_view::npos &&
         value != leaks::kPlaceholder;
}

class Taken {
 public:
  // The variable that holds `value`, preferring `name`; reuses one that holds the same value.
  std::string hold(const std::string& name, const std::string& value) {
    for (std::size_t n = 1;; ++n) {
      const std::string candidate = n == 1 ? name : fmt::format("{}_{}", name, n);
      const auto found = values_.find(candidate);
      if (found == values_.end()) {
        values_.emplace(candidate, value);
        out_.push_back({candidate, value, true});
        return candidate;
      }
      if (found->second == value) return candidate;
    }
  }

  // Replaces a literal secret in place by a reference to its variable.
  void replace(std::string& value, const std::string& name) {
    if (!literal(value)) return;
    value = "{{" + hold(name, value) + "}}";
  }

  std::vector<environments::Variable> out_;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

void take_auth(model::Auth& auth, Taken& taken) {
  if (auto* bearer = std::get_if<model::auth::Bearer>(&auth)) taken.replace(bearer->token, "token");
  if (auto* basic = std::get_if<model::auth::Basic>(&auth))
    taken.replace(basic->password, "password");
  if (auto* key = std::get_if<model::auth::ApiKey>(&auth)) taken.replace(key->value, "apikey");
  if (auto* oauth = std::get_if<model::auth::OAuth2>(&auth)) {
    taken.replace(oauth->client_secret, "client_secret");
  }
  if (auto* code = std::get_if<model::auth::OAuth2Code>(&auth)) {
    taken.replace(code->client_secret, "client_secret");
  }
}

}  // namespace

std::vector<environments::Variable> take(model::Collection& collection) {
  Taken taken;
  for (auto& [key, value] : collection.variables) {
    if (!leaks::sensitive(key) || !literal(value)) continue;
    // The requests already refer to the variable by this key; it must keep it.
    taken.hold(key, value);
    value = std::string(leaks::kPlaceholder);
  }
  for (auto& [folder, request] : collection.requests) {
    if (request.auth) take_auth(*request.auth, taken);
    for (model::Header& header : request.headers) {
      if (leaks::sensitive(header.key)) taken.replace(header.value, text::ascii_lower(header.key));
    }
  }
  return std::move(taken.out_);
}

namespace {

bool taken(const std::filesystem::path& file) {
  std::error_code error;
  return std::filesystem::symlink_status(file, error).type() !=
         std::filesystem::file_type::not_found;
}

}  // namespace

Result<std::optional<Kept>> keep(const std::filesystem::path& root,
                                 model::Collection& collection, secrets::SecretStore& store) {
  std::vector<environments::Variable> secrets = take(collection);
  if (secrets.empty()) return std::optional<Kept>();
  const std::size_t count = secrets.size();
  const std::string base = storage::slug(collection.name.empty() ? "imported" : collection.name);
  for (int n = 1; n <= kMaxEnvironmentNames; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (taken(environments::file(root, name))) continue;
    auto saved = environments::save(root, {name, std::move(secrets)}, std::nullopt, store);
    if (!saved) return fail(std::move(saved).error());
    return std::optional<Kept>(Kept{std::move(name), count});
  }
  return fail(Error::message(fmt::format("environments `{}` to `{}-{}` all exist already", base,
                                         base, kMaxEnvironmentNames)));
}

}  // namespace kestov::literals
