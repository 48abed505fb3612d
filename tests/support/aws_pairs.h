#pragma once
// Files that hold the two halves of an AWS access key pair apart, as the tools that write them lay
// them out: each with `{id}` where the access key id goes and `{secret}` where the secret does.
#include <string>
#include <utility>
#include <vector>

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
  };
  return layouts;
}

// A layout filled in.
inline std::string awsPairFile(const AwsPairLayout& layout, const std::string& id,
                               const std::string& secret) {
  std::string text = layout.text;
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{id}", id},
                                   std::pair<std::string, std::string>{"{secret}", secret}})
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  return text;
}

inline constexpr const char* kAwsKeyId = "AKIA2OGYBAH6TQNPXY7F";
inline constexpr const char* kAwsSecret = "Zq8J3nRv+Xc2LmT0pWb5sKdA7yGfE1hU/o9iNtQ4";

} // namespace testsupport
