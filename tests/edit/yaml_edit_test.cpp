// YAML edits: path traversal, merge, the value changed in place when only a scalar changes, and
// the written layout otherwise (four-space indentation, the file's key order, merge keys kept,
// quoting where a reader would change a string, numbers readable as numbers).
#include "cmd/runtime/edit_verbs.h"
#include "edit/yaml_edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "base/text.h"
#include "cmd/runtime/runtime.h"
#include "support/temp_home.h"

namespace {

using testsupport::TempDir;

// Decodes JSON text into an edit::jsonValue. On bad JSON, EXPECT marks the test failed, and a
// default value is returned so the row still runs and reports its own mismatch.
edit::jsonValue val(std::string_view json) {
  auto v = edit::decodeJSONValue(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : edit::jsonValue{};
}

// One table row. For 'm', path is unused and value is the whole merge object; for 'd', value is
// unused.
struct Case {
  std::string name;
  std::string file;
  char op; // 's' set, 'd' delete, 'm' merge
  std::string path;
  std::string value; // JSON
  std::string want;  // new file or error
  bool wantError = false;
};

// Traced from the rows. An index equal to the length (3 for three items) is refused, so set does
// not append to sequences. An empty file has no container to walk into. A new key goes at the end,
// not sorted, and a key such as n is quoted. Only the first document is edited, so c goes before
// "---". A removed key or item takes its nested lines with it. A mapping emptied by a delete is
// written as "{}". A duplicate key or a syntax error gives one generic message with the file name.
TEST(YAMLEdit, EditTable) {
  const std::vector<Case> cases = {
      {"set creates mapping", "name: app\n", 's', "server.port", "8080",
       "name: app\nserver:\n    port: 8080\n"},
      {"set replaces item", "items: [a, b, c]\n", 's', "items.2", "\"z\"", "items: [a, b, z]\n"},
      {"set index past end", "items: [a, b, c]\n", 's', "items.3", "1",
       "yaml array index \"3\" is invalid", true},
      {"set on empty file", "", 's', "a", "1", "yaml path a traverses non-container value", true},
      {"set trailing dot", "b: 1\n", 's', "a.", "2", "b: 1\na: 2\n"},
      {"delete trailing dot present", "a: 1\n", 'd', "a.", "", "yaml path is required", true},
      {"delete trailing dot missing", "b: 1\n", 'd', "a.", "", "yaml path a. not found", true},
      {"delete missing parent", "b: 1\n", 'd', "x.y", "", "yaml path x.y not found", true},
      {"sequence root set", "- name: a\n  v: 1\n", 's', "0.name", "\"b\"", "- name: b\n  v: 1\n"},
      {"sequence root merge", "- 1\n", 'm', "", "{}", "yaml root must be an object in c/x.yaml",
       true},
      {"merge object over string", "db: local\n", 'm', "", R"({"db":{"port":5432}})",
       "db:\n    port: 5432\n"},
      {"merge keeps null", "a: 1\nb: 2\n", 'm', "", R"({"a":null})", "a: null\nb: 2\n"},
      {"comments, anchor and alias kept", "# c\nbase: &b {x: 1}\ncopy: *b # c\n", 's', "n", "1",
       "# c\nbase: &b {x: 1}\ncopy: *b # c\n\"n\": 1\n"},
      {"a key added in the file's order", "1: one\nitem10: a\nitem2: b\n", 's', "z", "true",
       "1: one\nitem10: a\nitem2: b\nz: true\n"},
      {"the first document edited, the others kept", "a: 1\n---\nb: 2\n", 's', "c", "3",
       "a: 1\nc: 3\n---\nb: 2\n"},
      {"a flow sequence stays in flow", "items: [a, b, c]\n", 'd', "items.1", "",
       "items: [a, c]\n"},
      {"a removed key takes its lines along", "a:\n  b: 1\n  c:\n    - x\n  d: 2\n", 'd', "a.c", "",
       "a:\n  b: 1\n  d: 2\n"},
      {"a removed item takes its lines along", "l:\n- k: 1\n  j: 2\n- k: 3\n", 'd', "l.0", "",
       "l:\n- k: 3\n"},
      {"a block value replaced in the file's indentation", "a:\n  b:\n    - 1\n  c: 2\n", 's',
       "a.b", R"({"x":"z"})", "a:\n  b:\n    x: z\n  c: 2\n"},
      {"line ends and byte-order mark kept",
       "\xEF\xBB\xBF"
       "a:\r\n  b: 1\r\n",
       's', "a.c", "[2]",
       "\xEF\xBB\xBF"
       "a:\r\n  b: 1\r\n  c:\r\n    - 2\r\n"},
      {"an anchored value and its alias change together", "a: &x 1\nb: *x\n", 's', "a", "5",
       "a: &x 5\nb: *x\n"},
      {"an alias replaced by a value of its own", "a: &x 1\nb: *x\n", 's', "b", "2",
       "a: &x 1\nb: 2\n"},
      {"emptied mapping written again", "a:\n  b: 1\nc: 2\n", 'd', "a.b", "", "a: {}\nc: 2\n"},
      {"duplicate key refused", "a: 1\na: 2\n", 's', "c", "3", "invalid yaml file c/x.yaml", true},
      {"syntax error refused", "a: [\n", 's', "c", "3", "invalid yaml file c/x.yaml", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned by whichever branch the row's op picks.
    base::Result<std::string> got;
    // A merge has no path. A delete passes an empty jsonValue with remove set, while a set passes
    // the decoded value.
    if (c.op == 'm')
      got = edit::mergeYAML(c.file, "c/x.yaml", val(c.value));
    else
      got = edit::updateYAML(c.file, "c/x.yaml", c.path,
                             c.op == 'd' ? edit::jsonValue{} : val(c.value), c.op == 'd');
    if (c.wantError) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A docker-compose file with an anchor and merge keys. An edit changes only the characters of
// what it names, in the file's own layout; comments, the anchor and the aliases stay. A key that
// only comes from a merge is not the service's own: setting it adds it, deleting it fails and
// leaves the file as it was; below it the service starts its own copy of the merged mapping.
TEST(YAMLEdit, ComposeFileKeepsMergeKeysAndChangesOnlyTheValue) {
  // A top-level anchored mapping that two services pull in with "<<". One scalar is quoted and
  // carries a trailing comment, one sequence is flow and one is block.
  const std::string compose = R"(# Local development stack
x-common: &common
  restart: unless-stopped
  environment:
    TZ: UTC

services:
  api:
    <<: *common
    image: "registry.example.com/api:1.4.2" # pinned by the release job
    ports:
      - "8080:8080"
  worker:
    <<: *common
    image: registry.example.com/worker:1.4.2
    command: ["node", "worker.js"]
    replicas: 2
)";
  // Each expected file is compose with one substring replaced. The edit must change only those
  // characters.
  const auto replace = [&](std::string_view from, std::string_view to) {
    return base::replaceAll(compose, from, to);
  };
  struct Row {
    std::string name;
    char op; // 's' set, 'd' delete
    std::string path, value;
    std::string want; // the file afterwards, or the error
    bool wantError = false;
  };
  // Traced from the rows. A quoted scalar given a value that needs no quotes is written plain, the
  // comment after it kept, while the string "2" gains quotes. Setting a key that api only has
  // through the merge appends it at the end of api's own mapping. A path through "<<" edits the
  // anchored mapping itself, which every alias shares. Deleting TZ is refused whole with the file
  // left unedited. A key api only has through the merge cannot be deleted.
  const std::vector<Row> rows = {
      {"quoted scalar, comment kept", 's', "services.api.image",
       R"("registry.example.com/api:1.5.0")",
       replace("\"registry.example.com/api:1.4.2\"", "registry.example.com/api:1.5.0")},
      {"plain scalar", 's', "services.worker.image", R"("registry.example.com/worker:1.5.0")",
       replace("worker:1.4.2", "worker:1.5.0")},
      {"number", 's', "services.worker.replicas", "3", replace("replicas: 2", "replicas: 3")},
      {"quoted where the writer quotes", 's', "services.worker.replicas", R"("2")",
       replace("replicas: 2", "replicas: \"2\"")},
      {"scalar in a flow sequence", 's', "services.worker.command.1", R"("main.js")",
       replace("\"worker.js\"", "main.js")},
      {"scalar in a block sequence", 's', "services.api.ports.0", R"("9090:8080")",
       replace("- \"8080:8080\"", "- 9090:8080")},
      {"a key from the merge is added to the service", 's', "services.api.restart", R"("always")",
       replace("      - \"8080:8080\"\n", "      - \"8080:8080\"\n    restart: always\n")},
      {"a new value that is not a scalar", 's', "services.worker.replicas", "[1]",
       replace("replicas: 2", "replicas:\n      - 1")},
      {"below a merged mapping the service gets its own copy", 's',
       "services.api.environment.LOG_LEVEL", R"("debug")",
       replace("      - \"8080:8080\"\n", "      - \"8080:8080\"\n    environment:\n      TZ: UTC\n"
                                          "      LOG_LEVEL: debug\n")},
      {"a value inside the anchor changes for every alias", 's', "x-common.environment.TZ",
       R"("Europe/Berlin")", replace("TZ: UTC", "TZ: Europe/Berlin")},
      {"through an alias the anchor is edited", 's', "services.worker.<<.restart", R"("always")",
       replace("restart: unless-stopped", "restart: always")},
      {"an edit that cannot keep the anchors is refused", 'd', "x-common.environment.TZ", "",
       "yaml edit of docker-compose.yml cannot keep its anchors and aliases; nothing changed",
       true},
      {"a key from the merge cannot be deleted", 'd', "services.api.restart", "",
       "yaml path restart not found", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A delete passes an empty value with remove set.
    auto got = edit::updateYAML(compose, "docker-compose.yml", r.path,
                                r.op == 'd' ? edit::jsonValue{} : val(r.value), r.op == 'd');
    if (r.wantError) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), r.want);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, r.want);
  }
}

// A database's manifest: a Secret, a Service and a Deployment in one file. The edits address
// the first document; the others stay byte for byte, also when the first is written again whole.
TEST(YAMLEdit, ManifestOfSeveralDocumentsKeepsTheOthers) {
  // First document. Its nested mappings are indented two spaces, and the edits below address it.
  const std::string secret = R"(apiVersion: v1
kind: Secret
metadata:
  name: db-credentials
  labels:
    tier: data
type: Opaque
stringData:
  POSTGRES_USER: app
  POSTGRES_PASSWORD: change-me
)";
  // Begins with "---", so secret + rest is the whole file and rest must come back unchanged after
  // every edit.
  const std::string rest = R"(---
apiVersion: v1
kind: Service
metadata:
  name: db
spec:
  selector:
    app: db
  ports:
    - port: 5432
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: db
spec:
  replicas: 1
  selector:
    matchLabels:
      app: db
  template:
    metadata:
      labels:
        app: db
    spec:
      containers:
        - name: postgres
          image: postgres:16
          envFrom:
            - secretRef:
                name: db-credentials
)";
  struct Row {
    std::string name;
    char op;
    std::string path, value;
    std::string want; // the first document afterwards
  };
  // The last row empties labels. The first document is then written again whole, with four-space
  // indentation and "{}", while rest still follows byte for byte.
  const std::vector<Row> rows = {
      {"a label added", 's', "metadata.labels.app", R"("db")",
       base::replaceAll(secret, "    tier: data\n", "    tier: data\n    app: db\n")},
      {"a value replaced", 's', "stringData.POSTGRES_USER", R"("billing")",
       base::replaceAll(secret, "USER: app", "USER: billing")},
      {"a key deleted", 'd', "stringData.POSTGRES_PASSWORD", "",
       base::replaceAll(secret, "  POSTGRES_PASSWORD: change-me\n", "")},
      {"the only label deleted: the document is written again", 'd', "metadata.labels.tier", "",
       "apiVersion: v1\nkind: Secret\nmetadata:\n    name: db-credentials\n    labels: {}\n"
       "type: Opaque\nstringData:\n    POSTGRES_USER: app\n    POSTGRES_PASSWORD: change-me\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row edits the original file, not the previous row's result.
    auto got = edit::updateYAML(secret + rest, "k8s/db.yml", r.path,
                                r.op == 'd' ? edit::jsonValue{} : val(r.value), r.op == 'd');
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, r.want + rest);
  }
}

