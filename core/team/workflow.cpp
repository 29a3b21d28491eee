/*
 * Builds a GitHub Actions workflow for a collection folder and creates it at the top of the
 * enclosing git repository. Control runs from `write`, which asks git for the top, works out the
 * folder's path below it and vets the names, through `secrets_of` and `render`, which make the
 * text, to `place`, which puts it on disk. Names must be vetted before they are formatted, because
 * the template inserts them without escaping. Creating the file is the last step, so an earlier
 * failure leaves the repository untouched.
 */
#include "team/workflow.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "team/git.hpp"
#include "workspace/environments.hpp"

namespace kestov::workflow {
namespace {

namespace stdfs = std::filesystem;

// Relative to the repository's top, the one place where GitHub looks for workflows.
constexpr std::string_view kWorkflowFolder = ".github/workflows";
constexpr std::string_view kWorkflowName = "kestov.yml";

// Builds the command-line program from the source the repository variable names, with the
// dependency versions that source's own install script pins.
constexpr std::string_view kInstall =
    "git clone --depth 1 \"$SOURCE\" \"$RUNNER_TEMP/kestov\" && cd \"$RUNNER_TEMP/kestov\" && "
    "sudo scripts/install-deps.sh && cmake --preset release -DBUILD_TESTING=OFF && "
    "cmake --build build/release --target kestov && "
    "sudo install -m 755 build/release/kestov /usr/local/bin/kestov";

// Removes the line end that git prints after a path. Spaces stay, since a folder's name may end in
// one.
std::string without_line_ends(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Maps a variable's key to the characters GitHub allows in a secret's name: ASCII letters become
// upper case, digits stay, and every other code point becomes one underscore. So "api-key" gives
// "API_KEY", and a non-ASCII letter gives a single "_", however many bytes it takes.
std::string secret_name(std::string_view key) {
  std::string out;
  for (const char32_t c : text::to_code_points(key)) {
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '_';
    }
  }
  return out;
}

// `secrets` is either empty or a whole env block with its own line end, so it fits between the
// step's name and its run key. Doubled braces are fmt's escape: four in the template leave the two
// that a GitHub expression needs. The install command lands in an unquoted YAML value, so it must
// never contain ": " or " #". The source address reaches the shell as an environment variable and
// is not pasted into the script.
std::string render(std::string_view glob, std::string_view secrets, std::string_view command) {
  return fmt::format(
      "# Runs the API collection daily and when it changes.\n"
      "# Set the repository variable KESTOV_REPOSITORY to the address of Kestov's source,\n"
      "# and add the KESTOV_* secrets named below.\n"
      "name: API tests\n"
      "on:\n"
      "  schedule:\n"
      "    - cron: \"30 2 * * *\" # 08:00 IST\n"
      "  push:\n"
      "    paths: ['{}']\n"
      "  workflow_dispatch:\n"
      "permissions:\n"
      "  contents: read\n"
      "jobs:\n"
      "  test:\n"
      "    runs-on: ubuntu-latest\n"
      "    steps:\n"
      "      - uses: actions/checkout@v4\n"
      "      - name: Install Kestov\n"
      "        env:\n"
      "          SOURCE: ${{{{ vars.KESTOV_REPOSITORY }}}}\n"
      "        run: {}\n"
      "      - name: Run collection\n"
      "{}"
      "        run: |\n"
      "          kestov {}\n",
      glob, kInstall, secrets, command);
}

// The relative folder, or the failure of working it out.
Result<std::string> relative_folder(const stdfs::path& folder, const std::string& top) {
  std::error_code error;
  // Both paths are resolved first, because a link in either would make the same place look
  // different and spoil the comparison. With the top at /r and the folder at /r/api/v1 the result
  // is "api/v1"; for the top itself it is ".".
  const stdfs::path real_folder = stdfs::canonical(folder, error);
  if (error) return fail(Error::io(error));
  const stdfs::path real_top = stdfs::canonical(top, error);
  if (error) return fail(Error::io(error));
  if (!fs::is_within(real_top, real_folder)) {
    return fail(Error::message("the folder is outside the repository"));
  }
  std::string relative = text::lossy_utf8(real_folder.lexically_relative(real_top).generic_string());
  if (relative.empty() || relative == ".") relative = ".";
  return relative;
}

// The secret section's lines and the command's overrides, from the environment's secret
// variables in file order.
Result<std::pair<std::string, std::string>> secrets_of(const stdfs::path& folder,
                                                       std::string_view env) {
  auto environment = environments::load(folder, env);
  if (!environment) return fail(std::move(environment).error());
  std::string lines, overrides;
  std::size_t index = 0;
  for (const environments::Variable& variable : environment->variables) {
    if (!variable.secret) continue;
    // Stricter than `safe_name` alone, as the key stands before "=" inside double quotes in the
    // shell command, where a quote, "$" or backtick would change its meaning. One unfit key fails
    // the whole write.
    if (!safe_name(variable.key) || variable.key.find_first_of("/ ") != std::string::npos) {
      return fail(Error::message(fmt::format(
          "rename the secret `{}`: use letters, digits, `_`, `-` or `.`", variable.key)));
    }
    // The two strings are tied by the index, which counts secret variables only. A first secret
    // "token" gives KV_0, filled from secrets.KESTOV_TOKEN, and the override -e "token=$KV_0", so
    // the value itself never enters the file.
    lines += fmt::format("          KV_{}: ${{{{ secrets.KESTOV_{} }}}}\n", index,
                         secret_name(variable.key));
    overrides += fmt::format(" -e \"{}=$KV_{}\"", variable.key, index);
    ++index;
  }
  // Without secrets the env header is left out as well, since a header with nothing below it would
  // be an empty key.
  if (lines.empty()) return std::pair<std::string, std::string>();
  return std::pair{"        env:\n" + lines, overrides};
}

// Writes the new file at `top`/.github/workflows/kestov.yml: every folder on the way is examined without
// following a link out of the repository, and the file is created without replacing anything
// (a link left there, even a dangling one, counts as taken).
Result<void> place(const std::string& top, const stdfs::path& shown, std::string_view content) {
  const auto taken = [&] {
    return fail(Error::message(
        fmt::format("{} already exists, so it was left alone", text::lossy_utf8(shown.string()))));
  };
  auto where = fs::resolve_under(top, kWorkflowFolder);
  if (!where) {
    // An I/O failure is passed on as it is; any other kind is reported as a path leading out of
    // the repository.
    if (where.error().kind() == Error::Kind::Io) return fail(std::move(where).error());
    return fail(Error::message(fmt::format("{} leads out of the repository, so it was left alone",
                                           text::lossy_utf8(shown.string()))));
  }
  const stdfs::path target = *where / kWorkflowName;
  std::error_code error;
  // Asked before any folder is made, so a refusal here changes nothing on disk.
  if (stdfs::exists(stdfs::symlink_status(target, error))) return taken();
  stdfs::create_directories(*where, error);
  if (error) return fail(Error::io(error));
  auto created = fs::create_new(target, content);
  // Another process may create the file after the test above. Exclusive creation catches that, and
  // the caller gets the same message.
  if (!created && fs::already_exists(created.error())) return taken();
  return created;
}

}  // namespace

// A leading "-" is refused because the program could read the name as an option, and a single
// quote because it would end the quoted shell word: "my api/v1" passes, "it's" does not. Only the
// start of the whole name is tested for "-", not each path segment.
bool safe_name(std::string_view name) {
  if (name.empty() || name.starts_with('-')) return false;
  for (const char32_t c : text::to_code_points(name)) {
    const bool allowed = text::is_alphanumeric(c) || c == ' ' || c == '_' || c == '-' ||
                         c == '.' || c == '/';
    if (!allowed) return false;
  }
  return true;
}

Result<stdfs::path> write(const stdfs::path& folder, std::optional<std::string_view> env) {
  // Through the runner, with its fixed options, environment and time limit like every call.
  auto asked = git::execute(folder, {"rev-parse", "--show-toplevel"});
  // Two separate failures: git could not be run at all, or it ran and found no repository here.
  if (!asked) return fail(std::move(asked).error());
  if (!asked->success) return fail(Error::message("start Git for this folder first"));
  const std::string top = without_line_ends(asked->out);
  auto relative = relative_folder(folder, top);
  if (!relative) return fail(std::move(relative).error());
  if (!safe_name(*relative) || (env && !safe_name(*env))) {
    return fail(Error::message(
        "the folder or environment name has characters a workflow file cannot hold safely"));
  }
  const std::string glob = *relative == "." ? "**" : fmt::format("{}/**", *relative);
  std::string command = fmt::format("test '{}' --junit results.xml", *relative);
  std::string secrets;
  if (env) {
    command += fmt::format(" --env '{}'", *env);
    auto found = secrets_of(folder, *env);
    if (!found) return fail(std::move(found).error());
    secrets = std::move(found->first);
    // For the folder "api", the environment "staging" and one secret, the command is now: test
    // 'api' --junit results.xml --env 'staging' -e "token=$KV_0".
    command += found->second;
  }
  const stdfs::path shown = stdfs::path(top) / kWorkflowFolder / kWorkflowName;
  auto placed = place(top, shown, render(glob, secrets, command));
  if (!placed) return fail(std::move(placed).error());
  return shown;
}

}  // namespace kestov::workflow
