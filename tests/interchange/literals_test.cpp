/*
 * Pins how literal secrets leave an imported collection. `take` replaces each secret with a
 * reference, or with a redaction mark in the variables, and returns the values it removed. `keep`
 * builds on the same result: it puts the values in a secret store and writes an environment that
 * lists them, never reusing an existing one. When the store refuses, the requests must hold their
 * literals again and nothing may be left on disk. References and template tags do not count as
 * secrets.
 */
#include "interchange/literals.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/request.hpp"
#include "support/scratch.hpp"
#include "workspace/secrets.hpp"

namespace kestov::literals {
namespace {

// The expected order is the order of discovery: variables first, then for each request its auth
// before its headers. The host is left alone because its name does not suggest a secret, and
// `{{p}}` because it is already a reference.
TEST(LiteralsTake, MovesLiteralSecretsOutAndLeavesReferences) {
  model::Collection collection;
  collection.variables = {{"api_token", "s3cret"}, {"host", "example.test"}, {"password", "{{p}}"}};
  auto bearer = model::Request::make("GET", "u");
  bearer.auth = model::auth::Bearer{"abc"};
  bearer.headers = {
      {"X-Api-Key", "k1", true}, {"Accept", "*/*", true}, {"Authorization", "{{a}}", true}};
  auto basic = model::Request::make("GET", "u");
  basic.auth = model::auth::Basic{"user", "pw"};
  basic.headers = {{"x-api-key", "k2", true}};
  // This has the same token as the first request, so it shares `{{token}}` and adds no entry.
  auto same = model::Request::make("GET", "u");
  same.auth = model::auth::Bearer{"abc"};
  auto blank = model::Request::make("GET", "u");
  // A client secret of blanks only is not worth storing, and the other fields of this auth are not
  // treated as secrets.
  blank.auth = model::auth::OAuth2{"t", "id", "  ", ""};
  collection.requests = {{"", bearer}, {"", basic}, {"", same}, {"", blank}};

  // Header names are lower-cased to make variable names. `k2` differs from `k1` under the same
  // name, so it gets the suffix `_2`; sharing the name would send the wrong key.
  const std::vector<environments::Variable> expected = {{"api_token", "s3cret", true},
                                                        {"token", "abc", true},
                                                        {"x-api-key", "k1", true},
                                                        {"password", "pw", true},
                                                        {"x-api-key_2", "k2", true}};
  EXPECT_EQ(take(collection), expected);
  // A variable gets a mark and not a reference, since a reference to its own name would only point
  // back at itself.
  EXPECT_EQ(collection.variables[0].second, "<redacted>");
  EXPECT_EQ(collection.variables[1].second, "example.test");
  EXPECT_EQ(collection.variables[2].second, "{{p}}");
  EXPECT_EQ(collection.requests[0].second.auth, model::Auth(model::auth::Bearer{"{{token}}"}));
  EXPECT_EQ(collection.requests[0].second.headers[0].value, "{{x-api-key}}");
  EXPECT_EQ(collection.requests[0].second.headers[1].value, "*/*");
  EXPECT_EQ(collection.requests[0].second.headers[2].value, "{{a}}");
  EXPECT_EQ(collection.requests[1].second.auth,
            model::Auth(model::auth::Basic{"user", "{{password}}"}));
  EXPECT_EQ(collection.requests[1].second.headers[0].value, "{{x-api-key_2}}");
  EXPECT_EQ(collection.requests[2].second.auth, model::Auth(model::auth::Bearer{"{{token}}"}));
  EXPECT_EQ(collection.requests[3].second.auth,
            model::Auth(model::auth::OAuth2{"t", "id", "  ", ""}));
}

class LiteralsKeep : public testing::Scratch {};

TEST_F(LiteralsKeep, SecretsGetAnEnvironmentOfTheirOwnNeverAnExistingOne) {
  secrets::MemoryStore store;
  // The name the collection would naturally take is occupied, which forces the numbered one.
  write("environments/Shop.env.yaml", "name: Shop\nvariables: []\n");
  model::Collection collection;
  collection.name = "Shop";
  auto bearer = model::Request::make("GET", "u");
  bearer.auth = model::auth::Bearer{"abc"};
  collection.requests = {{"", bearer}};
  auto kept = keep(root_, collection, store);
  ASSERT_TRUE(kept) << to_string(kept.error());
  // There are two layers: the outer result says whether the work succeeded, and the inner optional
  // whether there was any secret to keep.
  ASSERT_TRUE(*kept);
  EXPECT_EQ((*kept)->environment, "Shop-2");
  EXPECT_EQ((*kept)->count, 1u);
  EXPECT_EQ(content(root_ / "environments/Shop.env.yaml"), "name: Shop\nvariables: []\n");
  // The environment file may name the variable but must not contain its value, which belongs in
  // the store alone.
  EXPECT_EQ(content(root_ / "environments/Shop-2.env.yaml").find("abc"), std::string::npos);
  EXPECT_EQ(collection.requests[0].second.auth, model::Auth(model::auth::Bearer{"{{token}}"}));

  // Nothing secret: no environment at all.
  model::Collection plain;
  plain.requests = {{"", model::Request::make("GET", "u")}};
  auto none = keep(root_, plain, store);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The listing is the same as after the first call, so the second one created no file.
  EXPECT_EQ(names(root_ / "environments"),
            (std::vector<std::string>{"Shop-2.env.yaml", "Shop.env.yaml"}));
}

// A keychain that cannot be reached, as on a headless machine or in a container.
class Unreachable final : public secrets::SecretStore {
 public:
  // Reading fails with an error and does not return an empty optional, so an unreachable store
  // cannot pass for one that merely lacks the entry.
  Result<std::optional<std::string>> get(std::string_view) override { return fail(refused()); }
  Result<void> set(std::string_view, std::string_view) override { return fail(refused()); }
  Result<void> remove(std::string_view) override { return fail(refused()); }

