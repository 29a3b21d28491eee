#pragma once
// The authentication a saved request or a folder carries: a tagged union of six kinds.

#include <string>
#include <string_view>
#include <variant>

namespace kestov::model {

namespace auth {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct Bearer {
  std::string token;
  friend bool operator==(const Bearer&, const Bearer&) = default;
};
struct Basic {
  std::string username;
  std::string password;
  friend bool operator==(const Basic&, const Basic&) = default;
};
struct ApiKey {
  std::string key;
  std::string value;
  bool in_query = false;  // true: the pair goes into the URL's query, else it is a header
  friend bool operator==(const ApiKey&, const ApiKey&) = default;
};
// OAuth 2 client credentials.
struct OAuth2 {
  std::string token_url;
  std::string client_id;
  std::string client_secret;
  std::string scope;
  friend bool operator==(const OAuth2&, const OAuth2&) = default;
};
// OAuth 2 authorization code with a browser login; its tokens live in the secret store.
struct OAuth2Code {
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::string client_secret;
  std::string scope;
  std::string redirect_uri;
  friend bool operator==(const OAuth2Code&, const OAuth2Code&) = default;
};
}  // namespace auth

// The alternatives stand in the order of the tag list in reader messages.
using Auth = std::variant<auth::None, auth::Bearer, auth::Basic, auth::ApiKey, auth::OAuth2,
                          auth::OAuth2Code>;

// "none", "bearer", "basic", "apikey", "oauth2" or "oauth2code".
std::string_view tag(const Auth& auth);

}  // namespace kestov::model