// A self-hosted service's compose file: every service takes its environment from one anchored
// mapping. A variable added to one service keeps all the shared ones (its own mapping starts as
// a copy), one added to the anchor reaches every service, and a merge does the same.
TEST(YAMLEdit, ComposeEnvironmentFromAnAnchor) {
  // The shared environment mapping carries its own anchor inside the outer one. DB_PORT and
  // REDIS_PORT are quoted strings.
  const std::string compose = R"(x-shared: &shared
  restart: unless-stopped
  env_file: .env
  environment: &env
    DB_HOST: postgres
    DB_PORT: "5432"
    DB_NAME: app
    REDIS_HOST: redis
    REDIS_PORT: "6379"
    UPLOAD_LOCATION: /data/uploads

services:
  server:
    <<: *shared
    image: ghcr.io/example/server:v1.106.4
    ports:
      - "2283:2283"
  worker:
    <<: *shared
    image: ghcr.io/example/server:v1.106.4
    command: ["start.sh", "microservices"]
)";
  // The shared variables at the anchor's four-space indent. replaceAll turns each leading four
  // spaces into six for the copy a service gets; no line holds another run of four spaces.
  const std::string shared = R"(    DB_HOST: postgres
    DB_PORT: "5432"
    DB_NAME: app
    REDIS_HOST: redis
    REDIS_PORT: "6379"
    UPLOAD_LOCATION: /data/uploads
)";
  // Inserts text right after the first occurrence of anchor in compose. The anchors chosen each
  // occur once.
  const auto after = [&](std::string_view anchor, std::string_view text) {
    return base::replaceAll(compose, anchor, std::string(anchor) + std::string(text));
  };
  struct Row {
    std::string name, command, want;
  };
  const auto b64 = [](std::string_view v) { return base::base64Encode(v); };
  // The first row's copy goes after server's last line, its ports item. The second row's line goes
  // inside the anchored mapping after its last variable. worker is last in the file, so the
  // merge's copy lands at the end, and WORKERS stays the number 2.
  const std::vector<Row> rows = {
      {"one service's own variable",
       "yaml_set_b64 docker-compose.yml services.server.environment.LOG_LEVEL " + b64(R"("debug")"),
       after("      - \"2283:2283\"\n", "    environment:\n" +
                                            base::replaceAll(shared, "    ", "      ") +
                                            "      LOG_LEVEL: debug\n")},
      {"a variable for every service",
       "yaml_set_b64 docker-compose.yml x-shared.environment.LOG_LEVEL " + b64(R"("debug")"),
       after("UPLOAD_LOCATION: /data/uploads\n", "    LOG_LEVEL: debug\n")},
      {"a merge into one service",
       "yaml_merge_b64 docker-compose.yml " +
           b64(R"({"services":{"worker":{"environment":{"WORKERS":2}}}})"),
       compose + "    environment:\n" + base::replaceAll(shared, "    ", "      ") +
           "      WORKERS: 2\n"},
  };
  TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts from the original compose file.
    dir.write("docker-compose.yml", compose);
    auto got = cmd::executeFilesystemActionRaw(r.command, root);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(dir.read("docker-compose.yml"), r.want);
  }
}

