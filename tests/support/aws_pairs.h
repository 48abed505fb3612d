#pragma once
// Files that hold the two halves of an AWS access key pair apart, as the tools that write them lay
// them out: each with `{id}` where the access key id goes and `{secret}` where the secret does.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/hash.h"

namespace testsupport {

struct AwsPairLayout {
  const char* name;
  const char* path; // where such a file stands in a repository
  const char* text;
  bool alone; // the secret's name holds it without the id
};

inline const std::vector<AwsPairLayout>& awsPairLayouts() {
  static const std::vector<AwsPairLayout> layouts = {
      {"a Pulumi stack", "Pulumi.dev.yaml",
       "config:\n  aws:accessKey: {id}\n  aws:region: eu-west-1\n  aws:profile: ci\n"
       "  aws:secretKey: {secret}\n",
       true},
      {"a Postman collection, the secret first", "api.postman_collection.json",
       "{\n  \"auth\": {\n    \"type\": \"awsv4\",\n    \"awsv4\": [\n      {\n"
       "        \"key\": \"secretKey\",\n        \"value\": \"{secret}\",\n"
       "        \"type\": \"string\"\n      },\n      {\n        \"key\": \"region\",\n"
       "        \"value\": \"eu-west-1\",\n        \"type\": \"string\"\n      },\n      {\n"
       "        \"key\": \"accessKey\",\n        \"value\": \"{id}\",\n"
       "        \"type\": \"string\"\n      }\n    ]\n  }\n}\n",
       false},
      {"a Postman collection, the id first", "ci.postman_collection.json",
       "{\n  \"auth\": {\n    \"type\": \"awsv4\",\n    \"awsv4\": [\n      {\n"
       "        \"key\": \"accessKey\",\n        \"value\": \"{id}\",\n"
       "        \"type\": \"string\"\n      },\n      {\n        \"key\": \"service\",\n"
       "        \"value\": \"execute-api\",\n        \"type\": \"string\"\n      },\n      {\n"
       "        \"key\": \"secretKey\",\n        \"value\": \"{secret}\",\n"
       "        \"type\": \"string\"\n      }\n    ]\n  }\n}\n",
       false},
      {"Hadoop's core-site.xml", "conf/core-site.xml",
       "<configuration>\n  <property>\n    <name>fs.s3a.access.key</name>\n"
       "    <value>{id}</value>\n  </property>\n  <property>\n    <name>fs.s3a.endpoint</name>\n"
       "    <value>s3.eu-west-1.amazonaws.com</value>\n  </property>\n  <property>\n"
       "    <name>fs.s3a.secret.key</name>\n    <value>{secret}</value>\n  </property>\n"
       "</configuration>\n",
       true},
      {"a Thanos objstore.yml", "deploy/objstore.yml",
       "type: S3\nconfig:\n  bucket: \"thanos\"\n  endpoint: \"s3.eu-west-1.amazonaws.com\"\n"
       "  region: \"\"\n  access_key: \"{id}\"\n  insecure: false\n  signature_version2: false\n"
       "  secret_key: \"{secret}\"\n  put_user_metadata: {}\n",
       false},
      {"a .NET appsettings.json", "src/Api/appsettings.json",
       "{\n  \"Logging\": {\n    \"LogLevel\": {\n      \"Default\": \"Information\"\n    }\n  },\n"
       "  \"AWS\": {\n    \"SecretKey\": \"{secret}\",\n    \"Region\": \"eu-west-1\",\n"
       "    \"Profile\": \"ci\",\n    \"AccessKey\": \"{id}\"\n  }\n}\n",
       false},
      {"a Java .properties", "src/main/resources/application.properties",
       "aws.accessKeyId={id}\naws.region=eu-west-1\ns3.bucket=reports\naws.secretKey={secret}\n",
       true},
      {"a SAM function's Variables", "template.yaml",
       "Resources:\n  ReportFunction:\n    Type: AWS::Serverless::Function\n    Properties:\n"
       "      Handler: app.handler\n      Environment:\n        Variables:\n"
       "          S3_ACCESS_KEY: {id}\n          TABLE_NAME: reports\n          BUCKET: reports\n"
       "          S3_SECRET_KEY: {secret}\n",
       false},
      {"an Airflow connection", "airflow/connections.yaml",
       "aws_reports:\n  conn_type: aws\n  login: {id}\n"
       "  extra: '{\"region_name\": \"eu-west-1\"}'\n  password: {secret}\n  port: null\n",
       false},
      {"fluentd's S3 output", "fluent/fluent.conf",
       "<match app.**>\n  @type s3\n  aws_key_id {id}\n  s3_bucket reports\n"
       "  s3_region eu-west-1\n  aws_sec_key {secret}\n  path logs/\n  <buffer time>\n"
       "    timekey 3600\n  </buffer>\n</match>\n",
       false},
      {"a Terraform backend.hcl", "infra/backend.hcl",
       "bucket     = \"tf-state\"\nkey        = \"prod/terraform.tfstate\"\n"
       "access_key = \"{id}\"\nregion     = \"eu-west-1\"\nsecret_key = \"{secret}\"\n",
       false},
      {"an Airflow connection URI in a compose file", "docker-compose.airflow.yml",
       "services:\n  scheduler:\n    image: apache/airflow:2.9.3\n    environment:\n"
       "      AIRFLOW_CONN_AWS_DEFAULT: 'aws://{id}:{secret}@?region_name=eu-west-1'\n",
       false},
      {"a Secret's data from literals", "k8s/s3-secret.yaml",
       "apiVersion: v1\ndata:\n  accesskey: {id64}\n  secretkey: {secret64}\nkind: Secret\n"
       "metadata:\n  creationTimestamp: null\n  name: s3\n",
       false},
      {"defaults after the names", "app/settings.py",
       "import os\n\nAWS_ACCESS_KEY_ID = os.environ.get(\"AWS_ACCESS_KEY_ID\") or \"{id}\"\n"
       "AWS_SECRET_ACCESS_KEY = os.environ.get(\"AWS_SECRET_ACCESS_KEY\") or \"{secret}\"\n",
       true},
      {"an Airflow connections.json with CRLF line ends", "airflow/connections.json",
       "{\r\n  \"aws_reports\": {\r\n    \"conn_type\": \"aws\",\r\n    \"login\": \"{id}\",\r\n"
       "    \"extra\": {\"region_name\": \"eu-west-1\"},\r\n    \"password\": \"{secret}\"\r\n"
       "  }\r\n}\r\n",
       false},
  };
  return layouts;
}

// A layout filled in; `{id64}` and `{secret64}` take the halves in base64.
inline std::string awsPairFile(const AwsPairLayout& layout, const std::string& id,
                               const std::string& secret) {
  std::string text = layout.text;
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{id}", id},
        std::pair<std::string, std::string>{"{secret}", secret},
        std::pair<std::string, std::string>{"{id64}", base::base64Encode(id)},
        std::pair<std::string, std::string>{"{secret64}", base::base64Encode(secret)}})
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  return text;
}

