/*
 * Checks that a new request keeps its method and URL untouched, and that the address derived from
 * it is trimmed and has its path variables filled in. The second test sends a table of URLs
 * through one shared list of variables. Filling happens when the address is asked for, so the
 * variables can be set after the request is made.
 */
#include "model/request.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kestov::model {
namespace {

TEST(RequestMake, HoldsMethodAndUrlAndNothingElse) {
  Request request = Request::make("get", " http://x/ ");
  Request expected;
  expected.method = "get";
  expected.url = " http://x/ ";
  EXPECT_EQ(request, expected);
  EXPECT_FALSE(request.is_upload());
}

TEST(RequestAddress, FillsWholePathSegmentsFromThePathVariables) {
  // Three entries share the key id: the first is empty and the second is switched off, so
  // `/users/:id` must become `/users/8`.
  const std::vector<Header> vars = {{"id", "", true}, {"id", "7", false}, {"id", "8", true},
                                    {"id.json", "J", true}, {"slash", "a/b", true},
                                    {"Case", "c", true}, {"ref", "{{x}}", true}};
  struct Case { std::string_view url; std::string_view address; };
  const Case cases[] = {
      {"  http://h:80/users/:id?q=:id#:id \t", "http://h:80/users/8?q=:id#:id"},
      {"http://h/:missing/x", "http://h/:missing/x"},
      {"http://h/:id.json", "http://h/J"},
      {"http://h/:slash/end", "http://h/a/b/end"},
      {"http://h/:case", "http://h/:case"},
      {"http://h/:ref", "http://h/{{x}}"},
      {"http://h/a:id/", "http://h/a:id/"},
      {"http://h/:/x", "http://h/:/x"},
      {"http://h//:id//", "http://h//8//"},
      {":id", "8"},
      {"", ""},
      {"\xe2\x80\x83http://h/:id\xe2\x80\x83", "http://h/8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request request = Request::make("GET", std::string(c.url));
    request.path_vars = vars;
    EXPECT_EQ(request.address(), c.address);
  }
}

}  // namespace
}  // namespace kestov::model