TEST(YAMLEdit, WrittenValuesReadBackAsTheSameKind) {
  // The existing scalars must keep their written form, so 0x1F and 1.50 are not normalised. The
  // new mapping shows the quoting and number rules. yes, no and "8080" are quoted so they read
  // back as strings. 1e21 is written 1.0e+21, a string with newlines becomes a "|" block, and the
  // empty string becomes "". A sequence inside a sequence starts with "- -".
  const auto got = edit::updateYAML(
      "big: 12345678901234567890\nhex: 0x1F\nf: 1.50\n", "v.yaml", "new",
      val(R"({"yes":"yes","no":"no","num":"8080","mil":1000000,"half":0.5,"big":1e21,)"
          R"("text":"line1\nline2\n","empty":"","list":[[1,2],{"k":"v","j":[]}]})"),
      false);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "big: 12345678901234567890\nhex: 0x1F\nf: 1.50\nnew:\n"
                  "    \"yes\": \"yes\"\n    \"no\": \"no\"\n    num: \"8080\"\n"
                  "    mil: 1000000\n    half: 0.5\n    big: 1.0e+21\n"
                  "    text: |\n        line1\n        line2\n    empty: \"\"\n"
                  "    list:\n        - - 1\n          - 2\n        - k: v\n"
                  "          j: []\n");
  // What was written decodes back to the same values.
  auto again = edit::decodeYAML(*got);
  ASSERT_TRUE(again.has_value());
  // Checks the kinds after decoding, not only the text written above.
  const auto& added = again->members.at("new").members;
  EXPECT_EQ(added.at("yes").kind, edit::jsonValue::Kind::String);
  EXPECT_EQ(added.at("num").kind, edit::jsonValue::Kind::String);
  EXPECT_EQ(added.at("mil").kind, edit::jsonValue::Kind::Number);
  EXPECT_EQ(added.at("text").text, "line1\nline2\n");
}

