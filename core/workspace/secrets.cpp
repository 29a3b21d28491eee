#include "workspace/secrets.hpp"

#include <memory>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "base/text.hpp"

namespace kestov::secrets {
namespace {

// Items are matched on service and account alone, so entries made by other tools with the
// same two attributes (secret-tool, for one) are found too.
const SecretSchema kSchema = {
    "dev.kestov.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct Free {
  void operator()(GError* error) const { g_error_free(error); }
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
  void operator()(SecretValue* value) const { secret_value_unref(value); }
  void operator()(SecretService* service) const { g_object_unref(service); }
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::unexpected<Error> keychain_error(std::string_view description) {
  return fail(Error::message(fmt::format("keychain: {}", description)));
}

// An unreachable service, a missing default keyring and a locked one all mean the storage
// cannot be reached; anything else the service reports is its own failure.
std::unexpected<Error> from_gerror(const GError* error) {
  std::string words = error ? error->message : "unknown error";
  for (char& c : words) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const bool no_access =
      error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT));
  return keychain_error(fmt::format(
      "{}{}", no_access ? "Couldn't access platform secure storage: "
                        : "Platform secure storage failure: ",
      words));
}

// D-Bus carries attributes as NUL-terminated UTF-8, so anything else could silently name a
// different item; such texts are refused before the service is asked.
Result<void> check_attribute(std::string_view name, std::string_view value) {
  const auto invalid = [&](std::string_view why) {
    return keychain_error(fmt::format("Attribute {} is invalid: {}", name, why));
  };
  if (value.empty()) return invalid("cannot be empty");
  if (value.find('\0') != std::string_view::npos) return invalid("cannot contain NUL");
  if (!text::is_valid_utf8(value)) return invalid("is not UTF-8");
  return {};
}

// The attributes that name one item; the table owns copies of the texts.
Result<Owned<GHashTable>> identity(std::string_view service, std::string_view account) {
  if (auto ok = check_attribute("user", account); !ok) return fail(ok.error());
  if (auto ok = check_attribute("service", service); !ok) return fail(ok.error());
  Owned<GHashTable> attributes(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
  g_hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      g_strndup(service.data(), service.size()));
  g_hash_table_insert(attributes.get(), const_cast<char*>("account"),
                      g_strndup(account.data(), account.size()));
  return attributes;
}

// The items for `account`; empty when there are none. A locked item fails the search: it is
// reported, never answered by asking the user to unlock (there may be nobody to ask).
Result<Owned<GList>> search(std::string_view service_name, std::string_view account,
                            SecretSearchFlags flags) {
  auto attributes = identity(service_name, account);
  if (!attributes) return fail(attributes.error());
  GError* raw = nullptr;
  Owned<SecretService> service(
      secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  Owned<GError> error(raw);
  if (!service) return from_gerror(error.get());
  Owned<GList> items(secret_service_search_sync(service.get(), &kSchema, attributes->get(),
                                                flags, nullptr, &raw));
  error.reset(raw);
  if (error) return from_gerror(error.get());
  for (GList* link = items.get(); link; link = link->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(link->data))) {
      return keychain_error("Couldn't access platform secure storage: the keyring is locked");
    }
  }
  return items;
}

std::string label_for(std::string_view account) {
  std::string label = fmt::format("Kestov: {}", account);
  for (char& c : label) {
    if (c == '\n') c = ' ';
  }
  return label;
}

// Other tools may have stored items for the same account (secret-tool, or an older client
// with attributes of its own); the most recently changed one holds the current value.
SecretItem* newest(GList* items) {
  SecretItem* best = nullptr;
  for (GList* link = items; link; link = link->next) {
    auto* item = static_cast<SecretItem*>(link->data);
    if (!best || secret_item_get_modified(item) > secret_item_get_modified(best)) best = item;
  }
  return best;
}

// Deletes every item of the account but `keep`; a failed deletion is reported.
Result<void> remove_others(GList* items, SecretItem* keep) {
  for (GList* link = items; link; link = link->next) {
    auto* item = static_cast<SecretItem*>(link->data);
    if (item == keep) continue;
    GError* raw = nullptr;
    const gboolean deleted = secret_item_delete_sync(item, nullptr, &raw);
    Owned<GError> error(raw);
    if (!deleted || error) return from_gerror(error.get());
  }
  return {};
}

