#pragma once
// Secret detection by name and redaction of requests and JSON bodies, for everything that
// carries a request off the machine (exports, documents, answers to agents).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestov::model { struct Request; }

namespace kestov::leaks {

// What every blanked value becomes.
inline constexpr std::string_view kPlaceholder = "<redacted>";

// Whether a header, field, parameter or member name looks like it holds a secret. Judges
// the name only, never the value.
bool sensitive(std::string_view name);

// Blanks the secret-looking values of `request` in place (values that refer to a variable, or
// are blank, stay) and returns one finding per blanked value, in the order blanked.
std::vector<std::string> redact(model::Request& request);

// Blanks the password of the user-info of `url` ("scheme://user:password@host") in place. It
// has no name to judge it by, so `redact` leaves it; callers that show a request add this.
void blank_password(std::string& url);

// The values `redact` would blank in `request`, as they stand before blanking (a JSON member's
// string decoded, and after the members of one text, those its escapes write otherwise, as
// written), in the order it blanks them: the typed-in credentials that must not leave in the
// clear in any form.
std::vector<std::string> literals(const model::Request& request);

// Blanks the secret-looking members of a JSON body; a body that is not JSON, or needs no
// change, stays byte for byte as it was. JSON that the value reader refuses (nested past its
// cap, a number past a double's range, a lone surrogate escape) or that repeats a key keeps
// its text with each such member blanked in place instead of being written back.
void redact_body(std::string& body);

// `text` with every occurrence of each non-empty value of `values` replaced by kPlaceholder,
// longer values first, so one that contains another is masked whole.
std::string mask(std::string_view text, const std::vector<std::string>& values);

// `text` with every secret of at least 4 bytes replaced by kPlaceholder, longest first, and
// with it each form in which a server that echoes what it got hands the secret back: Base64
// (standard and URL-safe, with and without padding), percent-encoding and JSON string escaping.
std::string scrub(std::string text, const std::vector<std::string>& secrets);
// The values scrub blanks for `secrets`, for a caller that masks several texts with them.
std::vector<std::string> echoed_forms(const std::vector<std::string>& secrets);

// Adds a typed-in credential that redaction blanks to `out`, as written and as a server decodes
// it from a query or a form body ("%XX", and "+" for a space).
void literal_forms(const std::string& value, std::vector<std::string>& out);
// Adds the password of `address` as the client sends it: as written, percent-decoded, and in
// the "user:password" a Basic header is made of. Nothing for an address without one.
void url_credentials(std::string_view address, std::vector<std::string>& out);

// The credentials typed into `request` (what redaction blanks, not references to variables), in
// every form literal_forms and url_credentials give, and a Basic password with its user name.
std::vector<std::string> typed_secrets(const model::Request& request);

// Called for each string member whose key is sensitive, with "body field " and the key, and
// the member's string, which the handler may replace.
using Handler = std::function<void(const std::string& label, std::string& value)>;

// Walks `value` depth first, objects in their (sorted) key order; a sensitive key whose value
// is an object or array is searched inside.
void redact_json(nlohmann::json& value, const Handler& handler);

}  // namespace kestov::leaks
