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
      {".zhistory", true},
      {".local/share/fish/fish_history", true},
      {".config/fish/fish_variables", true},
      {".vault-token", true},
      {".terraform.d/credentials.tfrc.json", true},
      {".cargo/credentials", true},
      {".cargo/credentials.toml", true},
      {".gem/credentials", true},
      {".s3cfg", true},
      {".config/rclone/rclone.conf", true},
      {".kaggle/kaggle.json", true},
      {".viminfo", true},
      {".config/git/credentials", true},
      {"clusters/prod.kubeconfig", true},
      {"kubeconfig.staging", true},
      {".m2/settings.xml", true},
      {".config/glab-cli/config.yml", true},
      {".config/doctl/config.yaml", true},
      {".config/helm/repositories.yaml", true},
      {".config/configstore/firebase-tools.json", true},
      {".fly/config.yml", true},
      {".env.example", true}, // a template counts until git is known to track it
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
      {"cargo/credentials", false},
      {"src/credentials", false},
      {"pom/settings.xml", false},
      {"git/credentials", false},
      {"docs/kubeconfig.md", true}, // kubeconfig.* is any such name
      {"kubeconfig-notes.md", false},
      {"helm/values.yaml", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(base::mayHoldSecrets(tc.path), tc.secret) << tc.path;
}

TEST(SecretFiles, EnvTemplatesAreToldApart) {
  struct Case {
    const char* path;
    bool tmpl;
  };
  const Case cases[] = {
      {".env.example", true},  {"app/.ENV.Sample", true},
      {".env.template", true}, {".env.dist", true},
      {".env", false},         {".env.local", false},
      {"example.env", false},  {".aws/.env.example", false}, // the folder covers it anyway
  };
  for (const auto& tc : cases)
    EXPECT_EQ(base::isEnvTemplate(tc.path), tc.tmpl) << tc.path;
}

TEST(SecretFiles, PrivateKeysByContent) {
  struct Case {
    std::string content;
    bool secret;
  };
  const std::string filler(9000, 'x');
  const std::string body = "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n";
  const Case cases[] = {
      // Real keys.
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAu1SU1L\n", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1r\n", true},
      {"-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBOBgkqhkiG9w0BBQ0w\n", true},
      {"-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
       "DEK-Info: AES-128-CBC,3F17F5316E2BAC89\n\nhF3Q7vN0aJ2bOq8Zl6T\n",
       true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG v2\nComment: backup\n\n"
       "lQOYBF1xYz8BCADH\n",
       true},
      {"# deploy key\r\n\r\n  -----BEGIN OPENSSH PRIVATE KEY-----  \r\nb3BlbnNzaC1r\r\n", true},
      {"{\"type\": \"service_account\", \"private_key\": \"-----BEGIN PRIVATE KEY-----\\n" + body +
           "\"}",
       true},
      {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", true},
      // Mentions of one.
      {"It must start with `-----BEGIN OPENSSH PRIVATE KEY-----`.\n", false},
      {"const header = \"-----BEGIN RSA PRIVATE KEY-----\\n\"\n", false},
      {"var keyRE = regexp.MustCompile(`-----BEGIN [A-Z ]+ PRIVATE KEY-----`)\n", false},
      {"```\n-----BEGIN OPENSSH PRIVATE KEY-----\n...\n-----END OPENSSH PRIVATE KEY-----\n```\n",
       false},
      {"-----BEGIN EC PRIVATE KEY-----\n", false}, // no body
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", false},
      {"-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0B\n", false},
      {"-----BEGIN CERTIFICATE-----\nPRIVATE KEY goes elsewhere\n", false},
      {"see PuTTY-User-Key-File in the docs\n", false},
      {filler + "\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAu1SU1L\n",
       false}, // past the first 8192 bytes
      {"package main\n", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(base::mayHoldSecretContent(tc.content), tc.secret) << tc.content.substr(0, 60);
}

} // namespace