// The item of the account that holds exactly `value` and our own attributes, if any.
SecretItem* holding(GList* items, std::string_view value) {
  for (GList* link = items; link; link = link->next) {
    auto* item = static_cast<SecretItem*>(link->data);
    Owned<SecretValue> secret(secret_item_get_secret(item));
    if (!secret) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret.get(), &length);
    std::unique_ptr<gchar, decltype(&g_free)> schema(secret_item_get_schema_name(item), &g_free);
    if (std::string_view(bytes ? bytes : "", length) == value && schema &&
        std::string_view(schema.get()) == kSchema.name) {
      return item;
    }
  }
  return nullptr;
}

}  // namespace

Result<std::optional<std::string>> Keychain::get(std::string_view account) {
  auto items = search(service_, account, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS));
  if (!items) return fail(items.error());
  if (!*items) return std::optional<std::string>();
  auto* item = newest(items->get());
  Owned<SecretValue> value(secret_item_get_secret(item));
  if (!value) return keychain_error("Platform secure storage failure: the secret was not loaded");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string text(bytes ? bytes : "", length);
  if (!text::is_valid_utf8(text)) return keychain_error("Data is not UTF-8 encoded");
  return std::optional<std::string>(std::move(text));
}

Result<void> Keychain::set(std::string_view account, std::string_view value) {
  auto id = identity(service_, account);
  if (!id) return fail(id.error());
  Owned<SecretValue> secret(secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                             "text/plain"));
  const std::string label = label_for(account);
  GError* raw = nullptr;
  // Storing replaces an item with the same attributes, so the account keeps one item.
  const gboolean stored = secret_password_storev_binary_sync(
      &kSchema, id->get(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(),
      nullptr, &raw);
  Owned<GError> error(raw);
  if (!stored || error) return from_gerror(error.get());
  // Storing replaces only an item with exactly our attributes; items other tools made for the
  // account stay, and one of them could later be read as the value. The account keeps the
  // item just stored and nothing else.
  auto items = search(service_, account, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS));
  if (!items) return fail(items.error());
  SecretItem* keep = holding(items->get(), value);
  if (!keep) return keychain_error("Platform secure storage failure: the stored item was not found");
  return remove_others(items->get(), keep);
}

Result<void> Keychain::remove(std::string_view account) {
  // Each item is deleted and checked here: the one-call clear of libsecret answers "nothing
  // deleted" for a locked item, which would report a failed deletion as success.
  auto items = search(service_, account, SECRET_SEARCH_ALL);
  if (!items) return fail(items.error());
  for (GList* link = items->get(); link; link = link->next) {
    GError* raw = nullptr;
    const gboolean deleted = secret_item_delete_sync(static_cast<SecretItem*>(link->data),
                                                     nullptr, &raw);
    Owned<GError> error(raw);
    if (!deleted || error) return from_gerror(error.get());
  }
  return {};
}

Result<std::optional<std::string>> MemoryStore::get(std::string_view account) {
  calls.push_back(fmt::format("get {}", account));
  if (auto ok = check_attribute("user", account); !ok) return fail(ok.error());
  if (broken.contains(account)) return fail(Error::message(std::string(kFailure)));
  auto found = items.find(account);
  if (found == items.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

Result<void> MemoryStore::set(std::string_view account, std::string_view value) {
  calls.push_back(fmt::format("set {}", account));
  if (auto ok = check_attribute("user", account); !ok) return fail(ok.error());
  if (broken.contains(account)) return fail(Error::message(std::string(kFailure)));
  items.insert_or_assign(std::string(account), std::string(value));
  return {};
}

Result<void> MemoryStore::remove(std::string_view account) {
  calls.push_back(fmt::format("remove {}", account));
  if (auto ok = check_attribute("user", account); !ok) return fail(ok.error());
  if (broken.contains(account)) return fail(Error::message(std::string(kFailure)));
  if (auto found = items.find(account); found != items.end()) items.erase(found);
  return {};
}

}  // namespace kestov::secrets
