#!/usr/bin/env bash
# How much real code each grammar of the edit verbs reads: every source file of the public
# projects below is parsed whole, and each grammar's line gives the files with any ERROR or
# MISSING node and the share read without one. Files go to the grammar the edit verbs give
# their extension.
#
#   bench/grammar_coverage.sh [--list] [--grammar NAME=SPEC]... [--runtime SPEC] [NAME...]
#
#   NAME                  only these grammars (python javascript typescript tsx java kotlin
#                         c-sharp rust ruby php swift scala lua); default all
#   --list                also each file with an error, the line of its first error and its kind
#   --grammar NAME=SPEC   parse NAME with another grammar: SPEC is a folder holding parser.c, or
#                         an npm package PACKAGE@VERSION, fetched with `npm pack` into the grammar
#                         folder (the pinned versions are those of cmake/grammars.cmake)
#   --runtime SPEC        link a runtime built from source in place of Debian's libtree-sitter:
#                         a folder holding lib/src/lib.c, or a version of the npm `tree-sitter`
#                         package (which carries the runtime's C sources); needed for a grammar
#                         whose parser.c says LANGUAGE_VERSION 15
#
# PROJECTS names the folder holding the projects, each as <owner>+<name>/: a work tree, or a
# bare git repository in <owner>+<name>/repo (its HEAD is read). The figures name each
# project's commit. QUORVEL_GRAMMARS is the grammar folder of scripts/setup.sh; the drivers and
# grammar objects are kept in BUILD_DIR (default build-bench)/grammar-coverage.
#
# Figures: files with an error / files parsed, with the projects at the commits the output
# names. The newest release on npm is named where it is not the pinned one; Debian's runtime
# (0.20.7) loads grammars of ABI 13 and 14 only. The pinned grammars give the same figures with
# the 0.25.0 runtime (--runtime 0.25.0).
#
#   grammar     pinned     errors / files   newest published
#   python      0.23.6        0 / 297       0.25.0, ABI 15 (nothing left to read)
#   javascript  0.23.1        0 / 433       0.25.0, ABI 15 (nothing left to read)
#   typescript  0.23.2       13 / 903
#   tsx         0.23.2        0 / 61
#   java        0.23.5        1 / 1269
#   kotlin      0.3.8        51 / 455       @tree-sitter-grammars/tree-sitter-kotlin 1.1.0, ABI 14:
#                                           11 / 455, with other node kinds (no import_header,
#                                           import_list, simple_identifier or type_identifier)
#   c-sharp     0.23.1      103 / 1472      0.23.5, ABI 15: 67 / 1472; 0.24.0, ABI 15: 56 / 1472
#   rust        0.23.3        0 / 324       0.24.0, ABI 15 (nothing left to read)
#   ruby        0.23.1        4 / 533
#   php         0.23.12       0 / 326       0.24.2, ABI 15 (nothing left to read)
#   swift       0.7.1        66 / 410
#   scala       0.24.0        9 / 479
#   lua         2.1.3         0 / 141
set -euo pipefail
cd "$(dirname "$0")/.."

# Two a language: a library or framework, and a second of another kind.
PROJECT_LIST=(
  apple/swift-argument-parser vapor/vapor square/okio square/kotlinpoet typelevel/cats-effect
  com-lihaoyi/os-lib dotnet/eShop JamesNK/Newtonsoft.Json sharkdp/fd tokio-rs/axum
  Shopify/ruby-lsp sinatra/sinatra symfony/console guzzle/guzzle honojs/hono colinhacks/zod
  expressjs/express fastify/fastify Textualize/rich pallets/flask openjdk/jmh google/gson
  folke/lazy.nvim nvim-telescope/telescope.nvim
)
# name, language function, package, folder of parser.c in the package, the extensions (and
# file names) the edit verbs parse with it
GRAMMAR_TABLE=(
  "python tree_sitter_python tree-sitter-python src py,pyi,pyw"
  "javascript tree_sitter_javascript tree-sitter-javascript src js,mjs,cjs,jsx"
  "typescript tree_sitter_typescript tree-sitter-typescript typescript/src ts,mts,cts"
  "tsx tree_sitter_tsx tree-sitter-typescript tsx/src tsx"
  "java tree_sitter_java tree-sitter-java src java"
  "kotlin tree_sitter_kotlin tree-sitter-kotlin src kt,kts"
  "c-sharp tree_sitter_c_sharp tree-sitter-c-sharp src cs"
  "rust tree_sitter_rust tree-sitter-rust src rs"
  "ruby tree_sitter_ruby tree-sitter-ruby src rb,rake,gemspec,Rakefile,Gemfile"
  "php tree_sitter_php tree-sitter-php php/src php"
  "swift tree_sitter_swift tree-sitter-swift src swift"
  "scala tree_sitter_scala tree-sitter-scala src scala,sc"
  "lua tree_sitter_lua tree-sitter-lua src lua"
)

