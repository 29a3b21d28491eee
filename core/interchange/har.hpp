#pragma once
// HAR (HTTP Archive) files as browsers save them: each recorded request becomes a saved one.
// Cookies are left out and secret-looking header values become variable references.

#include "model/collection.hpp"

namespace kestov::tree { struct Node; }

namespace kestov::importers {

// The collection "HAR" of every entry in `log.entries`, at the top level, in order.
model::Collection har(const tree::Node& document);

}  // namespace kestov::importers
