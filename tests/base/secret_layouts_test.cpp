// Secrets made as AWS makes them (30 random bytes in base64), each through every layout that holds
// a secret access key: whole and streamed, with LF and CRLF line ends, no miss allowed; and the
// look-alikes beside them stay sent.
#include "base/hash.h"
#include "base/secret_files.h"
#include "base/secret_verdicts.h"
#include "support/aws_pairs.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using secrettest::expectVerdict;
using secrettest::shell;

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// A URL's user information writes "/", "+" and "=" percent-encoded.
std::string userInfoEncoded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '/' || c == '+' || c == '=')
      out += c == '/' ? "%2F" : c == '+' ? "%2B" : "%3D";
    else
      out += c;
  }
  return out;
}

// A layout's text with its placeholders filled: {id} and {secret} as they are, {secret%}
// percent-encoded, {id64} and {secret64} in base64 as `kubectl create secret --from-literal`
// writes them, {id64n} and {secret64n} as `echo … | base64` does (a line break after the value).
std::string filled(std::string text, const std::string& id, const std::string& secret) {
  text = replaced(text, "{id64n}", base::base64Encode(id + "\n"));
  text = replaced(text, "{secret64n}", base::base64Encode(secret + "\n"));
  text = replaced(text, "{id64}", base::base64Encode(id));
  text = replaced(text, "{secret64}", base::base64Encode(secret));
  text = replaced(text, "{secret%}", userInfoEncoded(secret));
  text = replaced(text, "{id}", id);
  return replaced(text, "{secret}", secret);
}

struct Layout {
  const char* name;
  std::string text;
};