// A file of keys written without their headers: an RSA public key's base64 on one line (392
// characters, no "="), then a private key's on the next. Fixed bytes in the keys' structures.
inline std::string headerlessKeysFile() {
  auto bytes = [](std::initializer_list<unsigned char> start, size_t size) {
    std::string out(start.begin(), start.end());
    while (out.size() < size)
      out += static_cast<char>((out.size() * 97 + 13) & 0xFF);
    return out;
  };
  std::string pub = bytes({0x30, 0x82, 0x01, 0x22, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48,
                           0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x03, 0x82, 0x01,
                           0x0f, 0x00, 0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00},
                          289);
  pub += std::string("\x02\x03\x01\x00\x01", 5);
  const std::string key =
      bytes({0x30, 0x82, 0x04, 0xbd, 0x02, 0x01, 0x00, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86,
             0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x82, 0x04, 0xa7,
             0x30, 0x82, 0x04, 0xa3, 0x02, 0x01, 0x00, 0x02, 0x82, 0x01, 0x01, 0x00},
            1217);
  return base::base64Encode(pub) + "\n" + base::base64Encode(key) + "\n";
}

inline constexpr const char* kAwsKeyId = "AKIA2OGYBAH6TQNPXY7F";
inline constexpr const char* kAwsSecret = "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";

} // namespace testsupport
