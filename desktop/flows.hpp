#pragma once
// The flow commands: saved flows of a collection listed, loaded, saved and deleted as the
// flows panel edits them, and steps (saved or not) run with the desktop's context and the
// folder's jar.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::flows {

// `dir`: the names of the collection's saved flows.
Result<Json> flow_list(Context& context, Args& args);
// `dir`, `name`: the flow record {"steps": […]}, each step with only the members it sets.
Result<Json> flow_load(Context& context, Args& args);
// `dir`, `name`, `steps`: the flow record, or the list of its steps alone. Written whole (a
// temporary file, then rename), the `flows` folder made when missing; answers null.
Result<Json> flow_save(Context& context, Args& args);
// `dir`, `name`: removes the flow's file; answers null.
Result<Json> flow_delete(Context& context, Args& args);
// `dir`, `steps` (as for flow_save), `env` (or null), `globals`, `changes`, `approved`:
// {"report", "changes"}, and "error" when the run was cut short by the step limit or the
// folder's cookie file could not be written; the steps that ran are reported either way.
Body flow_run(Context& context, Args args);

}  // namespace kestov::desktop::flows
