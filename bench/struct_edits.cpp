// One JSON, YAML and TOML edit of a generated configuration file at three sizes, through the
// whole filesystem verb (arguments, read, edit, parse-back, write and the write summary).
//
//   struct_edits DIR [RUNS]   prints, per edit and size, the median time of RUNS edits
//
// Each file is one object, mapping or table of as many keys as it has lines, so the 50,000-line
// file holds one object of 50,000 keys: a lookup that searches the keys, or a writer that sorts
// them, shows as a time that grows faster than the file.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/hash.h"
#include "cmd/runtime/runtime.h"
#include "timing.h"

namespace fs = std::filesystem;

namespace {

struct edit {
  const char* label;
  const char* file;
  std::string head, tail;
  std::function<std::string(int)> line;    // line k of the body
  std::function<std::string(int)> command; // for a body of n lines
  std::vector<int> sizes = {12500, 25000, 50000};
};

// A CustomResourceDefinition as controllers generate them: one schema whose properties run to
// tens of thousands of lines, each field eight lines deep below the version's schema.
const char* const kCRDHead = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  annotations:
    controller-gen.kubebuilder.io/version: v0.14.0
  name: widgets.example.com
spec:
  group: example.com
  names:
    kind: Widget
    listKind: WidgetList
    plural: widgets
    singular: widget
  scope: Namespaced
  versions:
  - name: v1
    schema:
      openAPIV3Schema:
        description: Widget is the Schema for the widgets API.
        properties:
          spec:
            properties:
)";
const char* const kCRDTail = R"(            type: object
        type: object
    served: true
    storage: true
    subresources:
      status: {}
)";

std::string crdLine(int k) {
  const std::string n = std::to_string(k / 8);
  switch (k % 8) {
  case 0:
    return "              field" + n + ":";
  case 1:
    return "                description: 'Field " + n + " of the widget: see the docs.'";
  case 2:
    return "                properties:";
  case 3:
    return "                  name:";
  case 4:
    return "                    type: string";
  case 5:
    return "                  count:";
  case 6:
    return "                    type: integer";
  default:
    return "                type: object";
  }
}

std::vector<edit> edits() {
  auto s = [](int k) { return std::to_string(k); };
  auto b64 = [](std::string_view v) { return base::base64Encode(v); };
  return {
      {"json_set_b64 of an existing key", "big.json", "{\n  \"dependencies\": {\n", "  }\n}\n",
       [s](int k) { return "    \"dep" + s(k) + "\": \"^1." + s(k) + ".0\"" + ","; },
       [s, b64](int n) {
         return "json_set_b64 big.json dependencies.dep" + s(n / 2) + " " + b64("\"^2.0.0\"");
       }},
      {"json_set_b64 of a new key", "big.json", "{\n  \"dependencies\": {\n", "  }\n}\n",
       [s](int k) { return "    \"dep" + s(k) + "\": \"^1." + s(k) + ".0\"" + ","; },
       [b64](int) { return "json_set_b64 big.json dependencies.added " + b64("\"^2.0.0\""); }},
      {"yaml_set_b64 of an existing scalar", "big.yaml", "services:\n", "",
       [s](int k) { return "  svc" + s(k) + ": image" + s(k) + ":1.0"; },
       [s, b64](int n) {
         return "yaml_set_b64 big.yaml services.svc" + s(n / 2) + " " + b64("\"image:2.0\"");
       }},
      {"yaml_set_b64 of a new key", "big.yaml", "services:\n", "",
       [s](int k) { return "  svc" + s(k) + ": image" + s(k) + ":1.0"; },
       [b64](int) { return "yaml_set_b64 big.yaml services.added " + b64("\"image:2.0\""); }},
      {"toml_set_b64 of an existing key", "big.toml",
       "[package]\nname = \"big\"\n\n[dependencies]\n", "",
       [s](int k) { return "dep" + s(k) + " = \"1." + s(k) + "\""; },
       [s, b64](int n) {
         return "toml_set_b64 big.toml dependencies.dep" + s(n / 2) + " " + b64("\"2.0\"");
       }},
      {"yaml_set_b64 of a CRD's scalar",
       "crd.yaml",
       kCRDHead,
       kCRDTail,
       crdLine,
       [b64](int) { return "yaml_set_b64 crd.yaml spec.versions.0.served " + b64("false"); },
       {40000}},
      {"yaml_set_b64 of a CRD's new label",
       "crd.yaml",
       kCRDHead,
       kCRDTail,
       crdLine,
       [b64](int) { return "yaml_set_b64 crd.yaml metadata.labels.app " + b64("\"widgets\""); },
       {40000}},
  };
}

std::string generate(const edit& e, int lines) {
  std::string out = e.head;
  for (int k = 0; k < lines; ++k) {
    std::string line = e.line(k);
    if (k + 1 == lines && !line.empty() && line.back() == ',')
      line.pop_back();
    out += line + "\n";
  }
  out += e.tail;
  return out;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: struct_edits DIR [RUNS]\n");
    return 2;
  }
  const fs::path dir = fs::weakly_canonical(argv[1]);
  const int runs = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
  fs::create_directories(dir);
  std::printf("%-40s %14s %14s %14s\n", "edit (whole verb)", "12,500 lines", "25,000 lines",
              "50,000 lines");
  for (const edit& e : edits()) {
    std::printf("%-40s", e.label);
    for (int lines : e.sizes) {
      const std::string content = generate(e, lines);
      const std::string command = e.command(lines);
      std::vector<double> times;
      for (int r = 0; r < runs; ++r) {
        std::ofstream(dir / e.file, std::ios::binary | std::ios::trunc) << content;
        auto start = bench::threadMillis();
        auto result = cmd::executeFilesystemActionRaw(command, dir);
        auto end = bench::threadMillis();
        if (!result) {
          std::fprintf(stderr, "\n%s: %s\n", command.c_str(), result.error().message().c_str());
          return 1;
        }
        times.push_back(end - start);
      }
      std::printf(" %11.1f ms", bench::median(times));
    }
    if (e.sizes.size() == 1)
      std::printf("   (%d lines)", e.sizes[0]);
    std::printf("\n");
  }
  return 0;
}
