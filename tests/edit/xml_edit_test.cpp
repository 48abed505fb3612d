// XML edits: structural set, delete and merge, and the fixed output layout.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "cmd/runtime/runtime.h"
#include "edit/xml_edit.h"
#include "platform/process.h"
#include "support/paths.h"
#include "support/temp_home.h"

namespace {

using testsupport::TempDir;

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Builds an expected result: the declaration, the body, then one more newline. Table bodies
// already end in "\n", so doc("<r/>\n") ends in "<r/>\n\n". A written document therefore closes
// with one empty line after the root.
std::string doc(const std::string& body) {
  return kDecl + body + "\n";
}

// Compact one-line input with two sibling dependency elements of the same name. It shows the
// re-indented layout, and that a path takes the first match: deleting project.dependency removes
// "a" and keeps "b".
const std::string kPom = "<project><version>1.0</version><dependency>a</dependency>"
                         "<dependency>b</dependency></project>";

// One table row. remove picks delete over set; every delete row passes an empty value, which is
// not used.
struct Case {
  const char* name;
  std::string input;
  std::string path;
  std::string value;
  bool remove;
  std::string want; // the document afterwards, or the error text when wantError
  // When true the call must fail, and want is compared with the error message instead of the
  // document.
  bool wantError = false;
};

// Drives updateXML directly. It covers element and attribute set and delete, creation of missing
// elements, the exact error texts for bad paths, mixed content, and escaping in the output.
TEST(XMLEdit, SetAndDelete) {
  // Points traced from the rows. A path's first segment must name the root, and error texts give
  // the path without it ("a.b not found"). A set replaces every child node, elements and text
  // alike, but keeps attributes. Each created level is indented two spaces deeper. A path of only
  // a space counts as empty. In attributes, quotes, apostrophes, tab, CR and LF come out as
  // character references. A 0x01 byte is no XML character and comes out as the replacement bytes
  // in want, not dropped.
  const Case cases[] = {
      {"set element text", kPom, "project.version", "1.2.0", false,
       doc("<project>\n  <version>1.2.0</version>\n  <dependency>a</dependency>\n"
           "  <dependency>b</dependency>\n</project>\n")},
      {"root mismatch", "<settings/>", "project.version", "1", false,
       "xml path project.version does not match root element settings", true},
      {"missing chain created", "<project><name>n</name></project>", "project.build.plugins.plugin",
       "p", false,
       doc("<project>\n  <name>n</name>\n  <build>\n    <plugins>\n      <plugin>p</plugin>\n"
           "    </plugins>\n  </build>\n</project>\n")},
      {"set replaces children, keeps attributes", "<r><b id=\"1\"><c/>t</b></r>", "r.b", "x", false,
       doc("<r>\n  <b id=\"1\">x</b>\n</r>\n")},
      {"set root", "<r a=\"1\"><b/></r>", "r", "v", false, doc("<r a=\"1\">v</r>\n")},
      {"attribute added", "<project/>", "project.@id", "7", false, doc("<project id=\"7\"/>\n")},
      {"attribute replaced", "<project id=\"1\" x=\"2\"/>", "project.@id", "7", false,
       doc("<project id=\"7\" x=\"2\"/>\n")},
      {"attribute deleted", "<project id=\"1\" x=\"2\"/>", "project.@id", "", true,
       doc("<project x=\"2\"/>\n")},
      {"attribute missing on delete", "<project/>", "project.@id", "", true,
       "xml attribute @id not found", true},
      {"attribute not terminal", "<project/>", "project.@id.x", "v", false,
       "xml attribute path must be terminal", true},
      {"attribute empty name", "<project/>", "project.@", "v", false, "invalid xml attribute path",
       true},
      {"delete first of siblings", kPom, "project.dependency", "", true,
       doc("<project>\n  <version>1.0</version>\n  <dependency>b</dependency>\n</project>\n")},
      {"delete root", kPom, "project", "", true, "cannot delete xml root element", true},
      {"delete missing leaf", kPom, "project.missing", "", true, "xml path missing not found",
       true},
      {"delete missing inner", kPom, "project.a.b", "", true, "xml path a.b not found", true},
      {"path required", kPom, " ", "", false, "xml path is required", true},
      {"mixed content text after children", "<r>lead<a/>tail</r>", "r.a", "", true,
       doc("<r>leadtail</r>\n")},
      {"escapes written", "<r/>", "r.@q", "a\"b'c<d>&\t\r\n", false,
       doc("<r q=\"a&#34;b&#39;c&lt;d&gt;&amp;&#x9;&#xD;&#xA;\"/>\n")},
      {"invalid characters replaced", "<r/>", "r.t", "a\x01z", false,
       doc("<r>\n  <t>a\xef\xbf\xbdz</t>\n</r>\n")},
  };
  // SCOPED_TRACE tags every failure inside the loop with the row's name, so one failing row is
  // easy to find in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = edit::updateXML(c.input, "f.xml", c.path, c.value, c.remove);
    if (c.wantError) {
      // ASSERT stops this row before error() is read on a value; continue skips the document
      // comparison for error rows.
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), c.want);
      continue;
    }
    // On an unexpected failure the message printed is the one updateXML returned.
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(*res, c.want);
  }
}

