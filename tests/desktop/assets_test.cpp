/*
 * Checks the lookup of the interface files built into the program: the content type chosen from a
 * path's extension, and the unpacked bytes returned for a path. The second test walks the packed
 * table and then tries page addresses and paths that must find nothing.
 */
#include "desktop/assets.hpp"

#include <string_view>

#include <gtest/gtest.h>

#include "desktop/assets_table.hpp"

namespace kestov::assets {
namespace {

TEST(Assets, ContentTypesFollowTheExtension) {
  struct Case { std::string_view path, type; };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"/assets/index-abc.css", "text/css; charset=utf-8"},
      {"/assets/newsreader-latin-wght-normal-x.woff2", "font/woff2"},
      {"/assets/logo.svg", "image/svg+xml"},
      {"/data.bin", "application/octet-stream"},
      {"/noextension", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type(c.path), c.type) << c.path;
}

TEST(Assets, TheEmbeddedInterfaceHasItsPageOneScriptOneStylesheetAndFiveFonts) {
  int scripts = 0, styles = 0, fonts = 0;
  for (std::size_t i = 0; i < kPackedCount; ++i) {
    const std::string_view path = kPacked[i].path;
    SCOPED_TRACE(path);
    auto file = find(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body.size(), kPacked[i].original);
    // The slack of 64 bytes leaves room for small files that grow when compressed: a 10-byte
    // original may take up to 73 bytes.
    EXPECT_LT(kPacked[i].size, kPacked[i].original + 64);  // stored compressed
    if (path.starts_with("/assets/") && path.ends_with(".js")) ++scripts;
    if (path.starts_with("/assets/") && path.ends_with(".css")) ++styles;
    if (path.starts_with("/assets/") && path.ends_with(".woff2")) ++fonts;
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
  EXPECT_EQ(fonts, 5);

  // An empty path and `/` give the page, and whatever follows `?` or `#` does not take part in the
  // lookup.
  for (std::string_view index : {"", "/", "/index.html", "/index.html?x=1", "/#token=t"}) {
    auto page = find(index);
    ASSERT_TRUE(page) << index;
    EXPECT_TRUE(page->body.starts_with("<!doctype html>")) << index;
    EXPECT_NE(page->body.find("<title>Kestov</title>"), std::string::npos);
  }
  // Apart from the empty path, a path needs its leading slash, and a folder is not a file.
  for (std::string_view missing : {"/missing.js", "index.html", "/../index.html", "/assets/"}) {
    EXPECT_FALSE(find(missing)) << missing;
  }
}

}  // namespace
}  // namespace kestov::assets
