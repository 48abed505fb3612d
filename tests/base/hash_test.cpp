#include "base/hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::sha256Hex(c.in), c.want);
    // Streaming in uneven pieces gives the same digest.
    base::Sha256 h;
    for (size_t i = 0; i < c.in.size(); i += 777)
      h.update(std::string_view(c.in).substr(i, 777));
    const auto d = h.finish();
    EXPECT_EQ(base::hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
              c.want);
  }
}

TEST(Sha256, Files) {
  const std::string path = ::testing::TempDir() + "sha256-input-" + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary) << "abc";
  auto got = base::sha256FileHex(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::remove(path.c_str());
  auto missing = base::sha256FileHex(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path + ": no such file or directory");
}

TEST(Base64, StandardEncodingWithPadding) {
  struct Case {
    std::string text;
    std::string bytes;
    const char* err; // decoding error, nullptr when valid
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"Zg==", "f", nullptr},
      {"Zm8=", "fo", nullptr},
      {"Zm9v", "foo", nullptr},
      {"Zm9vYg==", "foob", nullptr},
      {"/+8=", "\xFF\xEF", nullptr},
      {"Zm9v\r\nYmFy\n", "foobar", nullptr}, // line breaks are skipped
      {"Zg", "", "illegal base64 data at input byte 0"},
      {"Zg=", "", "illegal base64 data at input byte 3"},
      {"Zm9v!", "", "illegal base64 data at input byte 4"},
      {"Zg==x", "", "illegal base64 data at input byte 4"},
      {"Z===", "", "illegal base64 data at input byte 1"},
      {"Zm-_", "", "illegal base64 data at input byte 2"}, // URL alphabet is not accepted
  };
  for (const auto& c : cases) {
    auto got = base::base64Decode(c.text);
    if (c.err) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.bytes);
    if (c.text.find('\n') == std::string::npos) {
      EXPECT_EQ(base::base64Encode(c.bytes), c.text);
    }
  }
}

TEST(UUID, Version4FromRandomBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string u = base::newUUIDv4();
    ASSERT_EQ(u.size(), 36u);
    for (size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(u[k], '-') << u;
      } else {
        ASSERT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;                                         // version
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u; // RFC 4122 variant
    EXPECT_TRUE(seen.insert(u).second) << "duplicate " << u;
    EXPECT_EQ(base::parseUUID(u), u);
  }
  EXPECT_EQ(base::randomBytes(32).size(), 32u);
  EXPECT_NE(base::randomBytes(16), base::randomBytes(16));
}

TEST(UUID, ParsesTheAcceptedForms) {
  const char* canon = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    const char* in;
    const char* err; // nullptr: parses to `canon`
  };
  const Case cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", nullptr},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", nullptr},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", nullptr},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", nullptr},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", nullptr},
      {"6ba7b8109dad11d180b400c04fd430c8", nullptr},
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", R"(invalid urn prefix: "urn:uuix:")"},
  };
  for (const auto& c : cases) {
    auto got = base::parseUUID(c.in);
    if (c.err) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, canon);
    }
  }
}

} // namespace
