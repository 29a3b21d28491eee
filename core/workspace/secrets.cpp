#include "workspace/secrets.hpp"

#include <dlfcn.h>

#include <memory>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "base/text.hpp"

namespace kestov::secrets {
namespace {

// libsecret, and the GLib, GIO and D-Bus stack beneath it, are loaded at the first keychain
// call rather than at start-up: linked in, they cost every start of the program more than all
// its other libraries together, and most commands never read a secret. Only the headers are
// used at build time; every call goes through this table.
struct Library {
  decltype(&::secret_service_get_sync) service_get_sync;
  decltype(&::secret_service_search_sync) service_search_sync;
  decltype(&::secret_item_get_locked) item_get_locked;
  decltype(&::secret_item_get_secret) item_get_secret;
  decltype(&::secret_item_delete_sync) item_delete_sync;
  decltype(&::secret_value_new) value_new;
  decltype(&::secret_value_get) value_get;
  decltype(&::secret_value_unref) value_unref;
  decltype(&::secret_password_storev_binary_sync) password_storev_binary_sync;
  decltype(&::secret_error_get_quark) error_get_quark;
  decltype(&::g_dbus_error_quark) dbus_error_quark;
  decltype(&::g_io_error_quark) io_error_quark;
  decltype(&::g_error_matches) error_matches;
  decltype(&::g_error_free) error_free;
  decltype(&::g_hash_table_new_full) hash_table_new_full;
  decltype(&::g_hash_table_insert) hash_table_insert;
  decltype(&::g_hash_table_unref) hash_table_unref;
  decltype(&::g_str_hash) str_hash;
  decltype(&::g_str_equal) str_equal;
  decltype(&::g_strndup) strndup;
  decltype(&::g_free) free;
  decltype(&::g_list_free_full) list_free_full;
  decltype(&::g_object_unref) object_unref;
  decltype(&::secret_item_get_modified) item_get_modified;
  decltype(&::secret_item_get_schema_name) item_get_schema_name;
};

constexpr const char* kLibrary = "libsecret-1.so.0";

template <class Function>
bool resolve(void* handle, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

// Loads the library once per process; the text of the failure when it cannot be loaded. The
// library stays loaded until the process ends: GLib cannot be unloaded safely.
struct Loaded {
  Library library{};
  std::string failure;
};

Loaded load() {
  Loaded loaded;
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    loaded.failure = why != nullptr ? why : kLibrary;
    return loaded;
  }
  Library& l = loaded.library;
  const bool complete =
      resolve(handle, "secret_service_get_sync", l.service_get_sync) &&
      resolve(handle, "secret_service_search_sync", l.service_search_sync) &&
      resolve(handle, "secret_item_get_locked", l.item_get_locked) &&
      resolve(handle, "secret_item_get_secret", l.item_get_secret) &&
      resolve(handle, "secret_item_delete_sync", l.item_delete_sync) &&
      resolve(handle, "secret_value_new", l.value_new) &&
      resolve(handle, "secret_value_get", l.value_get) &&
      resolve(handle, "secret_value_unref", l.value_unref) &&
      resolve(handle, "secret_password_storev_binary_sync", l.password_storev_binary_sync) &&
      resolve(handle, "secret_error_get_quark", l.error_get_quark) &&
      resolve(handle, "g_dbus_error_quark", l.dbus_error_quark) &&
      resolve(handle, "g_io_error_quark", l.io_error_quark) &&
      resolve(handle, "g_error_matches", l.error_matches) &&
      resolve(handle, "g_error_free", l.error_free) &&
      resolve(handle, "g_hash_table_new_full", l.hash_table_new_full) &&
      resolve(handle, "g_hash_table_insert", l.hash_table_insert) &&
      resolve(handle, "g_hash_table_unref", l.hash_table_unref) &&
      resolve(handle, "g_str_hash", l.str_hash) && resolve(handle, "g_str_equal", l.str_equal) &&
      resolve(handle, "g_strndup", l.strndup) && resolve(handle, "g_free", l.free) &&
      resolve(handle, "g_list_free_full", l.list_free_full) &&
      resolve(handle, "g_object_unref", l.object_unref) &&
      resolve(handle, "secret_item_get_modified", l.item_get_modified) &&
      resolve(handle, "secret_item_get_schema_name", l.item_get_schema_name);
  if (!complete) {
    const char* why = dlerror();
    loaded.failure = why != nullptr ? why : kLibrary;
  }
  return loaded;
}

// The loaded library, or the failure every keychain call then reports.
Result<const Library*> library();

// Only reached after library() succeeded, which every keychain path checks first.
const Library& api() { return **library(); }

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
  void operator()(GError* error) const { api().error_free(error); }
  void operator()(GHashTable* table) const { api().hash_table_unref(table); }
  void operator()(SecretValue* value) const { api().value_unref(value); }
  void operator()(SecretService* service) const { api().object_unref(service); }
  void operator()(GList* items) const { api().list_free_full(items, api().object_unref); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::unexpected<Error> keychain_error(std::string_view description) {
  return fail(Error::message(fmt::format("keychain: {}", description)));
}

Result<const Library*> library() {
  static const Loaded kLoaded = load();
  if (!kLoaded.failure.empty()) {
    return keychain_error(
        fmt::format("Couldn't access platform secure storage: {}", kLoaded.failure));
  }
  return &kLoaded.library;
}

// An unreachable service, a missing default keyring and a locked one all mean the storage
// cannot be reached; anything else the service reports is its own failure.
std::unexpected<Error> from_gerror(const GError* error) {
  std::string words = error ? error->message : "unknown error";
  for (char& c : words) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const Library& l = api();
  const GQuark secret_error = l.error_get_quark();
  const bool no_access =
      error && (error->domain == l.dbus_error_quark() || error->domain == l.io_error_quark() ||
                l.error_matches(error, secret_error, SECRET_ERROR_IS_LOCKED) ||
                l.error_matches(error, secret_error, SECRET_ERROR_NO_SUCH_OBJECT));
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
  auto loaded = library();
  if (!loaded) return fail(loaded.error());
  const Library& l = **loaded;
  Owned<GHashTable> attributes(l.hash_table_new_full(l.str_hash, l.str_equal, nullptr, l.free));
  l.hash_table_insert(attributes.get(), const_cast<char*>("service"),
                      l.strndup(service.data(), service.size()));
  l.hash_table_insert(attributes.get(), const_cast<char*>("account"),
                      l.strndup(account.data(), account.size()));
  return attributes;
}

// The items for `account`; empty when there are none. A locked item fails the search: it is
// reported, never answered by asking the user to unlock (there may be nobody to ask).
Result<Owned<GList>> search(std::string_view service_name, std::string_view account,
                            SecretSearchFlags flags) {
  auto attributes = identity(service_name, account);
  if (!attributes) return fail(attributes.error());
  GError* raw = nullptr;
  const Library& l = api();
  Owned<SecretService> service(l.service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
  Owned<GError> error(raw);
  if (!service) return from_gerror(error.get());
  Owned<GList> items(l.service_search_sync(service.get(), &kSchema, attributes->get(), flags,
                                           nullptr, &raw));
  error.reset(raw);
  if (error) return from_gerror(error.get());
  for (GList* link = items.get(); link; link = link->next) {
    if (l.item_get_locked(static_cast<SecretItem*>(link->data))) {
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
    if (!best || api().item_get_modified(item) > api().item_get_modified(best)) best = item;
  }
  return best;
}

// Deletes every item of the account but `keep`; a failed deletion is reported.
Result<void> remove_others(GList* items, SecretItem* keep) {
  for (GList* link = items; link; link = link->next) {
    auto* item = static_cast<SecretItem*>(link->data);
    if (item == keep) continue;
    GError* raw = nullptr;
    const gboolean deleted = api().item_delete_sync(item, nullptr, &raw);
    Owned<GError> error(raw);
    if (!deleted || error) return from_gerror(error.get());
  }
  return {};
}

// The item of the account that holds exactly `value` and our own attributes, if any.
SecretItem* holding(GList* items, std::string_view value) {
  for (GList* link = items; link; link = link->next) {
    auto* item = static_cast<SecretItem*>(link->data);
    Owned<SecretValue> secret(api().item_get_secret(item));
    if (!secret) continue;
    gsize length = 0;
    const gchar* bytes = api().value_get(secret.get(), &length);
    std::unique_ptr<gchar, void (*)(gpointer)> schema(api().item_get_schema_name(item), api().free);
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
  Owned<SecretValue> value(api().item_get_secret(item));
  if (!value) return keychain_error("Platform secure storage failure: the secret was not loaded");
  gsize length = 0;
  const gchar* bytes = api().value_get(value.get(), &length);
  std::string text(bytes ? bytes : "", length);
  if (!text::is_valid_utf8(text)) return keychain_error("Data is not UTF-8 encoded");
  return std::optional<std::string>(std::move(text));
}

Result<void> Keychain::set(std::string_view account, std::string_view value) {
  auto id = identity(service_, account);
  if (!id) return fail(id.error());
  const Library& l = api();
  Owned<SecretValue> secret(l.value_new(value.data(), static_cast<gssize>(value.size()),
                                        "text/plain"));
  const std::string label = label_for(account);
  GError* raw = nullptr;
  // Storing replaces an item with the same attributes, so the account keeps one item.
  const gboolean stored = l.password_storev_binary_sync(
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
    const gboolean deleted = api().item_delete_sync(static_cast<SecretItem*>(link->data),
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
