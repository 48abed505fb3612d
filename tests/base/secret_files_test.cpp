#include "base/secret_files.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SecretFiles, MatchesNamesAndFoldersIgnoringCase) {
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
      {"infra/prod.tfvars", true},
      {"infra/prod.TFVARS.json", true},
      {"terraform.tfstate", true},
      {"terraform.tfstate.backup", true},
      {".dev.vars", true},
      {".pgpass", true},
      {"web/.htpasswd", true},
      {".yarnrc.yml", true},
      {"credentials.json", true},
      {"client_secret_1234.apps.json", true},
      {"Client_Secret.json", true},
      {"kubeconfig", true},
      {"config/secrets.yml", true},
      {"config/secrets.YAML", true},
      {"secrets.json", true},
      {"secrets.toml", true},
      {".ssh/config", true},
      {"home/.gnupg/pubring.kbx", true},
      {".aws/credentials", true},
      {".Azure/accessTokens.json", true},
      {".kube/config", true},
      {".password-store/mail.gpg", true},
      {".docker/config.json", true},
      {".config/gh/hosts.yml", true},
      {".config/gcloud/configurations/config_default", true},
      {".bash_history", true},
      {".python_history", true},
      {"home\\.psql_history", true},
      {".histfile", true},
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
      {"secrets.py", false},
      {"credentials.md", false},
      {"history.txt", false},
      {"bash_history", false},
      {".docker/nginx.conf", false},
      {"docker/config.json", false},
      {".config/nvim/init.lua", false},
      {"gh/hosts.yml", false},
      {"docs/ssh.md", false},
      {".ssh", false}, // a folder's own name is no file
      {"client_secret.txt", false},
      {"tfvars.md", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(base::mayHoldSecrets(tc.path), tc.secret) << tc.path;
}

TEST(SecretFiles, PrivateKeysByContent) {
  struct Case {
    std::string content;
    bool secret;
  };
  const std::string filler(9000, 'x');
  const Case cases[] = {
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEow...\n", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1r\n", true},
      {"-----BEGIN EC PRIVATE KEY-----\n", true},
      {"-----BEGIN PRIVATE KEY-----\n", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\n", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n", true},
      {"# deploy key\r\n\r\n-----BEGIN OPENSSH PRIVATE KEY-----\r\n", true},
      {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", true},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", false},
      {"-----BEGIN PUBLIC KEY-----\n", false},
      {"-----BEGIN CERTIFICATE-----\nPRIVATE KEY goes elsewhere\n", false},
      {"see PuTTY-User-Key-File in the docs\n", false},
      {filler + "\n-----BEGIN RSA PRIVATE KEY-----\n", false}, // past the first 8192 bytes
      {"package main\n", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(base::mayHoldSecretContent(tc.content), tc.secret) << tc.content.substr(0, 60);
}

} // namespace