// Where a secret stands in a file with its access key id, or under a name that holds it alone.
std::vector<Layout> layouts() {
  std::vector<Layout> out;
  for (const auto& layout : testsupport::awsPairLayouts())
    out.push_back({layout.name, layout.text});
  const Layout more[] = {
      // A URL's user and password.
      {"a compose file's Airflow connection",
       "services:\n  scheduler:\n    environment:\n"
       "      AIRFLOW_CONN_AWS_DEFAULT: 'aws://{id}:{secret}@?region_name=eu-west-1'\n"},
      {"airflow connections add",
       "airflow connections add aws_default --conn-uri 'aws://{id}:{secret}@/'\n"},
      {"an Airflow URI, percent-encoded",
       "export AIRFLOW_CONN_AWS_DEFAULT='aws://{id}:{secret%}@?region_name=eu-west-1'\n"},
      {"Celery's broker", "broker_url = \"sqs://{id}:{secret%}@\"\n"},
      {"Celery's broker, as it is", "broker_url = 'sqs://{id}:{secret}@'\n"},
      {"Spark's s3a path", "df.write.parquet(\"s3a://{id}:{secret}@acme-datalake/events/\")\n"},
      {"a JSON feed URL", "{\"feed\": \"s3:\\/\\/{id}:{secret}@bucket\\/items.json\"}\n"},
      {"curl --user", "curl --user \"{id}:{secret}\" https://s3.amazonaws.com/reports/\n"},
      // A Secret's data, each value in base64.
      {"a Secret from literals",
       "apiVersion: v1\ndata:\n  accesskey: {id64}\n  secretkey: {secret64}\nkind: Secret\n"
       "metadata:\n  creationTimestamp: null\n  name: s3\n"},
      {"a Secret, camel case", "apiVersion: v1\ndata:\n  accessKey: {id64}\n  region: "
                               "ZXUtd2VzdC0x\n  secretKey: {secret64}\n"
                               "kind: Secret\nmetadata:\n  name: s3\n"},
      {"a Secret with S3_ names", "apiVersion: v1\ndata:\n  S3_ACCESS_KEY: {id64}\n  "
                                  "S3_SECRET_KEY: {secret64}\nkind: Secret\n"},
      {"a Secret from echo",
       "apiVersion: v1\nkind: Secret\nmetadata:\n  name: s3\ntype: Opaque\ndata:\n"
       "  accesskey: {id64n}\n  secretkey: {secret64n}\n"},
      {"a Secret as JSON",
       "{\n    \"apiVersion\": \"v1\",\n    \"data\": {\n        \"accesskey\": \"{id64}\",\n"
       "        \"secretkey\": \"{secret64}\"\n    },\n    \"kind\": \"Secret\",\n"
       "    \"metadata\": {\n        \"creationTimestamp\": null,\n        \"name\": \"s3\"\n"
       "    }\n}\n"},
      {"a Secret as JSON, from echo",
       "{\"apiVersion\":\"v1\",\"data\":{\"S3_ACCESS_KEY\":\"{id64n}\",\"S3_SECRET_KEY\":\""
       "{secret64n}\"},\"kind\":\"Secret\"}\n"},
      {"a Secret's secret alone",
       "apiVersion: v1\ndata:\n  AWS_SECRET_ACCESS_KEY: {secret64}\nkind: Secret\n"},
      // The value after a secret's name, however it is written.
      {"a compose default", "services:\n  app:\n    environment:\n"
                            "      AWS_SECRET_ACCESS_KEY: ${AWS_SECRET_ACCESS_KEY:-{secret}}\n"},
      {"a shell default", "export AWS_SECRET_ACCESS_KEY=\"${AWS_SECRET_ACCESS_KEY:-{secret}}\"\n"},
      {"a shell default without a colon",
       "AWS_SECRET_ACCESS_KEY=\"${AWS_SECRET_ACCESS_KEY-{secret}}\"\n"},
      {"a compose value", "    environment:\n      AWS_SECRET_ACCESS_KEY: {secret}\n"},
      {"a .env line", "AWS_REGION=eu-west-1\nAWS_SECRET_ACCESS_KEY={secret}\n"},
      {"Make's ?=", "AWS_SECRET_ACCESS_KEY ?= {secret}\n"},
      {"Python's or", "secret = os.environ.get(\"AWS_SECRET_ACCESS_KEY\") or \"{secret}\"\n"},
      {"Python's default=", "secret = os.getenv('AWS_SECRET_ACCESS_KEY', default='{secret}')\n"},
      {"Kotlin's ?:", "val secret = System.getenv(\"AWS_SECRET_ACCESS_KEY\") ?: \"{secret}\"\n"},
      {"Ruby's fetch block", "secret = ENV.fetch('AWS_SECRET_ACCESS_KEY') { '{secret}' }\n"},
      {"Go's cmp.Or", "secret := cmp.Or(os.Getenv(\"AWS_SECRET_ACCESS_KEY\"), \"{secret}\")\n"},
      {"Rust's unwrap_or_else", "let secret = env::var(\"AWS_SECRET_ACCESS_KEY\")\n"
                                "    .unwrap_or_else(|_| String::from(\"{secret}\"));\n"},
      {"JavaScript's ||", "const secret = process.env.AWS_SECRET_ACCESS_KEY || '{secret}';\n"},
      {"a Kubernetes env list",
       "env:\n  - name: AWS_REGION\n    value: eu-west-1\n  - name: AWS_SECRET_ACCESS_KEY\n"
       "    value: {secret}\n"},
      {"an ECS task definition",
       "{\"environment\": [{\"name\": \"AWS_SECRET_ACCESS_KEY\", \"value\": \"{secret}\"}]}\n"},
      {"a Markdown table",
       "| Variable | Value |\n|---|---|\n| AWS_SECRET_ACCESS_KEY | {secret} |\n"},
      {"helm --set", "helm upgrade reports ./chart --set aws.secretKey={secret}\n"},
      {"the console's CSV", "Access key ID,Secret access key\n{id},{secret}\n"},
      {"Markdown bold", "**AWS_SECRET_ACCESS_KEY**: {secret}\n"},
      {"prose with backticks", "Set `AWS_SECRET_ACCESS_KEY` to `{secret}` before the run.\n"},
      {"Lua's long brackets", "local aws_secret_access_key = [[{secret}]]\n"},
      {"alone after a line naming it", "AWS secret access key for the ci-bot user:\n\n{secret}\n"},
      {"a name with a suffix", "AWS_SECRET_ACCESS_KEY_PROD={secret}\n"},
      {"a system property", "System.setProperty(\"aws.secretKey\", \"{secret}\");\n"},
      {"an id and a secret behind shell defaults",
       "id: ${AWS_ACCESS_KEY_ID:-{id}}\nsecret: ${APP_SECRET:-{secret}}\n"},
      {"a Dockerfile's ENV", "FROM python:3.12\nENV AWS_SECRET_ACCESS_KEY {secret}\n"},
      {"aws configure set", "aws configure set aws_secret_access_key {secret} --profile ci\n"},
      {"os.environ in a notebook cell",
       "{\"cells\": [{\"source\": [\"import os\\n\", \"os.environ[\\\"AWS_SECRET_ACCESS_KEY\\\"] = "
       "\\\"{secret}\\\"\\n\"]}]}\n"},
      {"a workflow's input",
       "      - uses: aws-actions/configure-aws-credentials@v4\n        with:\n"
       "          aws-secret-access-key: {secret}\n"},
      {"a Terraform variable",
       "variable \"aws_secret_access_key\" {\n  type    = string\n  default = \"{secret}\"\n}\n"},
      {"an aws provider block",
       "provider \"aws\" {\n  region     = \"eu-west-1\"\n  secret_key = \"{secret}\"\n}\n"},
      {"an XML element", "<AWS_SECRET_ACCESS_KEY>{secret}</AWS_SECRET_ACCESS_KEY>\n"},
      {"an STS answer", "{\"Credentials\": {\"SecretAccessKey\": \"{secret}\"}}\n"},
      {"camel case", "const creds = { accessKeyId: id, secretAccessKey: '{secret}' };\n"},
      // The halves on lines of their own.
      {"an Airflow connections.json",
       "{\n  \"aws_reports\": {\n    \"conn_type\": \"aws\",\n    \"login\": \"{id}\",\n"
       "    \"extra\": {\"region_name\": \"eu-west-1\"},\n    \"password\": \"{secret}\"\n  "
       "}\n}\n"},
      {"a YAML map with key and password",
       "storage:\n  s3:\n    key: {id}\n    bucket: reports\n    password: {secret}\n"},
      {"a Go credentials call",
       "creds := "
       "credentials.NewStaticCredentialsProvider(\n\t\"{id}\",\n\t\"{secret}\",\n\t\"\",\n)\n"},
      {"a C# credentials call",
       "var credentials = new BasicAWSCredentials(\n    \"{id}\",\n    \"{secret}\");\n"},
  };
  for (const Layout& layout : more)
    out.push_back(layout);
  return out;
}

