#pragma once
// Warnings the core gives while it goes on working (a key a file misspelt, say). The core
// never prints: a program installs a sink once at start; without one, warnings are dropped.

#include <functional>
#include <string>
#include <string_view>

namespace kestov::warnings {

// Called with each warning's one line of text; may be called from any thread, one at a time.
using Sink = std::function<void(std::string_view text)>;

// Replaces the process's sink; an empty sink drops warnings.
void set_sink(Sink sink);

// Hands `text` to the sink the first time this process gives that exact text: a run that
// loads one file per data row warns about it once.
void emit(std::string text);

}  // namespace kestov::warnings
