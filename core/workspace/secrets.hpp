#pragma once
// Secret values behind one small interface: the platform's secure storage (the Secret Service
// through libsecret) for the programs, an in-memory store for tests. Nothing is ever written
// in the clear as a fallback.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kestov::secrets {

// The service attribute every item carries, shared by both programs so a secret saved by one
// is found by the other. Changing it orphans every stored secret.
inline constexpr std::string_view kService = "dev.kestov.app";

// Callers hold a store by reference and never own it. Accounts are opaque, non-empty texts;
// every failure is a plain-kind error whose text begins "keychain: ".
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The value stored for `account`, or absent when there is none.
  [[nodiscard]] virtual Result<std::optional<std::string>> get(std::string_view account) = 0;
  // Afterwards exactly one item for `account` holds `value` (an empty value is a value).
  [[nodiscard]] virtual Result<void> set(std::string_view account, std::string_view value) = 0;
  // Deletes the item for `account`; a missing item is success.
  [[nodiscard]] virtual Result<void> remove(std::string_view account) = 0;
};

// The user's default keyring through the Secret Service. Stateless: instances are
// interchangeable and may be used from several threads at once; each call blocks until the
// service answers. A locked keyring or an unreachable service fails with "keychain: Couldn't
// access platform secure storage: " and the service's words; reading and deleting never ask
// the user to unlock.
class Keychain final : public SecretStore {
 public:
  // `service` exists for tests; the programs use the default.
  explicit Keychain(std::string service = std::string(kService)) : service_(std::move(service)) {}
  [[nodiscard]] Result<std::optional<std::string>> get(std::string_view account) override;
  [[nodiscard]] Result<void> set(std::string_view account, std::string_view value) override;
  [[nodiscard]] Result<void> remove(std::string_view account) override;

 private:
  std::string service_;
};

// A store in memory for tests: records every call and can be told to fail for some accounts.
class MemoryStore final : public SecretStore {
 public:
  [[nodiscard]] Result<std::optional<std::string>> get(std::string_view account) override;
  [[nodiscard]] Result<void> set(std::string_view account, std::string_view value) override;
  [[nodiscard]] Result<void> remove(std::string_view account) override;

  std::map<std::string, std::string, std::less<>> items;
  // "get ACCOUNT", "set ACCOUNT" or "remove ACCOUNT" for each call, in call order.
  std::vector<std::string> calls;
  // Every operation on these accounts fails with kFailure.
  std::set<std::string, std::less<>> broken;
  static constexpr std::string_view kFailure =
      "keychain: Platform secure storage failure: test failure";
};

}  // namespace kestov::secrets
