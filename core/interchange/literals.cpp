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

// A template tag ("{% response ... %}" of Insomnia) is worked out at send time from another
// response: it names where a value comes from, it holds none.
bool literal(std::string_view value) {
  return !text::trim(value).empty() && value.find("{{") == std::string_view::npos &&
         value.find("{%") == std::string_view::npos && value != leaks::kPlaceholder;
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

  // Replaces a literal secret in place by a reference to its variable; `place` names where it
  // stood, for the warning when it has to go back.
  void replace(std::string& value, const std::string& name, std::string place) {
    if (!literal(value)) return;
    std::string original = value;
    value = "{{" + hold(name, value) + "}}";
    places_.push_back({&value, std::move(original), std::move(place)});
  }

  // Puts every replaced value back as the source had it; returns where each one stood.
  std::vector<std::string> undo() {
    std::vector<std::string> out;
    for (Place& place : places_) {
      *place.value = std::move(place.original);
      out.push_back(std::move(place.label));
    }
    places_.clear();
    return out;
  }

  std::vector<environments::Variable> out_;

 private:
  struct Place {
    std::string* value;  // inside the collection, whose lists do not change meanwhile
    std::string original;
    std::string label;
  };
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<Place> places_;
};

void take_auth(model::Auth& auth, const std::string& label, Taken& taken) {
  const auto place = [&label](std::string_view what) { return fmt::format("{}: {}", label, what); };
  if (auto* bearer = std::get_if<model::auth::Bearer>(&auth)) {
    taken.replace(bearer->token, "token", place("the token"));
  }
  if (auto* basic = std::get_if<model::auth::Basic>(&auth)) {
    taken.replace(basic->password, "password", place("the password"));
  }
  if (auto* key = std::get_if<model::auth::ApiKey>(&auth)) {
    taken.replace(key->value, "apikey", place("the API key"));
  }
  if (auto* oauth = std::get_if<model::auth::OAuth2>(&auth)) {
    taken.replace(oauth->client_secret, "client_secret", place("the client secret"));
  }
  if (auto* code = std::get_if<model::auth::OAuth2Code>(&auth)) {
    taken.replace(code->client_secret, "client_secret", place("the client secret"));
  }
}

void take_into(model::Collection& collection, Taken& taken) {
  for (auto& [key, value] : collection.variables) {
    if (!leaks::sensitive(key) || !literal(value)) continue;
    // The requests already refer to the variable by this key; it must keep it. Its value is
    // stored nowhere else, so it is never shown again, whatever becomes of the others.
    taken.hold(key, value);
    value = std::string(leaks::kPlaceholder);
  }
  for (auto& [folder, request] : collection.requests) {
    const std::string label = text::printable(request.name.empty() ? request.url : request.name);
    if (request.auth) take_auth(*request.auth, label, taken);
    for (model::Header& header : request.headers) {
      if (leaks::sensitive(header.key)) {
        taken.replace(header.value, text::ascii_lower(header.key),
                      fmt::format("{}: the header {}", label, text::printable(header.key)));
      }
    }
  }
}

}  // namespace

std::vector<environments::Variable> take(model::Collection& collection) {
  Taken taken;
  take_into(collection, taken);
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
  Taken held;
  take_into(collection, held);
  std::vector<environments::Variable> secrets = std::move(held.out_);
  if (secrets.empty()) return std::optional<Kept>();
  const std::size_t count = secrets.size();
  const std::string base = storage::slug(collection.name.empty() ? "imported" : collection.name);
  const std::filesystem::path folder = root / environments::kFolder;
  const bool had_folder = taken(folder);
  for (int n = 1; n <= kMaxEnvironmentNames; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (taken(environments::file(root, name))) continue;
    auto saved = environments::save(root, {name, std::move(secrets)}, std::nullopt, store);
    if (saved) return std::optional<Kept>(Kept{std::move(name), count});
    // Headless machines and containers have no keychain: the import still goes through, with
    // the values where the source had them, and nothing half-made stays behind.
    if (!had_folder) {
      std::error_code ignored;
      std::filesystem::remove(folder, ignored);  // only when empty
    }
    const std::string reason = text::printable(to_string(saved.error()));
    for (const std::string& place : held.undo()) {
      collection.warnings.push_back(fmt::format(
          "{} stays in the request file as the source had it: {}", place, reason));
    }
    return std::optional<Kept>();
  }
  return fail(Error::message(fmt::format("environments `{}` to `{}-{}` all exist already", base,
                                         base, kMaxEnvironmentNames)));
}

}  // namespace kestov::literals
