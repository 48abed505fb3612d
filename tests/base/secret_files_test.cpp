#include "base/secret_files.h"
#include "base/secret_verdicts.h"
#include "support/aws_pairs.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using secrettest::expectVerdict;
using secrettest::shell;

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
  // The first lines of a certificate and a public key (line1 begins a private key).
  const std::string certificateLine =
      "MIIB9DCCAV2gAwIBAgIUTEllpKfeKqFVhNkmVfxWpfVUM2gwDQYJKoZIhvcNAQEL";
  const std::string publicKeyLine =
      "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC58+VIGtJZz0HnZO6Edd7ebAg7";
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
      {"a certificate",
       "-----BEGIN CERTIFICATE-----\n" + certificateLine + "\n-----END CERTIFICATE-----\n", false},
      {"a public key", "-----BEGIN PUBLIC KEY-----\n" + publicKeyLine + "\n", false},
      {"PuTTY named in the docs", "see PuTTY-User-Key-File in the docs\n", false},
      {"a base64 certificate",
       "tls.crt: " + base64("-----BEGIN CERTIFICATE-----\n" + certificateLine + "\n") + "\n",
       false},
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

// ---- real keys and credentials through every layer ---------------------------------------------

std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=')
    out.pop_back();
  for (char& c : out)
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The byte fields of `openssl … -text -noout` ("modulus:" then lines of "xx:xx:…"), by label.
std::vector<std::pair<std::string, std::string>> textFields(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const std::string& line : lines(text)) {
    if (!line.empty() && line[0] != ' ' && line.back() == ':') {
      fields.emplace_back(line.substr(0, line.size() - 1), "");
    } else if (!fields.empty() && line.starts_with("    ")) {
      for (size_t i = 4; i + 1 < line.size(); i += 3)
        fields.back().second += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
    } else if (!line.empty() && line[0] != ' ') {
      fields.emplace_back("", ""); // an inline field ends the one before
    }
  }
  for (auto& [label, bytes] : fields)
    if (label != "pub" && bytes.size() > 1 && bytes[0] == '\0')
      bytes.erase(0, 1); // the sign byte openssl prints
  return fields;
}

std::string field(const std::vector<std::pair<std::string, std::string>>& fields,
                  std::string_view label) {
  for (const auto& [l, bytes] : fields)
    if (l == label)
      return base64url(bytes);
  return "";
}

// A JSON object written as `json.dumps(…, indent=2, sort_keys=True)` writes it: "d" first.
std::string jsonObject(std::vector<std::pair<std::string, std::string>> members) {
  std::sort(members.begin(), members.end());
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i)
    out += "  \"" + members[i].first + "\": \"" + members[i].second + "\"" +
           (i + 1 < members.size() ? ",\n" : "\n");
  return out + "}";
}

// A key format: real material made here, and the look-alikes that must still leave.
struct Format {
  std::string name;
  std::string secret;
  std::vector<std::pair<std::string, std::string>> lookAlikes;
};

