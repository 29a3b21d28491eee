#pragma once
// YAML text to and from the document tree, on libyaml's event parser and emitter.
//
// Reading keeps every scalar's text and style, resolves plain scalars by the YAML 1.2 core
// schema (null: empty, "~", null/Null/NULL; bool: true/True/TRUE/false/False/FALSE; int:
// decimal, 0o octal, 0x hex; float with the .inf/.nan forms), keeps duplicate keys, and
// resolves aliases by copying the anchored node. Messages have the form
// "<what> at line L column C" (1-based, the column counting characters) and come back as
// `Error::parse` without a file path; callers that read a file put the path in front.
//
// Writing produces block mappings and sequences without document markers. Each String scalar
// is written so that it reads back as the same text: a literal block for multi-line texts where
// YAML allows one (else double-quoted with escapes), single quotes for texts that would read as
// something else (empty, null/bool/number words, YAML 1.1 words such as yes/no, a leading
// indicator such as "{" or "- "), plain otherwise.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/tree.hpp"

namespace kestov::yaml {

// Nesting deeper than this is refused: the tree and every reader of it recurse, so a
// hand-made document of thousands of brackets must not exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Nodes that aliases may add by copying, in total. A few anchors nested ten deep ("billion
// laughs") would otherwise expand a tiny file into billions of nodes.
inline constexpr std::size_t kMaxAliasNodes = 100'000;
// Bytes of text that aliases may add by copying, in total: a few aliases of one large scalar
// cost as much memory as thousands of small nodes.
inline constexpr std::size_t kMaxAliasBytes = 16 * 1024 * 1024;

// Exactly one document. No document at all fails with "EOF while parsing a value", a second
// one with "deserializing from YAML containing more than one document is not supported"; a
// document that holds only an empty value gives an empty plain scalar (see is_empty_value).
[[nodiscard]] Result<tree::Node> parse(std::string_view text);

// The node as a YAML document ending in a line break. Fails only when a text is not valid
// UTF-8 (which no reader of this system produces) or libyaml's emitter refuses an event.
[[nodiscard]] Result<std::string> write(const tree::Node& node);

// Whether a single-line text, written plain, would read as something other than that text:
// core-schema null, bool and numbers, and the extra words and number forms other YAML readers
// resolve. (Indicator and white-space rules are left to the emitter, which quotes for them.)
bool reads_as_other(std::string_view text);

}  // namespace kestov::yaml
