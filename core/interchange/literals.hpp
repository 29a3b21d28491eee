#pragma once
// Secret values that an import would otherwise write into request files in the clear: literal
// tokens, passwords and keys in auth, secret-looking headers and collection variables. They
// are taken out of the collection and handed back, so the caller can put them into the secret
// store; the requests refer to them by variable instead.

#include <vector>

#include "model/collection.hpp"
#include "workspace/environments.hpp"

namespace kestov::literals {

// Replaces every literal secret of `collection` (a non-blank value that is no variable
// reference) by "{{name}}" and returns the values as secret variables, each name once: auth
// fields by their kind ("token", "password", "client_secret", "apikey"), headers by their
// lower-cased key, collection variables by their own key (their value in the collection becomes
// "<redacted>"). A name already given to another value gets "_2", "_3"...
std::vector<environments::Variable> take(model::Collection& collection);

}  // namespace kestov::literals