// Qualified names, comments and processing instructions stay as written, the DTD goes, CDATA
// and multi-line text come back escaped on one line.
TEST(XMLEdit, GoldenManifest) {
  // Fixtures are read from the source tree through testsupport::sourceDir(), not from the build
  // directory.
  auto fixtures = std::filesystem::path(testsupport::sourceDir()) / "tests/fixtures/runtime";
  auto in = base::readFile(fixtures / "manifest_in.xml");
  auto want = base::readFile(fixtures / "manifest_out.xml");
  // Both reads must succeed before either optional is dereferenced below.
  ASSERT_TRUE(in && want);
  // Only minSdkVersion on uses-sdk is named. Every other byte of the fixture must still come out
  // as manifest_out.xml has it.
  auto res =
      edit::updateXML(*in, "AndroidManifest.xml", "manifest.uses-sdk.@minSdkVersion", "26", false);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(*res, *want);
}

// A pom.xml with comments, one of them a commented-out dependency: every comment stays where it
// was among its neighbours, also before and after the root; the comments inside an element
// whose content an edit replaces go with it. Every result is read back by Python's XML reader.
TEST(XMLEdit, PomKeepsItsComments) {
  // Comments sit before the root, between children and after the root. The commented-out block
  // holds a full dependency element. The text ends with the empty line the writer itself produces,
  // so an unedited part matches byte for byte.
  const std::string pom = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- Billing service build -->
<project>
  <modelVersion>4.0.0</modelVersion>
  <artifactId>billing</artifactId>
  <!-- bumped by the release job -->
  <version>1.4.2</version>
  <dependencies>
    <!--
    <dependency>
      <artifactId>junit</artifactId>
    </dependency>
    -->
    <dependency>
      <artifactId>slf4j-api</artifactId>
      <version>2.0.13</version>
    </dependency>
  </dependencies>
</project>
<!-- generated sections end here -->

)";
  // Each expected file is pom with one substring replaced. The edit may differ from the input only
  // where it acts.
  const auto replace = [&](std::string_view from, std::string_view to) {
    return base::replaceAll(pom, from, to);
  };
  // The _b64 verbs take their value or merge object base64-encoded; b64 builds that argument.
  const auto b64 = [](std::string_view s) { return base::base64Encode(s); };
  struct Row {
    std::string name, command, want;
  };
  // The real dependency block exactly as written, indentation and final newline included. The
  // commented-out block names another artifactId, so replaceAll removes only this one.
  const std::string dependency = "    <dependency>\n      <artifactId>slf4j-api</artifactId>\n"
                                 "      <version>2.0.13</version>\n    </dependency>\n";
  // In the third row, 15 is the length of "</dependencies>". The substring runs from
  // "<dependencies>" through its closing tag, commented block included. All of it becomes the
  // one-line element.
  const std::vector<Row> rows = {
      {"set a value", "xml_set_b64 pom.xml project.version " + b64("1.5.0"),
       replace("<version>1.4.2</version>", "<version>1.5.0</version>")},
      {"delete the real dependency, the commented one stays",
       "xml_delete pom.xml project.dependencies.dependency", replace(dependency, "")},
      {"replaced content takes its comments along",
       "xml_set_b64 pom.xml project.dependencies " + b64("none"),
       replace(pom.substr(pom.find("<dependencies>"),
                          pom.find("</dependencies>") + 15 - pom.find("<dependencies>")),
               "<dependencies>none</dependencies>")},
      {"merge appends after the last child",
       "xml_merge_b64 pom.xml " + b64(R"({"packaging": "jar"})"),
       replace("  </dependencies>\n", "  </dependencies>\n  <packaging>jar</packaging>\n")},
  };
  // Every row and the later parse check share one scratch directory.
  TempDir dir;
  // Commands name files relative to this root; canonical resolves any symlinks in the temporary
  // path first.
  const auto root = std::filesystem::canonical(dir.path());
  // Numbers the copies under parsed/, so each row's result gets its own file for the glob.
  int checked = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row starts again from the original pom, because the previous row's edit is still in the
    // file.
    dir.write("pom.xml", pom);
    // The command string holds the verb, the file, then the path and base64 value, or the base64
    // merge object. It goes through the same dispatcher as runtime filesystem actions.
    auto got = cmd::executeFilesystemActionRaw(r.command, root);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(dir.read("pom.xml"), r.want);
    // Kept for the XML reader run after the loop; the edited pom.xml is overwritten by the next
    // row.
    dir.write("parsed/" + std::to_string(checked++) + ".xml", dir.read("pom.xml"));
  }
  // python3 parses every copy with xml.dom.minidom. A parse error raises, which gives a non-zero
  // exit code with the traceback in err.
  auto check = platform::runProcess({"python3", "-c",
                                     "import glob, sys, xml.dom.minidom\n"
                                     "for p in sorted(glob.glob(sys.argv[1] + '/*.xml')):\n"
                                     "    xml.dom.minidom.parse(p)\n",
                                     (dir / "parsed").string()});
  // No value means python3 could not be run at all, which fails the test here rather than passing
  // it.
  ASSERT_TRUE(check.has_value()) << check.error().message();
  EXPECT_EQ(check->exitCode, 0) << check->err;
}

