/*
 * Maps an auth to its tag by variant index, so table and alternatives share one order.
 */
#include "model/auth.hpp"

namespace kestov::model {

std::string_view tag(const Auth& auth) {
  static constexpr std::string_view kTags[] = {"none",   "bearer", "basic",
                                               "apikey", "oauth2", "oauth2code"};
  return kTags[auth.index()];
}

}  // namespace kestov::model
