#include "base/hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

namespace {

std::string hexOf(const std::array<uint8_t, 32>& d) {
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The block routines to check: the portable one always, the SHA instructions where the
// processor has them. The processor's choice is restored afterwards.
class Sha256Routines : public ::testing::Test {
protected:
  void TearDown() override { base::detail::sha256SelectBlockRoutine(true); }
  static std::vector<bool> routines() {
    std::vector<bool> r{false};
    if (base::detail::sha256CpuHasShaInstructions())
      r.push_back(true);
    return r;
  }
};

TEST_F(Sha256Routines, KnownAnswers) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
       "mnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Around the block size, where the padding needs one block or two.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
  const std::string path = ::testing::TempDir() + "sha256-input-" + std::to_string(::getpid());
  for (const bool shaInstructions : routines()) {
    base::detail::sha256SelectBlockRoutine(shaInstructions);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.in.size()) + " bytes, SHA instructions " +
                   (shaInstructions ? "on" : "off"));
      EXPECT_EQ(base::sha256Hex(c.in), c.want);
      EXPECT_EQ(hexOf(base::sha256(c.in)), c.want);
      std::ofstream(path, std::ios::binary | std::ios::trunc) << c.in;
      auto file = base::sha256FileHex(path);
      ASSERT_TRUE(file) << file.error().message();
      EXPECT_EQ(*file, c.want);
      // Streamed in uneven pieces, by an object that has hashed another message before.
      base::Sha256 h;
      h.update("an earlier message");
      (void)h.finish();
      for (size_t i = 0; i < c.in.size(); i += 777)
        h.update(std::string_view(c.in).substr(i, 777));
      EXPECT_EQ(hexOf(h.finish()), c.want);
    }
  }
  std::remove(path.c_str());
}

TEST_F(Sha256Routines, StreamingSplitAnywhere) {
  std::string in;
  for (int i = 0; i < 300; ++i)
    in += static_cast<char>((i * 7 + 3) % 256);
  const std::string want = "04773f8726c81cafcfa1a09a82664b98b00d2021031a1715bca1154f2dad3472";
  for (const bool shaInstructions : routines()) {
    base::detail::sha256SelectBlockRoutine(shaInstructions);
    ASSERT_EQ(base::sha256Hex(in), want);
    for (size_t at = 0; at <= in.size(); ++at) {
      for (size_t at2 = at; at2 <= in.size(); at2 += 61) {
        base::Sha256 h;
        h.update(std::string_view(in).substr(0, at));
        h.update(std::string_view(in).substr(at, at2 - at));
        h.update(std::string_view(in).substr(at2));
        ASSERT_EQ(hexOf(h.finish()), want)
            << "split at " << at << " and " << at2 << ", SHA instructions " << shaInstructions;
      }
    }
  }
}

TEST(Sha256, MissingFile) {
  const std::string path = ::testing::TempDir() + "sha256-missing-" + std::to_string(::getpid());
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