// An Android manifest and a pom.xml as their tools write them. A prefixed attribute is the one
// written with that prefix, an element whose name holds dots is found by its whole name, a
// processing instruction stays where it is, and an edit that would leave a document that
// namespace-aware readers refuse is not written. Every result is read back by Python's reader.
TEST(XMLEdit, ManifestAndPomKeepWhatTheEditDoesNotName) {
  // Two namespace declarations on the root, prefixed attributes from both, and an attribute value
  // that itself holds a prefixed name. The text ends with the empty line the writer produces.
  const std::string manifest = R"(<?xml version="1.0" encoding="UTF-8"?>
<manifest xmlns:android="http://schemas.android.com/apk/res/android" xmlns:tools="http://schemas.android.com/tools">
  <application android:label="@string/app_name" android:icon="@mipmap/ic_launcher" tools:replace="android:label">
    <activity android:name=".MainActivity" android:exported="true"/>
  </application>
</manifest>

)";
  // Element names with dots inside a dotted path, and a processing instruction placed before a
  // sibling element.
  const std::string pom = R"(<?xml version="1.0" encoding="UTF-8"?>
<project>
  <properties>
    <java.version>17</java.version>
    <maven.compiler.release>17</maven.compiler.release>
  </properties>
  <build>
    <plugins>
      <plugin>
        <artifactId>exec-maven-plugin</artifactId>
        <executions>
          <execution>
            <?m2e execute onConfiguration?>
            <id>generate</id>
          </execution>
        </executions>
      </plugin>
    </plugins>
  </build>