// Real keys, made for the test by openssl and ssh-keygen; empty when they are missing.
std::vector<Format> realFormats() {
  char dirTemplate[] = "/tmp/secret-keys-XXXXXX";
  if (!mkdtemp(dirTemplate))
    return {};
  const std::string dir = dirTemplate;
  const std::string rsa = shell("openssl genrsa -traditional 2048 2>/dev/null");
  const std::string ec =
      shell("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
  const std::string ssh = shell("ssh-keygen -q -t ed25519 -N '' -C test -f " + dir +
                                "/id >/dev/null 2>&1 && cat " + dir + "/id");
  FILE* f = fopen((dir + "/rsa.pem").c_str(), "w");
  if (f) {
    fwrite(rsa.data(), 1, rsa.size(), f);
    fclose(f);
  }
  f = fopen((dir + "/ec.pem").c_str(), "w");
  if (f) {
    fwrite(ec.data(), 1, ec.size(), f);
    fclose(f);
  }
  const std::string rsaText = shell("openssl rsa -in " + dir + "/rsa.pem -text -noout 2>/dev/null");
  const std::string ecText = shell("openssl pkey -in " + dir + "/ec.pem -text -noout 2>/dev/null");
  const std::string publicKey = shell("openssl pkey -in " + dir + "/rsa.pem -pubout 2>/dev/null");
  const std::string certificate =
      shell("openssl req -x509 -new -key " + dir + "/rsa.pem -subj /CN=test -days 1 2>/dev/null");
  const std::string sshPublic = shell("cat " + dir + "/id.pub");
  const std::string secret40 = shell("openssl rand -base64 30 | tr -d '\\n'");
  const std::string token = shell("openssl rand -base64 300 | tr -d '\\n'");
  shell("rm -rf " + dir);
  if (rsa.empty() || ec.empty() || ssh.empty() || rsaText.empty() || ecText.empty() ||
      publicKey.empty() || certificate.empty() || secret40.size() != 40 || token.empty())
    return {};

  const auto rsaFields = textFields(rsaText);
  const auto ecFields = textFields(ecText);
  const std::string n = field(rsaFields, "modulus");
  const std::string pub = [&] {
    for (const auto& [l, bytes] : ecFields)
      if (l == "pub")
        return bytes;
    return std::string();
  }();
  const std::string x = base64url(pub.substr(1, 32));
  const std::string y = base64url(pub.substr(33, 32));
  const std::string rsaPublicJWK =
      jsonObject({{"kty", "RSA"}, {"kid", "test"}, {"use", "sig"}, {"n", n}, {"e", "AQAB"}});
  const std::string ecPublicJWK =
      jsonObject({{"kty", "EC"}, {"crv", "P-256"}, {"kid", "test-ec"}, {"x", x}, {"y", y}});

  auto pemLookAlikes = [&](const std::string& kind) {
    const std::string header = "-----BEGIN " + kind + "PRIVATE KEY-----";
    const std::string footer = "-----END " + kind + "PRIVATE KEY-----";
    return std::vector<std::pair<std::string, std::string>>{
        {"documentation with ...", header + "\n...\n" + footer + "\n"},
        {"documentation with prose",
         header + "\nPaste the body of your key here, then its last line.\n"},
        {"the header alone", header + "\n"},
        {"a certificate", certificate},
        {"a public key", publicKey},
        {"an SSH public key", sshPublic},
    };
  };
  const std::string credentialsHead = "[default]\nregion = eu-west-1\n"
                                      "aws_access_key_id = AKIA2OGYBAH6TQNPXY7F\n";
  return {
      {"RSA (openssl genrsa)", rsa, pemLookAlikes("RSA ")},
      {"EC PKCS#8 (openssl genpkey)", ec, pemLookAlikes("")},
      {"OpenSSH ed25519 (ssh-keygen)", ssh, pemLookAlikes("OPENSSH ")},
      {"RSA JSON Web Key",
       jsonObject({{"kty", "RSA"},
                   {"kid", "test"},
                   {"n", n},
                   {"e", "AQAB"},
                   {"d", field(rsaFields, "privateExponent")},
                   {"p", field(rsaFields, "prime1")},
                   {"q", field(rsaFields, "prime2")},
                   {"dp", field(rsaFields, "exponent1")},
                   {"dq", field(rsaFields, "exponent2")},
                   {"qi", field(rsaFields, "coefficient")}}),
       {{"a public JWKS", "{\"keys\": [" + rsaPublicJWK + ", " + ecPublicJWK + "]}"},
        {"a public RSA key", rsaPublicJWK},
        {"a placeholder d",
         jsonObject({{"kty", "RSA"}, {"n", "..."}, {"e", "AQAB"}, {"d", "<private exponent>"}})}}},
      {"EC JSON Web Key",
       jsonObject(
           {{"kty", "EC"}, {"crv", "P-256"}, {"x", x}, {"y", y}, {"d", field(ecFields, "priv")}}),
       {{"a public EC key", ecPublicJWK}}},
      {"a cloud credentials file",
       credentialsHead + "aws_secret_access_key = " + secret40 + "\n",
       {{"<your-secret>", credentialsHead + "aws_secret_access_key = <your-secret>\n"},
        {"...", credentialsHead + "aws_secret_access_key = ...\n"},
        {"YOUR_SECRET_KEY", credentialsHead + "aws_secret_access_key=YOUR_SECRET_KEY\n"},
        {"the documentation's example",
         credentialsHead + "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"}}},
      {"a session token in the environment",
       "export AWS_ACCESS_KEY_ID=ASIA2OGYBAH6TQNPXY7F\nexport AWS_SECRET_ACCESS_KEY=\"" + secret40 +
           "\"\nexport AWS_SESSION_TOKEN=\"" + token + "\"\n",
       {{"variables", "export AWS_SECRET_ACCESS_KEY=\"${AWS_SECRET_ACCESS_KEY}\"\n"
                      "export AWS_SESSION_TOKEN=\"<session-token>\"\n"}}},
  };
}

std::string jsonEscaped(std::string_view text, bool slashes = false) {
  std::string out;
  for (const char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\' || (slashes && c == '/'))
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out;
}

// What Python's urllib.parse.quote (form: quote_plus) makes of text.
std::string quoted(std::string_view text, bool form) {
  std::string out;
  for (const char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("-_.~").find(c) != std::string_view::npos)
      out += c;
    else if (form && c == ' ')
      out += '+';
    else
      out += "%" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 15]) + "0123456789ABCDEF"[c & 15];
  }
  return out;
}

std::string wrapped(std::string_view text, size_t width, std::string_view between = "\n") {
  std::string out;
  for (size_t i = 0; i < text.size(); i += width)
    out += std::string(i == 0 ? "" : between) + std::string(text.substr(i, width));
  return out;
}