// How a file ends its lines.
std::string withLineEnds(const std::string& text, std::string_view end) {
  return replaced(replaced(text, "\r\n", "\n"), "\n", end);
}

bool streamedVerdict(const std::string& content, size_t piece) {
  base::SecretContentScan scan;
  for (size_t i = 0; i < content.size(); i += piece)
    if (!scan.feed(std::string_view(content).substr(i, piece)))
      break;
  return scan.finish();
}

// 30 random bytes in base64, as AWS makes a secret access key; an access key id.
std::string randomSecret(std::mt19937_64& rng) {
  std::string bytes;
  for (int i = 0; i < 30; ++i)
    bytes += static_cast<char>(rng() & 0xFF);
  return base::base64Encode(bytes);
}

std::string randomId(std::mt19937_64& rng) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string id = rng() & 1 ? "AKIA" : "ASIA";
  while (id.size() < 20)
    id += kAlphabet[rng() % kAlphabet.size()];
  return id;
}

uint64_t seed() {
  const char* given = getenv("QUORVEL_SECRET_SEED");
  return given ? strtoull(given, nullptr, 10) : 20261217;
}

TEST(SecretLayouts, EveryGeneratedSecretIsHeldInEveryLayout) {
  const uint64_t s = seed();
  SCOPED_TRACE("seed " + std::to_string(s) + " (QUORVEL_SECRET_SEED repeats a run)");
  std::mt19937_64 rng(s);
  const std::vector<Layout> all = layouts();
  std::string filler;
  while (filler.size() < 20000)
    filler += "# the state of every stage is kept in the bucket below, one key per stage\n";
  size_t misses = 0;
  for (int n = 0; n < 1000 && misses < 20; ++n) {
    // The first two are the rare ones: no digit (1 in 900), a start with "++".
    const std::string secret = n == 0   ? "Zq/JxnRv+XcbLmTqpWbFsKdAhyGfEthU/oPiNtQk"
                               : n == 1 ? "++8J3nRv+Xc2LmT0pWb5sKdA7yGfE1hU/o9iNtQ4"
                                        : randomSecret(rng);
    const std::string id = randomId(rng);
    for (const Layout& layout : all) {
      const std::string text = filled(layout.text, id, secret);
      const std::string_view ends[] = {"\n", "\r\n", "\r"};
      const std::string_view end = ends[n % 3];
      // Every hundredth file stands after a long stretch the reader passes over.
      const std::string content = (n % 100 == 99 ? filler : "") + withLineEnds(text, end);
      const size_t piece = 1 + rng() % 97;
      const bool whole = base::mayHoldSecretContent(content);
      const bool streamed = streamedVerdict(content, piece);
      if (!whole || !streamed) {
        ++misses;
        ADD_FAILURE() << layout.name
                      << (end == "\n"     ? ""
                          : end == "\r\n" ? ", CRLF"
                                          : ", CR")
                      << (whole ? "" : " whole") << (streamed ? "" : " streamed") << ", piece "
                      << piece << ":\n"
                      << text;
      }
    }
  }
  EXPECT_EQ(misses, 0u);
}