</project>

)";
  const auto b64 = [](std::string_view s) { return base::base64Encode(s); };
  // file is what the command edits and content what is written to it before the row runs.
  struct Row {
    std::string name, file, content, command;
    std::string want; // the file afterwards, or the error
    bool wantError = false;
  };
  // Same single replacement as in the previous test, but it takes the text, so one helper serves
  // both documents.
  const auto in = [](const std::string& text, std::string_view from, std::string_view to) {
    return base::replaceAll(text, from, to);
  };
  // The rows show the following. An @prefix:name segment matches the attribute written with
  // exactly that qualified name. A new attribute goes after the last one. Deleting xmlns:android
  // would leave android:label unbound, and the message names that attribute. Binding a second
  // prefix to the same URI makes a:label the same attribute as android:label. For dotted names,
  // java.version is matched as one element name.
  const std::vector<Row> rows = {
      {"a prefixed attribute is replaced where it stands", "AndroidManifest.xml", manifest,
       "xml_set_b64 AndroidManifest.xml manifest.application.@android:label " + b64("Demo"),
       in(manifest, "@string/app_name", "Demo")},
      {"a prefixed attribute is deleted", "AndroidManifest.xml", manifest,
       "xml_delete AndroidManifest.xml manifest.application.activity.@android:exported",
       in(manifest, " android:exported=\"true\"", "")},
      {"another prefix is another attribute", "AndroidManifest.xml", manifest,
       "xml_set_b64 AndroidManifest.xml manifest.application.@tools:ignore " + b64("Locale"),
       in(manifest, "tools:replace=\"android:label\"",
          "tools:replace=\"android:label\" tools:ignore=\"Locale\"")},
      {"a result with an unbound prefix is refused", "AndroidManifest.xml", manifest,
       "xml_delete AndroidManifest.xml manifest.@xmlns:android",
       "xml edit would leave AndroidManifest.xml invalid: undeclared prefix android on "
       "android:label; nothing changed",
       true},
      {"a merge that would give an attribute twice is refused", "AndroidManifest.xml", manifest,
       "xml_merge_b64 AndroidManifest.xml " +
           b64(R"({"@xmlns:a": "http://schemas.android.com/apk/res/android",)"
               R"( "application": {"@a:label": "Demo"}})"),
       "xml edit would leave AndroidManifest.xml invalid: duplicate attribute a:label on "
       "<application>; nothing changed",
       true},
      {"an element name with dots", "pom.xml", pom,
       "xml_set_b64 pom.xml project.properties.java.version " + b64("21"),
       in(pom, "<java.version>17<", "<java.version>21<")},
      {"the longest name that exists", "pom.xml", pom,
       "xml_delete pom.xml project.properties.maven.compiler.release",
       in(pom, "    <maven.compiler.release>17</maven.compiler.release>\n", "")},
      {"a processing instruction stays", "pom.xml", pom,
       "xml_set_b64 pom.xml project.build.plugins.plugin.executions.execution.id " + b64("gen"),
       in(pom, "<id>generate</id>", "<id>gen</id>")},
  };
  TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  int checked = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row writes its own file fresh, so the edits are independent.
    dir.write(r.file, r.content);
    auto got = cmd::executeFilesystemActionRaw(r.command, root);
    if (r.wantError) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), r.want);
      // A refused edit must leave the file byte for byte as it was written.
      EXPECT_EQ(dir.read(r.file), r.content);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(dir.read(r.file), r.want);
    // Only successful results are copied for the reader; refused rows left the input untouched.
    dir.write("parsed/" + std::to_string(checked++) + ".xml", dir.read(r.file));
  }
  auto check = platform::runProcess({"python3", "-c",
                                     "import glob, sys, xml.dom.minidom\n"
                                     "for p in sorted(glob.glob(sys.argv[1] + '/*.xml')):\n"
                                     "    xml.dom.minidom.parse(p)\n",
                                     (dir / "parsed").string()});
  ASSERT_TRUE(check.has_value()) << check.error().message();
  EXPECT_EQ(check->exitCode, 0) << check->err;
}