// Each line between `before` and `after`; inside double quotes (`before` ends in one) with its
// quotes and backslashes escaped.
std::string eachLine(std::string_view text, std::string_view before, std::string_view after) {
  std::string out;
  for (const std::string& line : lines(text))
    out += std::string(before) + (before.ends_with('"') ? jsonEscaped(line) : line) +
           std::string(after);
  return out;
}

std::string xmlEscaped(std::string_view text) {
  std::string out;
  for (const char c : text)
    out += c == '"' ? "&quot;" : c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
  return out;
}

// Every line between the first and the last on one line (a body written without breaks).
std::string bodyOnOneLine(std::string_view text) {
  const std::vector<std::string> all = lines(text);
  if (all.size() < 3)
    return std::string(text);
  std::string out = all.front() + "\n";
  for (size_t i = 1; i + 1 < all.size(); ++i)
    out += all[i];
  return out + "\n" + all.back() + "\n";
}

std::string joinedBy(std::string_view text, std::string_view sep) {
  std::string out;
  for (const std::string& line : lines(text))
    out += (out.empty() ? "" : std::string(sep)) + line;
  return out;
}

// Each layer alone, and two nested.
const std::vector<Wrapping>& layers() {
  static const std::vector<Wrapping> all = {
      {"as it is", [](const std::string& t) { return t; }},
      {"a JSON string",
       [](const std::string& t) { return "{\"value\": \"" + jsonEscaped(t) + "\"}\n"; }},
      {"a JSON string with escaped slashes",
       [](const std::string& t) { return "{\"value\":\"" + jsonEscaped(t, true) + "\"}"; }},
      {"a YAML list of quoted lines",
       [](const std::string& t) { return "key:\n" + eachLine(t, "  - \"", "\"\n"); }},
      {"echo lines",
       [](const std::string& t) { return eachLine(t, "echo \"", "\" >> key.pem\n"); }},
      {"a Dockerfile's RUN echo",
       [](const std::string& t) {
         return "FROM alpine:3.19\n" + eachLine(t, "RUN echo \"", "\" >> /k && \\\n") + "  true\n";
       }},
      {"body on one line behind echo",
       [](const std::string& t) {
         return eachLine(bodyOnOneLine(t), "echo \"", "\" >> key.pem\n");
       }},
      {"body on one line as a YAML list item",
       [](const std::string& t) { return eachLine(bodyOnOneLine(t), "  - \"", "\"\n"); }},
      {"C string lines",
       [](const std::string& t) {
         return "static const char key[] =\n" + eachLine(t, "    \"", "\\n\"\n") + ";\n";
       }},
      {"C string lines continued by backslashes",
       [](const std::string& t) { return "#define KEY \\\n" + eachLine(t, "  \"", "\\n\" \\\n"); }},
      {"a quoted mail", [](const std::string& t) { return eachLine(t, "> ", "\n"); }},
      {"percent-encoded",
       [](const std::string& t) { return "https://example.com/?key=" + quoted(t, false); }},
      {"form-encoded",
       [](const std::string& t) {
         return "grant_type=x&client_assertion_key=" + quoted(t, true) + "&scope=a";
       }},
      {"an HTML table with <br>",
       [](const std::string& t) {
         return "<table><tr><td>key</td><td>" + joinedBy(xmlEscaped(t), "<br>") +
                "</td></tr></table>\n";
       }},
      {"HTML with <br />",
       [](const std::string& t) { return "<p>" + joinedBy(xmlEscaped(t), "<br />\n") + "</p>\n"; }},
      {"XML with &#10;",
       [](const std::string& t) { return "<k>" + joinedBy(xmlEscaped(t), "&#10;") + "</k>\n"; }},
      {"XML with &#xA; in an attribute",
       [](const std::string& t) {
         return "<k v=\"" + joinedBy(xmlEscaped(t), "&#xA;") + "\"/>\n";
       }},
      {"base64 on one line", [](const std::string& t) { return "value: " + base64(t) + "\n"; }},
      {"base64 wrapped at 76",
       [](const std::string& t) { return "data: |\n  " + wrapped(base64(t), 76, "\n  ") + "\n"; }},
      {"base64 wrapped at 50", [](const std::string& t) { return wrapped(base64(t), 50) + "\n"; }},
      {"base64 in JSON with \\n between its lines",
       [](const std::string& t) {
         return "{\"kind\": \"Secret\", \"data\": {\"tls.key\": \"" +
                wrapped(base64(t), 76, "\\n") + "\"}}";
       }},
      {"form-encoded base64",
       [](const std::string& t) { return "k=" + quoted(base64(t), true) + "&x=1"; }},
      {"a JSON string inside base64",
       [](const std::string& t) {
         return "blob: " + base64("{\"key\": \"" + jsonEscaped(t) + "\"}") + "\n";
       }},
  };
  return all;
}

