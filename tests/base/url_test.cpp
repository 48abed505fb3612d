#include "base/url.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(URL, EscapesLikeNetURL) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"plain-text_1.2~", "plain-text_1.2~", "plain-text_1.2~"},
      {"a b", "a+b", "a%20b"},
      {"a+b/c?d=e&f", "a%2Bb%2Fc%3Fd%3De%26f", "a+b%2Fc%3Fd=e&f"},
      {"g;h,i:j@k$*", "g%3Bh%2Ci%3Aj%40k%24%2A", "g%3Bh%2Ci:j@k$%2A"},
      {"caf\xC3\xA9", "caf%C3%A9", "caf%C3%A9"},
      {std::string("\x00\xFF", 2), "%00%FF", "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::queryEscape(c.in), c.query);
    EXPECT_EQ(base::pathEscape(c.in), c.path);
    EXPECT_EQ(base::queryUnescape(c.query), c.in);
  }
}

TEST(URL, QueryUnescapeErrors) {
  EXPECT_EQ(base::queryUnescape("a+b%2b%2F"), "a b+/");
  for (auto [in, err] : {std::pair{"a%2", R"(invalid URL escape "%2")"},
                         std::pair{"%zzabc", R"(invalid URL escape "%zz")"},
                         std::pair{"x%", R"(invalid URL escape "%")"}}) {
    auto r = base::queryUnescape(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), err);
  }
}

TEST(URL, EncodesQueries) {
  EXPECT_EQ(base::encodeQuery({{"q", "a b&c"}, {"top_k", "5"}, {"q", "2"}}),
            "q=a+b%26c&top_k=5&q=2");
  EXPECT_EQ(base::encodeQuery({}), "");
  // url.Values.Encode: keys in byte order, a key's values in the order added.
  std::multimap<std::string, std::string> v;
  v.emplace("b", "2");
  v.emplace("a", "x y");
  v.emplace("b", "1");
  v.emplace("B", "&");
  v.emplace("empty", "");
  EXPECT_EQ(base::encodeQuerySorted(v), "B=%26&a=x+y&b=2&b=1&empty=");
}

TEST(URL, ParsesAbsoluteURLs) {
  struct Case {
    const char* in;
    base::URLParts want;
    const char* err;
  };
  const Case cases[] = {
      {"http://user:p%40ss@Example.com:8080/a%20b/c?x=1&y=%20#frag%21",
       {"http", "Example.com", "8080", "/a b/c", "x=1&y=%20", "frag!", "user:p@ss"},
       nullptr},
      {"HTTPS://[::1]:443/p", {"https", "::1", "443", "/p", "", "", ""}, nullptr},
      {"http://host", {"http", "host", "", "", "", "", ""}, nullptr},
      {"http://h/%zz", {}, R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h:abc/", {}, R"(parse "http://h:abc/": invalid port ":abc" after host)"},
      {"://x", {}, R"(parse "://x": missing protocol scheme)"},
      {"http://a b/", {}, R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://h/\n", {}, R"(parse "http://h/\n": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto got = base::parseURL(c.in);
    if (c.err) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->scheme, c.want.scheme) << c.in;
    EXPECT_EQ(got->host, c.want.host) << c.in;
    EXPECT_EQ(got->port, c.want.port) << c.in;
    EXPECT_EQ(got->path, c.want.path) << c.in;
    EXPECT_EQ(got->rawQuery, c.want.rawQuery) << c.in;
    EXPECT_EQ(got->fragment, c.want.fragment) << c.in;
    EXPECT_EQ(got->user, c.want.user) << c.in;
  }
}

TEST(URL, WithoutUserInfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:p@host.example/a/b.git", "https://host.example/a/b.git"},
      {"https://oauth2:ghp_x@github.com/a/b", "https://github.com/a/b"},
      {"ssh://git@host:22/a.git", "ssh://host:22/a.git"},
      {"https://host.example/a@b", "https://host.example/a@b"},
      {"git@github.com:a/b.git", "git@github.com:a/b.git"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(base::withoutUserInfo(in), want) << in;
}

} // namespace
