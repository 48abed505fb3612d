#include "base/secret_files.h"

#include <gtest/gtest.h>

namespace {

TEST(SecretFiles, MatchesTheBaseNameIgnoringCase) {
  struct Case {
    const char* path;
    bool secret;
  };
  const Case cases[] = {
      {".env", true},
      {".env.local", true},
      {".envrc", true},
      {"config/.ENV-prod", true},
      {"prod.env", true},
      {"deploy/Staging.ENV", true},
      {"certs/server.pem", true},
      {"app.key", true},
      {"store.p12", true},
      {"cert.PFX", true},
      {"release.jks", true},
      {"android.keystore", true},
      {"putty.ppk", true},
      {"id_rsa", true},
      {"home/.ssh/id_rsa.pub", true},
      {"id_dsa", true},
      {"id_ecdsa_sk", true},
      {"ID_ED25519", true},
      {".npmrc", true},
      {"sub\\.pypirc", true},
      {".netrc", true},
      {".git-credentials", true},
      {"README.md", false},
      {"src/env.go", false},
      {"environment.ts", false},
      {".env/README.md", false}, // only the last element counts
      {"keys.go", false},
      {"monkey", false},
      {"id_rs", false},
      {"npmrc", false},
      {".npmrc.bak", false},
      {"pem.txt", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(base::mayHoldSecrets(tc.path), tc.secret) << tc.path;
}

} // namespace