// executeRuntimeYAMLVerb takes the verb and its argument string separately; a leading space before
// the path is accepted.
TEST(YAMLEdit, VerbsTakeTheJSONParsersArguments) {
  TempDir dir;
  dir.write("c/x.yaml", "a: 1\n");
  const auto root = std::filesystem::canonical(dir.path());
  auto set =
      cmd::executeRuntimeYAMLVerb("yaml_set_b64", " c/x.yaml b " + base::base64Encode("2"), root);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  // Only the first 29 characters, up to "c/x.y", are pinned; the rest of the message is not
  // checked.
  EXPECT_EQ(set->substr(0, 29), "updated yaml path b in: c/x.y");
  // With the object argument missing, the usage text names json_merge_b64, the verb whose argument
  // parsing is reused here.
  auto merge = cmd::executeRuntimeYAMLVerb("yaml_merge_b64", "c/x.yaml", root);
  ASSERT_FALSE(merge.has_value());
  EXPECT_EQ(merge.error().message(),
            "json_merge_b64 requires: json_merge_b64 <path> <object_base64>");
  // The set added b: 2 after a, so deleting a leaves only b.
  auto del = cmd::executeRuntimeYAMLVerb("yaml_delete", "c/x.yaml a", root);
  ASSERT_TRUE(del.has_value()) << del.error().message();
  EXPECT_EQ(dir.read("c/x.yaml"), "b: 2\n");
}

} // namespace
