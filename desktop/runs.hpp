#pragma once
// The collection runner's commands: a folder run as a test suite (optionally once per row of a
// data file) with the desktop's context, and its report written as JUnit XML or HTML.

#include "desktop/dispatcher.hpp"

namespace kestov::desktop::runs {

// `dir`, `folder` (or null), `env` (or null), `globals`, `changes`, `dataFile` (or null),
// `approved`: {"report", "changes"}, and "error" when the run went through but the folder's
// cookie file could not be written afterwards. A failing request is a failed item, never the
// command's error.
Body run_collection(Context& context, Args args);
// `file`, `report`: JUnit XML when the name ends in ".xml" exactly, else HTML, written whole
// (a temporary file, then rename) wherever the user chose. Answers null.
Result<Json> write_report(Context& context, Args& args);

}  // namespace kestov::desktop::runs