 private:
  static Error refused() {
    return Error::message("keychain: Couldn't access platform secure storage: no session bus");
  }
};

TEST_F(LiteralsKeep, WithoutAKeychainTheValuesStayAsTheSourceHadThemWithAWarning) {
  Unreachable store;
  model::Collection collection;
  collection.name = "Vault";
  collection.variables = {{"api_token", "s3cret"}};
  auto me = model::Request::make("GET", "u");
  me.name = "me";
  me.auth = model::auth::Basic{"ann", "pw-1"};
  me.headers = {{"X-Api-Key", "key-42", true}};
  collection.requests = {{"", me}};
  // A refused store is no failure of the import: the outer result is good, the inner one is empty,
  // and the literals are back in the request.
  auto kept = keep(root_, collection, store);
  ASSERT_TRUE(kept) << to_string(kept.error());
  EXPECT_FALSE(*kept);
  EXPECT_EQ(collection.requests[0].second.auth, model::Auth(model::auth::Basic{"ann", "pw-1"}));
  EXPECT_EQ(collection.requests[0].second.headers[0].value, "key-42");
  EXPECT_EQ(collection.variables[0].second, "<redacted>");  // stored nowhere, shown nowhere
  const std::string reason = "keychain: Couldn't access platform secure storage: no session bus";
  // There is one warning for each value left in the request file, and each ends with the store's
  // own reason. The variable gets none, as its value is not written anywhere.
  EXPECT_EQ(collection.warnings,
            (std::vector<std::string>{
                "me: the password stays in the request file as the source had it: " + reason,
                "me: the header X-Api-Key stays in the request file as the source had it: " + reason}));
  EXPECT_FALSE(std::filesystem::exists(root_ / "environments"));  // nothing half-made
}

TEST(LiteralsTake, TemplateTagsAreNoSecrets) {
  model::Collection collection;
  auto chained = model::Request::make("GET", "u");
  // The tag is resolved when the request is sent, so it holds no secret value itself. It must be
  // recognised alone and also after the `Bearer ` prefix, or the chained reference would be stored
  // as a fixed string.
  const std::string tag = "{% response 'body', 'req_1', 'b64::JC50b2tlbg==::46b', 'never', 60 %}";
  chained.auth = model::auth::Bearer{tag};
  chained.headers = {{"Authorization", "Bearer " + tag, true}};
  collection.requests = {{"", chained}};
  EXPECT_TRUE(take(collection).empty());
  EXPECT_EQ(collection.requests[0].second.auth, model::Auth(model::auth::Bearer{tag}));
  EXPECT_EQ(collection.requests[0].second.headers[0].value, "Bearer " + tag);
}

}  // namespace
}  // namespace kestov::literals
