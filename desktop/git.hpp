#pragma once
// The git commands of the window, the secret scan and the review page: each reads its
// arguments, runs its core operation on the blocking pool and answers.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::git {

Body git_status(Context& context, Args args);
Body git_init(Context& context, Args args);
Body git_set_remote(Context& context, Args args);
Body git_clone(Context& context, Args args);
Body git_suspects(Context& context, Args args);
Body git_commit(Context& context, Args args);
Body git_pull(Context& context, Args args);
Body git_push(Context& context, Args args);
Body git_switch(Context& context, Args args);
Body git_history(Context& context, Args args);
Body git_diff(Context& context, Args args);
Body git_version(Context& context, Args args);
Body open_review(Context& context, Args args);

}  // namespace kestov::desktop::git