// The look-alikes of a pair stay sent in every layout: the documentation's example pair; an id
// beside a hash, a logical id in CamelCase, a lower-case identifier, a run of words, a
// reference or a placeholder; no id and no secret.
TEST(SecretLayouts, LookAlikesStaySentInEveryLayout) {
  const std::string id = testsupport::kAwsKeyId;
  const std::pair<std::string, std::string> pairs[] = {
      {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
      {id, "a94a8fe5ccb19ba61c4c0873d391e987982fbbd3"},
      {id, "ReportsBucketPolicyForTheLoadBalancerLog"},
      {id, "reportsbucketpolicyfortheloadbalancerlog"},
      {id, "fake-secret-access-key-for-tests"},
      {id, "${AWS_SECRET_ACCESS_KEY}"},
      {id, "<your-secret-access-key>"},
      {id, "YOUR_SECRET_ACCESS_KEY"},
      {"${AWS_ACCESS_KEY_ID}", "${AWS_SECRET_ACCESS_KEY}"},
  };
  for (const Layout& layout : layouts()) {
    for (const auto& [lookId, lookSecret] : pairs) {
      for (const std::string_view end : {"\n", "\r\n"}) {
        const std::string content = withLineEnds(filled(layout.text, lookId, lookSecret), end);
        EXPECT_FALSE(base::mayHoldSecretContent(content)) << layout.name << ":\n" << content;
        EXPECT_FALSE(streamedVerdict(content, 5)) << layout.name << ", streamed:\n" << content;
      }
    }
  }
}

// The base64 of a PEM's body on one line.
std::string bodyOf(const std::string& pem) {
  std::string out;
  for (size_t at = 0; at < pem.size();) {
    const size_t nl = std::min(pem.find('\n', at), pem.size());
    const std::string line = pem.substr(at, nl - at);
    if (!line.starts_with("-----"))
      out += line;
    at = nl + 1;
  }
  return out;
}

// A private key written without its header is a key whatever line stands before it (a public
// key's base64, with or without a blank line between), and inside a Secret's data, where its
// base64 is encoded once more; a public key or a certificate is none.
TEST(SecretLayouts, HeaderlessKeysAfterOtherLinesAndInSecrets) {
  const std::pair<const char*, const char*> keys[] = {
      {"RSA", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null"},
      {"EC", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null"},
      {"Ed25519", "openssl genpkey -algorithm ED25519 2>/dev/null"},
  };
  for (const auto& [name, command] : keys) {
    const std::string pem = shell(command);
    if (pem.empty())
      GTEST_SKIP() << "no openssl here";
    const std::string key = bodyOf(pem);
    const std::string pub =
        bodyOf(shell("printf '%s' '" + pem + "' | openssl pkey -pubout 2>/dev/null"));
    ASSERT_FALSE(pub.empty()) << name;
    for (const std::string_view end : {"\n", "\r\n"}) {
      const std::string n(end);
      const std::string label = std::string(name) + (end == "\n" ? "" : ", CRLF");
      expectVerdict(pub + n + key + n, true, label + ": public key, then private key");
      expectVerdict(pub + n + n + key + n, true, label + ": public key, blank line, private key");
      expectVerdict("# deploy" + n + pub + n + key + n, true, label + ": after a label");
      expectVerdict(pub + n + pub + n, false, label + ": public keys alone");
      const std::string secret =
          "apiVersion: v1" + n + "data:" + n + "  JWT_PUBLIC_KEY: " + base::base64Encode(pub) + n +
          "  JWT_PRIVATE_KEY: " + base::base64Encode(key) + n + "kind: Secret" + n;
      expectVerdict(secret, true, label + ": in a Secret");
      expectVerdict("{\"data\": {\"JWT_PRIVATE_KEY\": \"" + base::base64Encode(key + "\n") +
                        "\"}}" + n,
                    true, label + ": in a Secret as JSON, from echo");
      expectVerdict("apiVersion: v1" + n + "data:" + n +
                        "  JWT_PUBLIC_KEY: " + base::base64Encode(pub) + n + "kind: Secret" + n,
                    false, label + ": a public key in a Secret");
    }
  }
  // The fixed file the tests of every upload path use.
  const std::string fixed = testsupport::headerlessKeysFile();
  ASSERT_EQ(fixed.find('\n'), size_t{392});
  expectVerdict(fixed, true, "the upload paths' keys.txt");
  expectVerdict(replaced(fixed, "\n", "\n\n"), true, "the upload paths' keys.txt, blank line");
  expectVerdict(fixed.substr(0, 393), false, "its public key");
  const std::string cert = bodyOf(shell("openssl req -x509 -newkey ec -pkeyopt "
                                        "ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
                                        "-subj /CN=t -days 1 2>/dev/null"));
  ASSERT_FALSE(cert.empty());
  expectVerdict("apiVersion: v1\ndata:\n  ca.crt: " + base::base64Encode(cert) + "\n", false,
                "a certificate in a Secret");
}

} // namespace