// Every broken input must give the same generic message, whatever the cause.
TEST(XMLEdit, RefusedDocuments) {
  const std::string inputs[] = {
      "<r>&nbsp;</r>",                                       // undefined entity
      "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>",          // entities of the DTD are not read
      "<r a=\"&bogus;\"/>",                                  // in an attribute too
      "<r>&#0;</r>",                                         // not an XML character
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>", // only UTF-8
      "<r><a></r>",                                          // mismatched
      "<r>",                                                 // unclosed
      "",                                                    // no element
      "<r>\xff</r>",                                         // not UTF-8
  };
  // The path "r" names the root of each well-formed case, so the failure can only come from the
  // document itself.
  for (const auto& input : inputs) {
    auto res = edit::updateXML(input, "f.xml", "r", "v", false);
    ASSERT_FALSE(res.has_value()) << input;
    EXPECT_EQ(res.error().message(), "invalid xml document") << input;
  }
  // A command on a file that does not exist must fail with the open error. The file name is as
  // given in the command, not the absolute path.
  TempDir dir;
  auto missing = cmd::executeFilesystemActionRaw(
      "xml_set_b64 none.xml r " + base::base64Encode("v"), std::filesystem::canonical(dir.path()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open none.xml: no such file or directory");
  // The failed set must not create the file.
  EXPECT_FALSE(dir.exists("none.xml"));
}

TEST(XMLEdit, Merge) {
  // The existing name is replaced, and build already has a child that the merge must keep.
  const std::string before = "<project><name>old</name><build><x/></build></project>";
  // "@version" becomes a root attribute. name is replaced in place, and build is merged into, so
  // <x/> stays and target follows it. New keys are appended after the existing children. Because
  // nlohmann::json keeps object keys sorted, they come out as count, huge, on, ratio, not in JSON
  // order. 1000000 keeps its digits, 1e21 is written "1e+21", and true becomes the text "true".
  auto obj = nlohmann::json::parse(R"({"@version": "2", "name": "demo",
      "build": {"target": "x86"}, "count": 1000000, "ratio": 0.5, "huge": 1e21, "on": true})");
  auto res = edit::mergeXML(before, "pom.xml", obj);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  const auto want = doc("<project version=\"2\">\n  <name>demo</name>\n  <build>\n    <x/>\n"
                        "    <target>x86</target>\n  </build>\n  <count>1000000</count>\n"
                        "  <huge>1e+21</huge>\n  <on>true</on>\n  <ratio>0.5</ratio>\n"
                        "</project>\n");
  EXPECT_EQ(*res, want);

  // A key of only a space counts as empty, a bare "@" has no attribute name, and an array below a
  // nested object is refused with its dotted path b.c. A valid key before the bad one does not
  // turn the refusal into a partial merge result.
  const std::pair<const char*, const char*> faults[] = {
      {R"({"a": "1", " ": "x"})", "merge object contains empty xml key"},
      {R"({"@": "x"})", "merge object contains invalid xml attribute key"},
      {R"({"a": "1", "b": {"c": [1]}})",
       "merge object contains unsupported non-scalar value at b.c"},
  };
  for (const auto& [json, msg] : faults) {
    // Merges into want, a valid document, so each refusal comes from the object alone.
    auto bad = edit::mergeXML(want, "pom.xml", nlohmann::json::parse(json));
    ASSERT_FALSE(bad.has_value()) << json;
    EXPECT_EQ(bad.error().message(), msg);
  }
}

// Names from a path or a merge object that are no XML names are refused and nothing is written.
TEST(XMLEdit, NamesThroughTheDispatcher) {
  // Builds a set command on p.xml with the value "v" for a given path.
  auto set = [](std::string_view path) {
    return "xml_set_b64 p.xml " + std::string(path) + " " + base::base64Encode("v");
  };
  // Builds a merge command on p.xml from JSON text.
  auto merge = [](std::string_view json) {
    return "xml_merge_b64 p.xml " + base::base64Encode(json);
  };
  const std::string input = "<project><version>1</version></project>";
  // Segments starting with a digit or a dash, or holding "<" or a space, are refused with the name
  // quoted. An empty segment from ".." or a trailing "." reports the empty name "". This differs
  // from YAML paths, where a trailing dot still sets the key.
  const std::pair<std::string, std::string> rows[] = {
      {set("project.a<b"), "invalid xml name \"a<b\""},
      {set("project.1a"), "invalid xml name \"1a\""},
      {set("project..version"), "invalid xml name \"\""},
      {set("project.build."), "invalid xml name \"\""},
      {set("project.@1a"), "invalid xml name \"1a\""},
      {set("project.@"), "invalid xml attribute path"},
      {"xml_delete p.xml project.-x", "invalid xml name \"-x\""},
      {merge(R"({"a b": "1"})"), "invalid xml name \"a b\""},
      {merge(R"({"build": {"@x y": "1"}})"), "invalid xml name \"x y\""},
      {merge(R"({" ": "1"})"), "merge object contains empty xml key"},
      {merge(R"({"@": "1"})"), "merge object contains invalid xml attribute key"},
  };
  TempDir dir;
  auto root = std::filesystem::canonical(dir.path());
  for (const auto& [command, want] : rows) {
    SCOPED_TRACE(command);
    // Each row rewrites the input, so the check after it shows this command changed nothing.
    dir.write("p.xml", input);
    auto res = cmd::executeFilesystemActionRaw(command, root);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), want);
    EXPECT_EQ(dir.read("p.xml"), input);
  }
  // Names beyond ASCII, with dots, dashes and a prefix are XML names.
  dir.write("p.xml", input);
  // A non-ASCII name, a name with a dot and a dash, a prefixed attribute and its namespace
  // declaration. Sorted keys put "@x:y" before "@xmlns:x" (":" sorts before "m") and "a.b-c"
  // before "café". The new elements follow the existing version.
  auto ok = cmd::executeFilesystemActionRaw(
      merge(R"({"café": "1", "a.b-c": "2", "@x:y": "3", "@xmlns:x": "urn:x"})"), root);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(dir.read("p.xml"), doc("<project x:y=\"3\" xmlns:x=\"urn:x\">\n  <version>1</version>\n"
                                   "  <a.b-c>2</a.b-c>\n  <café>1</café>\n</project>\n"));
}