list=false
runtime=""
declare -A override=()
only=()
while (($#)); do
  case "$1" in
  --list) list=true ;;
  --grammar) override[${2%%=*}]=${2#*=} && shift ;;
  --runtime) runtime=$2 && shift ;;
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d;s/^# \{0,1\}//' && exit 0 ;;
  -*) echo "grammar_coverage: unknown option $1" >&2 && exit 2 ;;
  *) only+=("$1") ;;
  esac
  shift
done
if [ -z "${PROJECTS:-}" ]; then
  echo "grammar_coverage: set PROJECTS to the folder holding ${PROJECT_LIST[*]}" >&2
  exit 2
fi

GRAMMAR_DIR="${QUORVEL_GRAMMARS:-$HOME/.cache/quorvel-grammars}"
OUT="$(pwd)/${BUILD_DIR:-build-bench}/grammar-coverage"
mkdir -p "$OUT"
CC="${CC:-cc}"

# An npm package by exact version, unpacked once into the grammar folder as scripts/setup.sh
# does; prints its folder.
npm_package() {
  local name=${1%@*}
  local dest="$GRAMMAR_DIR/${name//\//+}-${1##*@}"
  scripts/npm_unpack.sh "$1" "$dest"
  echo "$dest"
}

# The runtime: its headers and what to link.
if [ -z "$runtime" ]; then
  rt_include=""
  rt_link="-l:libtree-sitter.a"
  rt_name="libtree-sitter $(dpkg-query -W -f='${Version}' libtree-sitter-dev 2>/dev/null || echo '?')"
else
  if [ -d "$runtime" ]; then rt_root=$runtime; else rt_root=$(npm_package "tree-sitter@$runtime"); fi
  [ -f "$rt_root/lib/src/lib.c" ] || rt_root="$rt_root/vendor/tree-sitter"
  [ -f "$rt_root/lib/src/lib.c" ] || { echo "grammar_coverage: no lib/src/lib.c in $runtime" >&2 && exit 2; }
  rt_obj="$OUT/runtime-$(echo "$rt_root" | sha256sum | cut -c1-12).o"
  [ -f "$rt_obj" ] || { "$CC" -O2 -g0 -w -std=c11 -D_DEFAULT_SOURCE -I"$rt_root/lib/include" \
    -I"$rt_root/lib/src" -c "$rt_root/lib/src/lib.c" -o "$rt_obj.$$" && mv "$rt_obj.$$" "$rt_obj"; }
  rt_include="-I$rt_root/lib/include"
  rt_link=$rt_obj
  rt_name="runtime from $rt_root"
fi
echo "runtime: $rt_name"

# The pinned grammar folders, as CMake builds them.
pinned=$(grep -o 'tree-sitter-[a-z-]*-[0-9.]*/[a-z/]*src' cmake/grammars.cmake)

