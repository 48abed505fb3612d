#include "base/secret_files.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

std::string base64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < text.size(); i += 3) {
    uint32_t group = 0;
    const size_t n = std::min<size_t>(3, text.size() - i);
    for (size_t k = 0; k < 3; ++k)
      group = (group << 8) | (k < n ? static_cast<unsigned char>(text[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k)
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = std::min(text.find('\n', at), text.size());
    out.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::string percentEncoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')
      out += c;
    else
      out += "%" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 15]) + "0123456789ABCDEF"[c & 15];
  }
  return out;
}

// How files write a PEM key (its lines joined by line feeds) in other wrappings.
struct Wrapping {
  const char* name;
  std::function<std::string(const std::string& pem)> wrap;
};
const std::vector<Wrapping>& wrappings() {
  auto eachLine = [](const std::string& pem, const std::string& first, const std::string& next,
                     const std::string& end) {
    std::string out;
    for (const std::string& line : lines(pem))
      out += (out.empty() ? first : next) + line + end;
    return out;
  };
  auto joined = [](const std::string& pem, const std::string& sep) {
    std::string out;
    for (const std::string& line : lines(pem))
      out += (out.empty() ? "" : sep) + line;
    return out;
  };
  static const std::vector<Wrapping> all = {
      {"echo lines appended to a file",
       [=](const std::string& pem) {
         return "#!/bin/sh\nset -e\n" + eachLine(pem, "echo \"", "echo \"", "\" >> key.pem\n") +
                "chmod 600 key.pem\n";
       }},
      {"a Dockerfile's RUN echo",
       [=](const std::string& pem) {
         return "FROM alpine:3.19\nRUN mkdir -p /root/.ssh && \\\n" +
                eachLine(pem, "    echo \"", "    echo \"", "\" >> /root/.ssh/id_rsa && \\\n") +
                "    chmod 600 /root/.ssh/id_rsa\n";
       }},
      {"XML with &#10;",
       [=](const std::string& pem) {
         return "<config>\n  <key>" + joined(pem, "&#10;") + "</key>\n</config>\n";
       }},
      {"XML with &#xA; in an attribute",
       [=](const std::string& pem) { return "<signer key=\"" + joined(pem, "&#xA;") + "\"/>\n"; }},
      {"XML with &#13;&#10;",
       [=](const std::string& pem) { return "<k>" + joined(pem, "&#13;&#10;") + "</k>"; }},
      {"percent-encoded", [](const std::string& pem) { return "key=" + percentEncoded(pem); }},
      {"percent-encoded line breaks only",
       [=](const std::string& pem) { return "private_key=" + joined(pem, "%0A") + "&x=1"; }},
  };
  return all;
}

// The verdict of the whole text and of the text fed in pieces of `piece` bytes.
void expectVerdict(const std::string& content, bool secret, const std::string& name,
                   size_t piece = 7) {
  EXPECT_EQ(base::mayHoldSecretContent(content), secret) << name;
  base::SecretContentScan scan;
  for (size_t i = 0; i < content.size(); i += piece)
    scan.feed(std::string_view(content).substr(i, piece));
  EXPECT_EQ(scan.finish(), secret) << name << " (in pieces)";
  // And with another use of the bytes riding on the pass: it sees them all when no key stops it.
  std::string seen;
  EXPECT_EQ(base::mayHoldSecretContent(content, [&seen](std::string_view p) { seen += p; }), secret)
      << name << " (alongside)";
  if (!secret) {
    EXPECT_EQ(seen, content) << name;
  }
}