TEST(SecretFiles, RealKeysThroughEveryLayer) {
  const std::vector<Format> formats = realFormats();
  if (formats.empty())
    GTEST_SKIP() << "no openssl or ssh-keygen here";
  for (const Format& f : formats) {
    for (const Wrapping& w : layers()) {
      expectVerdict(w.wrap(f.secret), true, f.name + " / " + w.name, 4096);
      for (const auto& [name, lookAlike] : f.lookAlikes)
        expectVerdict(w.wrap(lookAlike), false, f.name + " / " + w.name + ": " + name, 4096);
    }
  }
}

// Whole blocks of text where nothing could begin a key are passed over: a key, a JSON Web Key
// whose "d" comes long before its "kty" and a credential are found wherever a block boundary
// falls in them, and a file of headers in armour lines is judged in one pass.
TEST(SecretFiles, KeysAcrossTheBlocksTheReaderPassesOver) {
  const std::string body = "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun";
  const std::string filler = [] {
    std::string s;
    while (s.size() < 40000)
      s += "Rotate the key, then tell the team. ";
    return s;
  }();
  const std::pair<const char*, std::string> secrets[] = {
      {"a PEM key", "-----BEGIN RSA PRIVATE KEY-----\n" + body + "\n"},
      {"a JWK with d first", "{\"d\": \"jUPJoEo8bFlSImWVW0gMowfGSpUqGy4iAVT1FZV8LVU\"," +
                                 std::string(1500, ' ') + "\"kty\": \"EC\"}"},
      {"a credential", "aws_secret_access_key = 1188kLeeMNMnQX9DNwEN6Y2r0Emq5baqG0Dbr29p\n"},
      {"base64 of a key", base64("-----BEGIN PRIVATE KEY-----\n" + body + "\n")},
  };
  for (const auto& [name, secret] : secrets) {
    for (const size_t at : {size_t{16384} - 60, size_t{16384} - 20, size_t{16384} - 3,
                            size_t{16384}, size_t{32768} - 1700}) {
      const std::string content = filler.substr(0, at - 1) + "\n" + secret + "\n" + filler;
      for (const size_t piece : {size_t{7}, size_t{4096}, size_t{65536}})
        expectVerdict(content, true, std::string(name) + " at " + std::to_string(at), piece);
    }
  }
  // Headers in armour lines, then the one that has a body.
  std::string armour;
  while (armour.size() < 100000)
    armour += "Comment: -----BEGIN RSA PRIVATE KEY-----\n";
  expectVerdict(armour, false, "armour lines", 4096);
  expectVerdict(armour + body + "\n", true, "armour lines before a body", 4096);
  expectVerdict(percentEncoded(armour), false, "armour lines, percent-encoded", 4096);
  expectVerdict(base64(armour), false, "armour lines in base64", 4096);
}

// ---- a secret access key as deployment files write it -----------------------------------------

