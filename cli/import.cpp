/*
 * Reads another tool's export once and branches on what it held, an environment or a collection,
 * each saved by its own function. Reading comes first, so an unreadable source ends the command
 * before anything is saved. Names, values and warnings taken from the source pass through
 * text::printable before they are shown.
 */
#include "cli/import.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/text.hpp"
#include "interchange/importers.hpp"
#include "interchange/literals.hpp"
#include "workspace/environments.hpp"
#include "workspace/secrets.hpp"
#include "workspace/storage.hpp"

namespace kestov {
namespace {

namespace stdfs = std::filesystem;

Command import_environment(const stdfs::path& root, const environments::EnvFile& environment) {
  // Static, so it is built on the first call and lives until the process ends; an import that
  // holds a collection never builds this one.
  static secrets::Keychain keychain;
  auto saved = environments::save(root, environment, std::nullopt, keychain);
  if (!saved) return fail(std::move(saved).error());
  fmt::print(stdout, "Imported the environment '{}'\n", text::printable(environment.name));
  return Exit::Success;
}

// `root` is where the files go; `typed` is the same folder as the user wrote it, used only in the
// message.
Command import_collection(const stdfs::path& root, const std::string& typed,
                          importers::Collection collection) {
  static secrets::Keychain keychain;
  // Before any request file, so a keychain that cannot be reached leaves nothing behind.
  auto kept = literals::keep(root, collection, keychain);
  if (!kept) return fail(std::move(kept).error());
  auto written = storage::save_collection(collection, root);
  if (!written) return fail(std::move(written).error());
  fmt::print(stdout, "Imported '{}': {} requests -> {}\n", text::printable(collection.name),
             written->size(), typed);
  // There are two layers here: a failed Result has already returned above, and the value inside it
  // may still be empty, in which case no secrets line is printed.
  if (*kept) {
    fmt::print(stdout, "secrets: {} values went to this machine's keychain; use --env {}\n",
               (*kept)->count, (*kept)->environment);
  }
  // A variable host with the value api.test prints "pass it with -e host=<value> (the file says
  // api.test)".
  for (const auto& [key, value] : collection.variables) {
    fmt::print(stdout, "variable: pass it with -e {}=<value> (the file says {})\n", text::printable(key),
               text::printable(value));
  }
  // The warnings follow the lines above also where both streams go to one pipe or file, whose
  // standard output would otherwise be written only at the end.
  std::fflush(stdout);
  for (const std::string& warning : collection.warnings) {
    fmt::print(stderr, "warning: {}\n", text::printable(warning));
  }
  return Exit::Success;
}

}  // namespace

boost::asio::awaitable<Command> import_main(Words words) {
  auto imported = importers::read(words[1]);
  if (!imported) co_return fail(std::move(imported).error());
  const stdfs::path root = words[2];
  if (auto* environment = std::get_if<environments::EnvFile>(&*imported)) {
    co_return import_environment(root, *environment);
  }
  // std::get throws when the variant holds another type, so a further kind of import needs its own
  // branch before this line.
  co_return import_collection(root, words[2],
                              std::move(std::get<importers::Collection>(*imported)));
}

}  // namespace kestov