TEST(SecretFiles, PrivateKeysByContent) {
  struct Case {
    std::string name;
    std::string content;
    bool secret;
  };
  const std::string prose = [] {
    std::string s;
    while (s.size() < 9500)
      s += "Rotate the signing key every quarter and keep the old one for a week.\n";
    return s;
  }();
  const std::string line1 = "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun";
  const std::string line2 = "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK";
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n" + line1 + "\n" + line2 +
                          "\n-----END RSA PRIVATE KEY-----\n";
  const Case cases[] = {
      // Keys, wherever they are written.
      {"a key file", pem, true},
      {"OpenSSH",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n"
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n",
       true},
      {"encrypted PEM",
       "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
       "DEK-Info: AES-128-CBC,3F17F5316E2BAC89\n\n" +
           line1 + "\n",
       true},
      {"PGP block",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: GnuPG v2\nComment: backup\n\n"
       "lQOYBF1xYz8BCADHj9yOBxAYqV3ZDcVPF1pF9pDqI8ipcRZ2q1cVnP6S8V6v8fy2\n",
       true},
      {"below 9 KB of prose in a runbook", prose + "\n```\n" + pem + "```\n", true},
      {"Helm values.yaml",
       prose + "tls:\n  key: |\n    -----BEGIN RSA PRIVATE KEY-----\n    " + line1 + "\n    " +
           line2 + "\n",
       true},
      {"Python \"\"\" constant",
       "SIGNING_KEY = \"\"\"-----BEGIN PRIVATE KEY-----\n" + line1 +
           "\n-----END PRIVATE KEY-----\n\"\"\"\n",
       true},
      {"JavaScript template string",
       "export const key = `-----BEGIN EC PRIVATE KEY-----\n" + line1 + "\n`;\n", true},
      {"YAML value with \\n escapes",
       "signing_key: \"-----BEGIN RSA PRIVATE KEY-----\\n" + line1 + "\\n" + line2 +
           "\\n-----END RSA PRIVATE KEY-----\\n\"\n",
       true},
      {"service-account JSON",
       "{\"type\": \"service_account\", \"private_key\": \"-----BEGIN PRIVATE KEY-----\\n" + line1 +
           "\\n\"}",
       true},
      {"string pieces joined by the language",
       "const key = \"-----BEGIN RSA PRIVATE KEY-----\\n\" +\n    \"" + line1 + "\\n\" +\n    \"" +
           line2 + "\\n\";\n",
       true},
      {"Python bytes pieces",
       "KEY = (\n    b\"-----BEGIN RSA PRIVATE KEY-----\\n\"\n    b\"" + line1 + "\\n\"\n)\n",
       true},
      {"notebook cell source",
       "{\"cells\": [{\"cell_type\": \"code\", \"source\": [\n"
       "    \"key = \\\"\\\"\\\"-----BEGIN RSA PRIVATE KEY-----\\n\",\n    \"" +
           line1 + "\\n\",\n    \"\\\"\\\"\\\"\"\n]}]}\n",
       true},
      {"notebook cell with a Python string escape",
       "{\"source\": [\"key = \\\"-----BEGIN RSA PRIVATE KEY-----\\\\n\\\" \\\\\\n\", \"  \\\"" +
           line1 + "\\\\n\\\"\\n\"]}",
       true},
      {"Windows-saved with a byte-order mark",
       "\xEF\xBB\xBF-----BEGIN RSA PRIVATE KEY-----\r\n\xEF\xBB\xBF" + line1 + "\r\n", true},
      {"on one line",
       "KEY=-----BEGIN PRIVATE KEY----- " + line1 + line2 + " -----END PRIVATE KEY-----\n", true},
      {"Kubernetes Secret",
       "apiVersion: v1\nkind: Secret\ntype: kubernetes.io/tls\ndata:\n  tls.crt: " +
           base64("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n") +
           "\n  tls.key: " + base64(pem) + "\n",
       true},
      {"base64 with the header past its first group", "value: " + base64("\n\n" + pem) + "\n",
       true},
      {"a base64 bundle, the key after a certificate",
       "bundle: " +
           base64("-----BEGIN CERTIFICATE-----\n" + line2 + "\n-----END CERTIFICATE-----\n" + pem) +
           "\n",
       true},
      {"PuTTY", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\n", true},
      // Mentions of one.
      {"a sentence",
       "It must start with `-----BEGIN OPENSSH PRIVATE KEY-----`.\n\nThen run ssh-add.\n", false},
      {"a Go constant holding the header",
       "const header = \"-----BEGIN RSA PRIVATE KEY-----\\n\"\nconst footer = \"-----END RSA "
       "PRIVATE "
       "KEY-----\"\n",
       false},
      {"Go constants in a block",
       "const (\n\trsaHeader = \"-----BEGIN RSA PRIVATE KEY-----\"\n)\n\nfunc parse(b []byte) {}\n",
       false},
      {"a regular expression",
       "var keyRE = regexp.MustCompile(`-----BEGIN [A-Z ]+ PRIVATE KEY-----`)\n", false},
      {"a regular expression of the body",
       "re.compile(r\"-----BEGIN RSA PRIVATE KEY-----\\n(?:[A-Za-z0-9+/=]{64}\\n)*\")\n", false},
      {"a fenced example with ...",
       "```\n-----BEGIN OPENSSH PRIVATE KEY-----\n...\n-----END OPENSSH PRIVATE KEY-----\n```\n",
       false},
      {"a fenced example with a cut body",
       "```\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA...\n-----END RSA PRIVATE "
       "KEY-----\n```\n",
       false},
      {"a header alone", "-----BEGIN EC PRIVATE KEY-----\n", false},
      {"a heading underlined",
       "-----BEGIN RSA PRIVATE KEY----- handling\n====================="
       "========================\n",
       false},
      {"a certificate", "-----BEGIN CERTIFICATE-----\n" + line1 + "\n-----END CERTIFICATE-----\n",
       false},
      {"a public key", "-----BEGIN PUBLIC KEY-----\n" + line1 + "\n", false},
      {"PuTTY named in the docs", "see PuTTY-User-Key-File in the docs\n", false},
      {"a base64 certificate",
       "tls.crt: " + base64("-----BEGIN CERTIFICATE-----\n" + line1 + "\n") + "\n", false},
      {"a base64 mention",
       "x: " + base64("It starts with -----BEGIN RSA PRIVATE KEY-----\n...\n") + "\n", false},
      {"code", "package main\n", false},
  };
  // The same verdict when the content arrives in small pieces.
  for (const auto& tc : cases)
    expectVerdict(tc.content, tc.secret, tc.name);
  for (const Wrapping& w : wrappings())
    expectVerdict(w.wrap(pem), true, w.name);
}

// A real key, as openssl writes it, in every wrapping; and the header alone in each.
TEST(SecretFiles, RealKeysInEveryWrapping) {
  std::string pem;
  if (FILE* p = popen("openssl genrsa 2048 2>/dev/null", "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
      pem.append(buf, n);
    pclose(p);
  }
  if (pem.find("PRIVATE KEY-----") == std::string::npos)
    GTEST_SKIP() << "no openssl here";
  for (const Wrapping& w : wrappings())
    expectVerdict(w.wrap(pem), true, w.name, 4096);

  // Documentation and scripts that only name the header.
  const std::string header = "-----BEGIN RSA PRIVATE KEY-----";
  const std::string footer = "-----END RSA PRIVATE KEY-----";
  const std::pair<const char*, std::string> mentions[] = {
      {"echo lines around a variable", "echo \"" + header +
                                           "\" > key.pem\necho \"$KEY_BODY\" >> key.pem\necho \"" +
                                           footer + "\" >> key.pem\n"},
      {"echo lines of paths",
       "echo \"" + header +
           "\"\necho /usr/share/doc/openssl/html/man1/genrsa/index/more.html\n"
           "echo /usr/share/doc/openssl/html/man1/genrsa/index/next.html\n"},
      {"XML naming the header", "<pattern>" + header + "&#10;...&#10;" + footer + "</pattern>"},
      {"a search address", "https://example.com/search?q=" + percentEncoded(header) + "&lang=en"},
      {"percent-encoded, the body left out", "k=" + percentEncoded(header + "\n...\n" + footer)},
  };
  for (const auto& [name, content] : mentions)
    expectVerdict(content, false, name);
}

TEST(SecretFiles, KeysAreFoundDeepInLargeContent) {
  // Far past any look-ahead, fed as a file is read.
  const std::string key =
      "\"-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQ\"";
  std::string content(3 << 20, 'x');
  content.replace(content.size() - 20000, key.size(), key);
  EXPECT_TRUE(base::mayHoldSecretContent(content));
  EXPECT_TRUE(base::mayHoldSecretContent(content, [](std::string_view) {}));
  base::SecretContentScan scan;
  for (size_t i = 0; i < content.size(); i += 1 << 20)
    scan.feed(std::string_view(content).substr(i, 1 << 20));
  EXPECT_TRUE(scan.finish());
}

} // namespace