// What manifests, task definitions, scripts and notebooks write around a secret access key (each
// holds `%s` where the value goes), and what they write that is no key.
TEST(SecretFiles, SecretAccessKeysInEveryShape) {
  const std::string secret = "Zq8J3nRv+Xc2LmT0pWb5sKdA7yGfE1hU/o9iNtQ4";
  const std::string example = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string hash = "a94a8FE5ccb19ba61c4c0873d391e987982fbbd3"; // 40 hexadecimal digits
  auto fill = [](std::string shape, const std::string& value) {
    for (size_t at; (at = shape.find("%s")) != std::string::npos;)
      shape.replace(at, 2, value);
    return shape;
  };
  const std::pair<const char*, std::string> shapes[] = {
      {"a Kubernetes env list",
       "env:\n  - name: AWS_REGION\n    value: eu-west-1\n  - name: AWS_SECRET_ACCESS_KEY\n"
       "    value: %s\n"},
      {"a Kubernetes env list, quoted", "- name: \"AWS_SECRET_ACCESS_KEY\"\n  value: \"%s\"\n"},
      {"a CloudFormation environment", "- Name: AWS_SECRET_ACCESS_KEY\n  Value: %s\n"},
      {"an ECS task definition",
       "{\"containerDefinitions\": [{\"environment\": [{\"name\": \"AWS_SECRET_ACCESS_KEY\", "
       "\"value\": \"%s\"}]}]}"},
      {"an ECS task definition, indented",
       "\"environment\": [\n  {\n    \"name\": \"AWS_SECRET_ACCESS_KEY\",\n    \"value\": \"%s\"\n"
       "  }\n]\n"},
      {"the value before the name", "[{\"value\": \"%s\", \"name\": \"AWS_SECRET_ACCESS_KEY\"}]"},
      {"a Postman environment",
       "{\"values\": [\n  {\n    \"key\": \"AWS_SECRET_ACCESS_KEY\",\n    \"value\": \"%s\",\n"
       "    \"type\": \"secret\",\n    \"enabled\": true\n  }\n]}"},
      {"a Dockerfile's ENV with a blank", "FROM python:3.12\nENV AWS_SECRET_ACCESS_KEY %s\n"},
      {"aws configure set", "aws configure set aws_secret_access_key %s --profile ci\n"},
      {"os.environ in a script", "import os\nos.environ[\"AWS_SECRET_ACCESS_KEY\"] = \"%s\"\n"},
      {"os.environ in a notebook cell",
       "{\"cells\": [{\"source\": [\"import os\\n\", \"os.environ[\\\"AWS_SECRET_ACCESS_KEY\\\"] = "
       "\\\"%s\\\"\\n\"]}]}"},
      {"a workflow's hyphenated input",
       "      - uses: aws-actions/configure-aws-credentials@v4\n        with:\n"
       "          aws-secret-access-key: %s\n"},
      {"a Terraform variable",
       "variable \"aws_secret_access_key\" {\n  description = \"The AWS secret access key\"\n"
       "  type        = string\n  default     = \"%s\"\n}\n"},
      {"an aws provider block",
       "provider \"aws\" {\n  region     = \"eu-west-1\"\n  secret_key = \"%s\"\n}\n"},
      {"the console's CSV", "Access key ID,Secret access key\nAKIA2OGYBAH6TQNPXY7F,%s\n"},
      {"beside an access key id", "creds = Credentials(\"AKIA2OGYBAH6TQNPXY7F\", \"%s\")\n"},
      {"on the line after an access key id", "id: ASIA2OGYBAH6TQNPXY7F\nkey: %s\n"},
      {"camel case", "const creds = { accessKeyId: id, secretAccessKey: '%s' };\n"},
      {"an STS answer", "{\"Credentials\": {\"SecretAccessKey\": \"%s\"}}"},
      {"an Ansible variable", "aws_secret_key: %s\n"},
      {"an XML element", "<AWS_SECRET_ACCESS_KEY>%s</AWS_SECRET_ACCESS_KEY>\n"},
  };
  for (const auto& [name, shape] : shapes) {
    expectVerdict(fill(shape, secret), true, name);
    expectVerdict(fill(shape, example), false, std::string(name) + ": the documentation's example");
    expectVerdict(fill(shape, hash), false, std::string(name) + ": a hash");
    for (const Wrapping& w : layers())
      expectVerdict(w.wrap(fill(shape, secret)), true, std::string(name) + " / " + w.name, 4096);
  }
  // The Secret `kubectl create secret generic --from-literal=AWS_SECRET_ACCESS_KEY=… -o yaml`
  // writes, and one made with `echo … | base64` (a line break after the value).
  for (const std::string& data : {base64(secret), base64(secret + "\n")})
    expectVerdict("apiVersion: v1\ndata:\n  AWS_SECRET_ACCESS_KEY: " + data + "\nkind: Secret\n",
                  true, "a Secret's data: " + data);

  const std::pair<const char*, std::string> lookAlikes[] = {
      {"a workflow's secret reference",
       "        with:\n          aws-access-key-id: ${{ secrets.AWS_ACCESS_KEY_ID }}\n"
       "          aws-secret-access-key: ${{ secrets.AWS_SECRET_ACCESS_KEY }}\n"},
      {"a variable", "export AWS_SECRET_ACCESS_KEY=$AWS_SECRET_ACCESS_KEY\n"
                     "aws configure set aws_secret_access_key \"$AWS_SECRET_ACCESS_KEY\"\n"},
      {"a secretKeyRef, then a commit",
       "  - name: AWS_SECRET_ACCESS_KEY\n    valueFrom:\n      secretKeyRef:\n"
       "        name: aws-credentials\n        key: secret-access-key\n"
       "  - name: GIT_COMMIT\n    value: \"" +
           hash + "\"\n"},
      {"the example beside the example id",
       "AKIAIOSFODNN7EXAMPLE,wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"},
      {"a hash beside an access key id", "AKIA2OGYBAH6TQNPXY7F " + hash + "\n"},
      {"a placeholder", "- name: AWS_SECRET_ACCESS_KEY\n  value: <your-secret-access-key>\n"},
      {"a Terraform variable without a default",
       "variable \"aws_secret_access_key\" {\n  type      = string\n  sensitive = true\n}\n"
       "variable \"commit\" {\n  default = \"" +
           secret + "\"\n}\n"},
      {"another service's secret_key", "SECRET_KEY = \"" + secret + "\"\n"},
      {"a longer name without a secret",
       "- name: AWS_SECRET_ACCESS_KEY_ROTATED_BY\n  value: \"ci-bot\"\n"
       "secretAccessKeyFile: /run/secrets/aws-secret-access-key\n"},
      {"a value two lines from the name",
       "- name: AWS_SECRET_ACCESS_KEY\n  valueFrom: vault\n  value: " + secret + "\n"},
      {"prose", "Rotate the AWS secret access key every 90 days and keep it in the vault.\n"},
  };
  for (const auto& [name, text] : lookAlikes) {
    for (const Wrapping& w : layers())
      expectVerdict(w.wrap(text), false, std::string(name) + " / " + w.name, 4096);
  }
}