# Each project's files, from its work tree or its bare repository (a snapshot may lack its
# largest files: what it lacks is left out and counted).
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
for p in "${PROJECT_LIST[@]}"; do
  d="$PROJECTS/${p/\//+}"
  dest="$WORK/src/${p/\//+}"
  mkdir -p "$dest"
  if [ -d "$d/repo" ] && git --git-dir="$d/repo" rev-parse -q HEAD >/dev/null 2>&1; then
    g=(git --git-dir="$d/repo")
    "${g[@]}" ls-tree -r HEAD | awk -F'\t' '$1 ~ / blob /' >"$WORK/tree"
    awk '{ print $3 }' "$WORK/tree" | "${g[@]}" cat-file --batch-check='%(objectname)' |
      paste - "$WORK/tree" | awk -F'\t' '$1 !~ / missing$/ { print $3 }' >"$WORK/present"
    GIT_INDEX_FILE="$WORK/index" "${g[@]}" read-tree HEAD
    GIT_INDEX_FILE="$WORK/index" "${g[@]}" checkout-index --prefix="$dest/" --stdin <"$WORK/present"
    absent=$(($(wc -l <"$WORK/tree") - $(wc -l <"$WORK/present")))
    note=""
    ((absent == 0)) || note=" ($absent files absent from the snapshot)"
    echo "project: $p $("${g[@]}" rev-parse --short=12 HEAD)$note"
  elif [ -d "$d" ]; then
    cp -a "$d/." "$dest"
    echo "project: $p $(git -C "$d" rev-parse --short=12 HEAD 2>/dev/null || echo '(no commit)')"
  else
    echo "grammar_coverage: $d is missing (a copy of github.com/$p)" >&2
    exit 2
  fi
done

printf '\n%-11s %-52s %6s %7s %11s\n' grammar source files errors "read whole"
for row in "${GRAMMAR_TABLE[@]}"; do
  read -r name fn package sub exts <<<"$row"
  if ((${#only[@]})) && [[ " ${only[*]} " != *" $name "* ]]; then continue; fi
  if [ -n "${override[$name]:-}" ]; then
    spec=${override[$name]}
    if [ -d "$spec" ]; then src=$spec; else src="$(npm_package "$spec")/$sub"; fi
  else
    src="$GRAMMAR_DIR/$(grep "^$package-[0-9.]*/$sub\$" <<<"$pinned")"
  fi
  [ -f "$src/parser.c" ] || { echo "grammar_coverage: no parser.c in $src (run scripts/setup.sh)" >&2 && exit 2; }
  # The grammar's objects are kept per folder; the driver per grammar and runtime.
  key=$(echo "$src" | sha256sum | cut -c1-12)
  objs=()
  for f in parser scanner; do
    [ -f "$src/$f.c" ] || continue
    o="$OUT/$name-$key-$f.o"
    # As in the grammar library: the Lua scanner's state is allocated zeroed.
    zeroed=()
    [ "$name-$f" = lua-scanner ] && zeroed=(-include "$(pwd)/src/edit/grammar_zeroed_alloc.h") &&
      o="$OUT/$name-$key-$f-zeroed.o"
    [ -f "$o" ] || { "$CC" -O2 -g0 -w -std=c11 "${zeroed[@]}" -I"$src" -c "$src/$f.c" -o "$o.$$" &&
      mv "$o.$$" "$o"; }
    objs+=("$o")
  done
  driver="$OUT/parse-$name-$key-$(cat bench/grammar_parse.c - <<<"$rt_link ${objs[*]}" | sha256sum | cut -c1-8)"
  # shellcheck disable=SC2086
  [ -x "$driver" ] || { "$CC" -O2 -std=c11 $rt_include -DGRAMMAR="$fn" bench/grammar_parse.c \
    "${objs[@]}" $rt_link -o "$driver.$$" && mv "$driver.$$" "$driver"; }
  find_args=()
  IFS=, read -ra ext_list <<<"$exts"
  for e in "${ext_list[@]}"; do
    if [[ $e == [A-Z]* ]]; then find_args+=(-o -name "$e"); else find_args+=(-o -iname "*.$e"); fi
  done
  (cd "$WORK/src" && find . -type f \( "${find_args[@]:1}" \) | sed 's|^\./||' | sort) >"$WORK/files"
  (cd "$WORK/src" && "$driver" <"$WORK/files") >"$WORK/result-$name"
  read -r _ files errors < <(tail -1 "$WORK/result-$name")
  share="-"
  ((files > 0)) && share=$(awk -v f="$files" -v e="$errors" 'BEGIN { printf "%.1f%%", 100 * (f - e) / f }')
  printf '%-11s %-52s %6d %7d %11s\n' "$name" "${src#"$GRAMMAR_DIR"/}" "$files" "$errors" "$share"
  if $list; then sed '$d;s/^/    /' "$WORK/result-$name"; fi
done
