#include "desktop/state.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "ai/ai.hpp"
#include "workspace/secrets.hpp"

namespace kestov::desktop {
namespace {

// The flag is taken out under the lock and raised after it: the job polling it never locks.
template <class Slot>
void take_and_raise(Slot& slot) {
  Flag flag;
  {
    std::lock_guard guard(slot.lock);
    flag = std::exchange(slot.flag, nullptr);
  }
  if (flag) raise(flag);
}

}  // namespace

void cancel_login(LoggingIn& logging_in) { take_and_raise(logging_in); }

void stop_load(LoadSlot& load) { take_and_raise(load); }

std::string live_account(std::string_view url, std::string_view dir) {
  std::string folder(dir);
  std::error_code code;
  // An empty text would resolve to the working folder; it names no folder, so it stays.
  if (!dir.empty()) {
    auto canonical = std::filesystem::canonical(std::filesystem::path(folder), code);
    if (!code) folder = canonical.string();
  }
  std::string account = "live\n";
  account.append(url).append("\n").append(folder);
  return account;
}

Result<Provider> ai_key(std::string_view kind, std::string_view base_url, std::string_view model,
                        secrets::SecretStore& store) {
  auto checked = ai::check_url(base_url);
  if (!checked) return fail(std::move(checked).error());
  auto key = store.get(ai::key_account(*checked));
  if (!key) return fail(std::move(key).error());
  return Provider{std::string(kind), std::string(base_url), std::string(model), std::move(*key)};
}

}  // namespace kestov::desktop