// The quick look over blocks finds what the decoder finds: base64 of a key wrapped narrower than
// the look's old run length, after a block of prose; and a numeric reference past the last code
// point is only text.
TEST(SecretFiles, NarrowBase64AfterABlockOfProse) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n"
                          "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
                          "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK\n"
                          "-----END RSA PRIVATE KEY-----\n";
  std::string prose;
  while (prose.size() < 40000)
    prose += "Rotate the signing key every quarter and keep the old one for a week.\n";
  auto wrappedAt = [](const std::string& text, size_t width) {
    std::string out;
    for (size_t i = 0; i < text.size(); i += width)
      out += text.substr(i, width) + "\n";
    return out;
  };
  for (const size_t width : {size_t{16}, size_t{24}, size_t{32}, size_t{50}, size_t{76}}) {
    for (const size_t lead : {size_t{0}, size_t{1}, size_t{2}}) {
      const std::string encoded = wrappedAt(base64(std::string(lead, '\n') + pem), width);
      expectVerdict(prose + encoded, true, "base64 -w " + std::to_string(width), 4096);
      // Inside a long value that began before the block read: a bundle.
      const std::string bundle = wrappedAt(base64(prose.substr(0, 30000 + lead) + pem), width);
      expectVerdict("bundle: |\n" + bundle, true, "a bundle at -w " + std::to_string(width), 4096);
    }
  }
  expectVerdict(wrappedAt(base64(prose), 76), false, "base64 of prose");
  expectVerdict("<k>&#xFFFFFFFF;&#99999999999;&#x110000;</k>\n", false, "references out of range");
}

std::string utf16(std::string_view text, bool little, bool mark) {
  std::string out = mark ? (little ? "\xFF\xFE" : "\xFE\xFF") : "";
  for (const char c : text)
    out += little ? std::string{c, '\0'} : std::string{'\0', c};
  return out;
}

// A key saved as UTF-16 (PowerShell's `>` writes it with a byte-order mark) is judged as the text
// it encodes, whole and in pieces; other bytes with NULs are binary.
TEST(SecretFiles, UTF16IsJudgedAsTheTextItEncodes) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\r\n"
                          "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\r\n";
  std::string prose;
  while (prose.size() < 20000)
    prose += "Rotate the signing key every quarter.\r\n";
  for (const bool little : {true, false}) {
    for (const bool mark : {true, false}) {
      const std::string name = std::string(little ? "little" : "big") + (mark ? ", marked" : "");
      EXPECT_EQ(base::textFormOf(utf16(pem, little, mark)),
                little ? base::TextForm::utf16le : base::TextForm::utf16be)
          << name;
      expectVerdict(utf16(pem, little, mark), true, name, 4096);
      expectVerdict(utf16(prose + pem, little, mark), true, name + ", after prose", 4095);
      expectVerdict(utf16(prose, little, mark), false, name + ", prose");
    }
  }
  EXPECT_EQ(base::textFormOf(pem), base::TextForm::text);
  EXPECT_EQ(base::textFormOf(std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\x01\0", 20)),
            base::TextForm::binary);
  EXPECT_EQ(base::textFormOf(std::string("text\0with a NUL", 15)), base::TextForm::binary);
}

// ---- an access key pair, however far apart its halves stand ---------------------------------