// Mixed content keeps its pieces in document order on one line, and a second, unrelated edit
// leaves the file byte for byte as the first wrote it.
TEST(XMLEdit, MixedContentRoundTripThroughTheDispatcher) {
  // One mixed-content row. first is the command of the first edit, and want is the body that doc()
  // wraps.
  struct Row {
    const char* name;
    std::string input; // each ends with <version>2</version>, which the second edit sets again
    std::string first;
    std::string want; // the document the first edit writes
  };
  // Builds a set command on f.xml with the given path and value.
  auto set = [](std::string_view path, std::string_view value) {
    return "xml_set_b64 f.xml " + std::string(path) + " " + base::base64Encode(value);
  };
  // Every input ends with this element, so the second edit always finds a version to set.
  const std::string v = "<version>2</version>";
  // The tail every expected document shares: version indented on its own line, then the closing
  // root tag.
  const std::string version = "  " + v + "\n</doc>\n";
  // Traced from the rows. Newlines inside mixed text come back as "&#xA;" so the pieces fit on one
  // line. Inside mixed content, element-only content such as <s> loses its whitespace indentation.
  // Deleting <b> keeps both spaces around it, giving "Hello  <i>". A new child goes after the last
  // text piece.
  const Row rows[] = {
      {"blank pieces between children kept",
       "<doc>\n  <p>Hello <b>a</b> <i>b</i>!</p>\n  <version>1</version>\n</doc>",
       set("doc.version", "2"), "<doc>\n  <p>Hello <b>a</b> <i>b</i>!</p>\n" + version},
      {"text over several lines",
       "<doc>\n  <note>\n    See <a href=\"x\">the guide</a>\n    first.\n  </note>" + v + "</doc>",
       set("doc.@id", "7"),
       "<doc id=\"7\">\n  <note>&#xA;    See <a href=\"x\">the guide</a>&#xA;    first.&#xA;  "
       "</note>\n" +
           version},
      {"nested mixed content and element content inside it",
       "<doc><p>x <b>bold <i>it</i> y</b> <s>\n  <i>z</i>\n</s>.</p>" + v + "</doc>",
       set("doc.@id", "7"),
       "<doc id=\"7\">\n  <p>x <b>bold <i>it</i> y</b> <s><i>z</i></s>.</p>\n" + version},
      {"a new child goes after the last piece", "<doc><p>Hello <b>a</b>!</p>" + v + "</doc>",
       set("doc.p.code", "c"), "<doc>\n  <p>Hello <b>a</b>!<code>c</code></p>\n" + version},
      {"a deleted child leaves the text around it",
       "<doc><p>Hello <b>a</b> <i>b</i>!</p>" + v + "</doc>", "xml_delete f.xml doc.p.b",
       "<doc>\n  <p>Hello  <i>b</i>!</p>\n" + version},
      {"text of an element gains a child", "<doc><name>demo</name>" + v + "</doc>",
       set("doc.name.x", "v"), "<doc>\n  <name>demo<x>v</x></name>\n" + version},
  };
  TempDir dir;
  auto root = std::filesystem::canonical(dir.path());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dir.write("f.xml", row.input);
    // The first edit touches something other than the mixed content, an attribute or another
    // child, and the element is written in the fixed layout.
    auto first = cmd::executeFilesystemActionRaw(row.first, root);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // Kept so the second edit's output can be compared byte for byte.
    const std::string written = dir.read("f.xml");
    EXPECT_EQ(written, doc(row.want));
    // Sets version to 2 again, the value the first edit already left. Re-reading and re-writing
    // must then reproduce the file exactly.
    auto second = cmd::executeFilesystemActionRaw(set("doc.version", "2"), root);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(dir.read("f.xml"), written);
  }
}

} // namespace