// The files tools write with an access key id and its secret apart are held; the documentation's
// example pair, an id beside a hash, a secret under a name of a pair with no id, and a template
// whose logical ids are 40 letters beside an id are sent.
TEST(SecretFiles, AccessKeyPairsWhereverTheirHalvesStand) {
  using testsupport::kAwsKeyId;
  using testsupport::kAwsSecret;
  const std::string hash = "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";
  const std::string filler = [] {
    std::string s;
    while (s.size() < 40000)
      s += "# the state of every stage is kept in the bucket below, one key per stage\n";
    return s;
  }();
  for (const auto& layout : testsupport::awsPairLayouts()) {
    const std::string name = layout.name;
    expectVerdict(awsPairFile(layout, kAwsKeyId, kAwsSecret), true, name);
    expectVerdict(awsPairFile(layout, kAwsKeyId, kAwsSecret), true, name + ", in big pieces", 4096);
    expectVerdict(awsPairFile(layout, "ASIA2OGYBAH6TQNPXY7F", kAwsSecret), true, name + ", ASIA");
    expectVerdict(
        awsPairFile(layout, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
        false, name + ": the documentation's example pair");
    expectVerdict(awsPairFile(layout, kAwsKeyId, hash), false, name + ": a hash");
    expectVerdict(awsPairFile(layout, "${AWS_ACCESS_KEY_ID}", kAwsSecret), layout.alone,
                  name + ": no id");
  }
  // The halves in blocks far apart: the reader passes over what lies between.
  expectVerdict("access_key = \"" + std::string(kAwsKeyId) + "\"\n" + filler + "secret_key = \"" +
                    kAwsSecret + "\"\n",
                true, "40 KB between the id and a named secret", 4096);
  expectVerdict("secret_key = \"" + std::string(kAwsSecret) + "\"\n" + filler + "access_key = \"" +
                    kAwsKeyId + "\"\n",
                true, "40 KB between a named secret and the id", 4096);
  // An unnamed value counts only in the id's block.
  expectVerdict("[reports]\nlogin = " + std::string(kAwsKeyId) +
                    "\n\n[archive]\npassword = " + kAwsSecret + "\n",
                false, "an unnamed value in another section");
  expectVerdict("{\n  \"a\": {\n    \"login\": \"" + std::string(kAwsKeyId) +
                    "\",\n    \"region\": \"eu-west-1\"\n  },\n  \"b\": {\n    \"pass\": \"" +
                    kAwsSecret + "\"\n  }\n}\n",
                false, "an unnamed value in another object");
  const std::string template_ =
      "Resources:\n  ReportsBucketPolicyForTheLoggingDestination:\n    Type: "
      "AWS::S3::BucketPolicy\n"
      "    Properties:\n      Bucket: !Ref ReportsBucketForTheApplicationLoadBalancers\n"
      "      Tags:\n        - Key: owner\n          Value: " +
      std::string(kAwsKeyId) + "\n      DependsOn: ApplicationLoadBalancerAccessLogsBucketPolicy\n";
  expectVerdict(template_, false, "a template with an id and 40-letter logical ids");
  expectVerdict("{\"secretKey\": \"" + std::string(kAwsSecret) + "\"}\n", false,
                "a lone secretKey");
}

// Where people write a secret after its name, with no access key id in the file, and names with a
// suffix; references, empty defaults, hashes and the example are sent.
TEST(SecretFiles, SecretValuesWhereverTheyStandAfterTheirName) {
  const std::string s = testsupport::kAwsSecret;
  const std::string hash = "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3";
  // A value alone on the line after its name is looked for as the line stands, or in a string or
  // base64 that holds the text; not behind a prefix every line repeats.
  const std::set<std::string> nextLineLayers = {"as it is", "a JSON string", "base64 on one line",
                                                "base64 wrapped at 76"};
  const std::pair<std::string, bool> rows[] = {
      {"      AWS_SECRET_ACCESS_KEY: ${AWS_SECRET_ACCESS_KEY:-" + s + "}\n", true},
      {"export AWS_ACCESS_KEY_ID=\"${AWS_ACCESS_KEY_ID:-AKIA2OGYBAH6TQNPXY7F}\"\n"
       "export AWS_SECRET_ACCESS_KEY=\"${AWS_SECRET_ACCESS_KEY:-" +
           s + "}\"\n",
       true},
      {"AWS_SECRET_ACCESS_KEY ?= " + s + "\n", true},
      {"| Variable | Value |\n|---|---|\n| AWS_SECRET_ACCESS_KEY | " + s + " |\n", true},
      {"**AWS_SECRET_ACCESS_KEY**: " + s + "\n", true},
      {"Set `AWS_SECRET_ACCESS_KEY` to `" + s + "` before the run.\n", true},
      {"local aws_secret_access_key = [[" + s + "]]\n", true},
      {"AWS secret access key for the ci-bot user:\n\n" + s + "\n", true},
      {"AWS secret access key for the ci-bot user:\n```\n\"" + s + "\"\n```\n", true},
      {"AWS_SECRET_ACCESS_KEY_PROD=" + s + "\n", true},
      {"AWS_SECRET_ACCESS_KEY_2: " + s + "\n", true},
      {"System.setProperty(\"aws.secretKey\", \"" + s + "\");\n", true},
      {"helm upgrade reports ./chart --set aws.secretKey=" + s + "\n", true},
      // An id behind a shell default is an id: with a secret of a pair's name, a pair.
      {"id: ${AWS_ACCESS_KEY_ID:-AKIA2OGYBAH6TQNPXY7F}\nsecret: ${APP_SECRET:-" + s + "}\n", true},
      {"AWS_SECRET_ACCESS_KEY: ${AWS_SECRET_ACCESS_KEY}\n", false},
      {"AWS_SECRET_ACCESS_KEY: ${AWS_SECRET_ACCESS_KEY:-}\n", false},
      {"AWS_SECRET_ACCESS_KEY_PROD=" + hash + "\n", false},
      {"| AWS_SECRET_ACCESS_KEY | wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY |\n", false},
      {"AWS secret access key for the ci-bot user:\nsee the vault\n" + s + "\n", false},
      {"Store the app secret in the vault:\n" + s + "\n", false}, // a pair's name, no id
  };
  for (const auto& [text, held] : rows) {
    const bool nextLine = text.find(":\n") != std::string::npos;
    for (const Wrapping& w : layers())
      if (!nextLine || nextLineLayers.contains(w.name))
        expectVerdict(w.wrap(text), held, text + " / " + w.name, 4096);
  }
}

// A private key written without its header is recognised by its structure, on one line or
// wrapped, also in a JSON string; public keys and certificates are not keys.
TEST(SecretFiles, HeaderlessPrivateKeys) {
  auto body = [](const std::string& pem) {
    std::vector<std::string> out;
    for (const std::string& line : lines(pem))
      if (!line.empty() && !line.starts_with("-----"))
        out.push_back(line);
    return out;
  };
  auto joined = [](const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (const std::string& p : parts)
      out += (out.empty() ? "" : sep) + p;
    return out;
  };
  const std::pair<const char*, const char*> keys[] = {
      {"PKCS#8 RSA", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null"},
      {"PKCS#1 RSA", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | "
                     "openssl pkey -traditional 2>/dev/null"},
      {"SEC1 EC", "openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null"},
      {"PKCS#8 EC", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 2>/dev/null"},
      {"PKCS#8 Ed25519", "openssl genpkey -algorithm ED25519 2>/dev/null"},
  };
  for (const auto& [name, command] : keys) {
    const std::string pem = shell(command);
    ASSERT_FALSE(pem.empty()) << name;
    const std::vector<std::string> parts = body(pem);
    const std::string oneLine = joined(parts, "");
    expectVerdict("jwt.private-key: " + oneLine + "\n", true, std::string(name) + " on one line");
    expectVerdict("JWT_PRIVATE_KEY=" + oneLine + "\n", true, std::string(name) + " in a .env");
    expectVerdict("signing_key: |\n  " + joined(parts, "\n  ") + "\n", true,
                  std::string(name) + " wrapped");
    expectVerdict("{\"key\": \"" + joined(parts, "\\n") + "\"}\n", true,
                  std::string(name) + " in a JSON string");
    const std::string pub = shell("printf '%s' '" + pem + "' | openssl pkey -pubout 2>/dev/null");
    ASSERT_FALSE(pub.empty()) << name;
    expectVerdict("public_key: " + joined(body(pub), "") + "\n", false,
                  std::string(name) + "'s public key");
  }
  // A documentation's example cut with "..." is no key.
  const std::string pem =
      shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null");
  expectVerdict("\"PrivateKeyPlaintext\": \"" + joined(body(pem), "").substr(0, 100) + "...\",\n",
                false, "a key's start cut with ...");
  const std::string cert = shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                                 "-nodes -keyout /dev/null -subj /CN=t -days 1 2>/dev/null");
  ASSERT_FALSE(cert.empty());
  expectVerdict("certificate: " + joined(body(cert), "") + "\n", false, "a certificate");
  expectVerdict("ca: |\n  " + joined(body(cert), "\n  ") + "\n", false, "a certificate, wrapped");
}

// A PuTTY key pasted into a runbook is held as one alone in a file; its name in prose is not.
TEST(SecretFiles, PuTTYKeysInsideOtherText) {
  const std::string ppk =
      "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: deploy\n"
      "Public-Lines: 2\nAAAAC3NzaC1lZDI1NTE5AAAAIOmXBk1rGkO2ItO8Gz1T6a7Q4m\n"
      "9Xc2LmT0pWb5sKdA7yGfE1hU\nPrivate-Lines: 1\n"
      "AAAAIGJ2dXp0aGVyZWFyZW5vc2VjcmV0c2hlcmVhdGFsbA==\n"
      "Private-MAC: 8c2d0b5e1a3f4c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d\n";
  expectVerdict("# Deploy\n\nSave this as `deploy.ppk`:\n\n```\n" + ppk + "```\n", true,
                "a fenced .ppk");
  expectVerdict("The file starts with PuTTY-User-Key-File-3: and the key type, then "
                "Public-Lines: and the public part, then Private-Lines: and the private part.\n",
                false, "the format in prose");
  expectVerdict("A .ppk holds `PuTTY-User-Key-File-3: ssh-ed25519` and\nPrivate-Lines: 1\nafter "
                "its public lines.\n",
                false, "the format's lines, without a key");
}

// Text encoded as UTF-16 twice is judged as the text inside, whole and in pieces.
TEST(SecretFiles, TwiceEncodedUTF16IsJudgedAsItsText) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\r\n"
                          "MIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\r\n";
  for (const bool little : {true, false}) {
    expectVerdict(utf16(utf16(pem, little, true), little, true), true, "a key", 4096);
    expectVerdict(utf16(utf16(pem, little, true), little, true), true, "a key", 7);
    expectVerdict(utf16(utf16("no key here\r\n", little, true), little, true), false, "text");
  }
}

} // namespace
