// Where a JavaScript or TypeScript name is found and how it is written: in the block or function
// body the language scopes it to, as an object literal's member through the name the object is
// bound to, as a class field holding a function; the words that belong to a declaration (`export`,
// `declare`); static and instance accessors; a generated file of 200,000 lines. Each case is the
// whole file afterwards, or the refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decl_cases.h"
#include "platform/process.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace jsscope {

using Case = edittest::DeclCase;

// Self-contained TypeScript files are read by tsc where this machine has it.
void readByTsc(const Case& c, const std::string& got) {
  edittest::expectReadByItsTools(c, got);
  const std::string name = c.file;
  if (!(base::hasSuffix(name, ".d.ts") || name == "store.ts") || !platform::lookPath("tsc"))
    return;
  testsupport::TempDir dir;
  const std::string file = dir.write(c.file, got).string();
  EXPECT_EQ(testsupport::checkerComplaint(
                {"tsc", "--noEmit", "--target", "es2022", "--lib", "es2022,dom", file}),
            "")
      << got;
}

void runCases(const std::vector<Case>& cases) {
  edittest::runDeclarationCases(cases, readByTsc);
}

// A `const`, `let`, `var`, function or class in a block of a function (`try`, `if`, `for`,
// `switch`), of a callback, or of the module is replaced where it stands, by its bare name or
// qualified by the function; several of a name are refused naming each place; a declaration at
// the top level still wins, and only a name no scope holds is added there.
TEST(ScriptScopes, ADeclarationInABlockIsFoundWhereItStands) {
  const std::string dns = R"js(const { lookup } = require('dns');

function hasIPv6() {
  try {
    const addresses = lookup('localhost', 6);
    return addresses.length > 0;
  } catch (e) {
    return false;
  }
}

module.exports = { hasIPv6 };
)js";
  const std::string loader = R"js(export async function load(urls, options) {
  if (options.retry) {
    const limit = options.retry * 2;
    return fetchAll(urls, limit);
  }
  for (const url of urls) {
    const key = url.toLowerCase();
    cache.delete(key);
  }
  switch (options.mode) {
    case 'fast': {
      const timeout = 100;
      return race(urls, timeout);
    }
    default:
      var fallback = 1000;
  }
  return fetchAll(urls, fallback);
}
)js";
  const std::string poll = R"js(import { useEffect } from 'react';

export function Poll({ ok }: { ok: boolean }) {
  useEffect(() => {
    if (ok) {
      const timer = setTimeout(() => {}, 1000);
      return () => clearTimeout(timer);
    }
  }, [ok]);
  return null;
}
)js";
  const std::string moduleTry = R"js(let impl;
try {
  const mod = require('fsevents');
  impl = mod;
} catch (e) {
  impl = null;
}
module.exports = impl;
)js";
  const std::string revalidateAll = R"js(export function revalidateAll(keys: string[]) {
  for (const key of keys) {
    const revalidate = async () => {
      await mutate(key);
    };
    queue.push(revalidate);
  }
}
)js";
  const std::string render = R"js(export function render(tree) {
  if (tree.children) {
    function visit(node) {
      return node.id;
    }
    class Walker {
      step() {}
    }
    return tree.children.map(visit);
  }
}
)js";
  const std::string labels = R"js(function pick(flag) {
  if (flag) {
    const label = 'on';
    return label;
  } else {
    const label = 'off';
    return label;
  }
}

function show() {
  try {
    const label = 'shown';
    return label;
  } finally {
    done();
  }
}
)js";
  const std::string page = R"js(const limit = 10;

function page(items) {
  if (items.length) {
    const limit = 5;
    return items.slice(0, limit);
  }
}
)js";
  const std::string camel = R"js(const toCamelCase = (str) => {
  return str.toLowerCase().replace(/[-_\s]([a-z\d])(\w*)/g,
    function replacer(m, p1, p2) {
      return p1.toUpperCase() + p2;
    }
  );
};
)js";
  runCases({
      // A named function expression passed to a call is the function its name reaches.
      {"js_func_upsert_b64", "utils.js", "replacer", camel,
       "function replacer(m, p1, p2) {\n  return p1.toUpperCase() + p2.toLowerCase();\n}",
       R"js(const toCamelCase = (str) => {
  return str.toLowerCase().replace(/[-_\s]([a-z\d])(\w*)/g,
    function replacer(m, p1, p2) {
      return p1.toUpperCase() + p2.toLowerCase();
    }
  );
};
)js",
       false, edittest::Checker::node},
      {"js_const_upsert_b64", "dns.js", "addresses", dns, "const addresses = lookup('::1', 6);",
       R"js(const { lookup } = require('dns');

function hasIPv6() {
  try {
    const addresses = lookup('::1', 6);
    return addresses.length > 0;
  } catch (e) {
    return false;
  }
}

module.exports = { hasIPv6 };
)js",
       false, edittest::Checker::node},
      {"js_const_upsert_b64", "dns.js", "hasIPv6.addresses", dns,
       "const addresses = lookup('::1', 6);", R"js(const { lookup } = require('dns');

function hasIPv6() {
  try {
    const addresses = lookup('::1', 6);
    return addresses.length > 0;
  } catch (e) {
    return false;
  }
}

module.exports = { hasIPv6 };
)js",
       false, edittest::Checker::node},
      {"js_const_upsert_b64", "loader.js", "limit", loader, "const limit = options.retry * 3;",
       R"js(export async function load(urls, options) {
  if (options.retry) {
    const limit = options.retry * 3;
    return fetchAll(urls, limit);
  }
  for (const url of urls) {
    const key = url.toLowerCase();
    cache.delete(key);
  }
  switch (options.mode) {
    case 'fast': {
      const timeout = 100;
      return race(urls, timeout);
    }
    default:
      var fallback = 1000;
  }
  return fetchAll(urls, fallback);
}
)js",
       false, edittest::Checker::node},
      {"js_const_upsert_b64", "loader.js", "load.key", loader,
       "const key = url.trim().toLowerCase();", R"js(export async function load(urls, options) {
  if (options.retry) {
    const limit = options.retry * 2;
    return fetchAll(urls, limit);
  }
  for (const url of urls) {
    const key = url.trim().toLowerCase();
    cache.delete(key);
  }
  switch (options.mode) {
    case 'fast': {
      const timeout = 100;
      return race(urls, timeout);
    }
    default:
      var fallback = 1000;
  }
  return fetchAll(urls, fallback);
}
)js",
       false, edittest::Checker::node},
      {"js_const_upsert_b64", "loader.js", "timeout", loader, "const timeout = 250;",
       R"js(export async function load(urls, options) {
  if (options.retry) {
    const limit = options.retry * 2;
    return fetchAll(urls, limit);
  }
  for (const url of urls) {
    const key = url.toLowerCase();
    cache.delete(key);
  }
  switch (options.mode) {
    case 'fast': {
      const timeout = 250;
      return race(urls, timeout);
    }
    default:
      var fallback = 1000;
  }
  return fetchAll(urls, fallback);
}
)js",
       false, edittest::Checker::node},
      {"js_const_upsert_b64", "loader.js", "fallback", loader, "var fallback = 2000;",
       R"js(export async function load(urls, options) {
  if (options.retry) {
    const limit = options.retry * 2;
    return fetchAll(urls, limit);
  }
  for (const url of urls) {
    const key = url.toLowerCase();
    cache.delete(key);
  }
  switch (options.mode) {
    case 'fast': {
      const timeout = 100;
      return race(urls, timeout);
    }
    default:
      var fallback = 2000;
  }
  return fetchAll(urls, fallback);
}
)js",
       false, edittest::Checker::node},
      {"js_const_upsert_b64", "poll.tsx", "Poll.timer", poll,
       "const timer = setTimeout(() => {}, 500);", R"js(import { useEffect } from 'react';

export function Poll({ ok }: { ok: boolean }) {
  useEffect(() => {
    if (ok) {
      const timer = setTimeout(() => {}, 500);
      return () => clearTimeout(timer);
    }
  }, [ok]);
  return null;
}
)js"},
      {"js_const_upsert_b64", "watch.js", "mod", moduleTry, "const mod = require('chokidar');",
       R"js(let impl;
try {
  const mod = require('chokidar');
  impl = mod;
} catch (e) {
  impl = null;
}
module.exports = impl;
)js",
       false, edittest::Checker::node},
      {"js_func_upsert_b64", "cache.ts", "revalidate", revalidateAll,
       R"js(const revalidate = async () => {
  await mutate(key, undefined, { revalidate: true });
};)js",
       R"js(export function revalidateAll(keys: string[]) {
  for (const key of keys) {
    const revalidate = async () => {
      await mutate(key, undefined, { revalidate: true });
    };
    queue.push(revalidate);
  }
}
)js"},
      {"js_func_upsert_b64", "tree.js", "render.visit", render, R"js(function visit(node) {
  return node.key;
})js",
       R"js(export function render(tree) {
  if (tree.children) {
    function visit(node) {
      return node.key;
    }
    class Walker {
      step() {}
    }
    return tree.children.map(visit);
  }
}
)js",
       false, edittest::Checker::node},
      {"js_class_upsert_b64", "tree.js", "Walker", render, R"js(class Walker {
  step() {
    return 1;
  }
})js",
       R"js(export function render(tree) {
  if (tree.children) {
    function visit(node) {
      return node.id;
    }
    class Walker {
      step() {
        return 1;
      }
    }
    return tree.children.map(visit);
  }
}
)js",
       false, edittest::Checker::node},
      {"js_const_upsert_b64", "label.js", "label", labels, "const label = 'x';",
       "ambiguous label: line 3 inside pick, line 6 inside pick, line 13 inside show (qualify the "
       "name by the function it stands in: show.label)",
       true},
      {"js_const_upsert_b64", "label.js", "show.label", labels, "const label = 'visible';",
       R"js(function pick(flag) {
  if (flag) {
    const label = 'on';
    return label;
  } else {
    const label = 'off';
    return label;
  }
}

function show() {
  try {
    const label = 'visible';
    return label;
  } finally {
    done();
  }
}
)js",
       false, edittest::Checker::node},
      {"js_const_upsert_b64", "label.js", "pick.label", labels, "const label = 'x';",
       "ambiguous label: line 3 inside pick, line 6 inside pick (replace_range_b64 with its lines "
       "edits the one meant)",
       true},
      {"js_const_upsert_b64", "page.js", "limit", page, "const limit = 20;", R"js(const limit = 20;

function page(items) {
  if (items.length) {
    const limit = 5;
    return items.slice(0, limit);
  }
}
)js",
       false, edittest::Checker::node},
      {"js_const_upsert_b64", "page.js", "pageSize", page, "const pageSize = 20;",
       R"js(const limit = 10;

function page(items) {
  if (items.length) {
    const limit = 5;
    return items.slice(0, limit);
  }
}

const pageSize = 20;
)js",
       false, edittest::Checker::node},

  });
}

// Beyond the depth the walk looks, a name it did not find may still stand: refused, never added
// a second time at the top level.
TEST(ScriptScopes, PastTheWalksDepthBoundTheEditIsRefused) {
  std::string deep = "function f(a) {\n";
  for (int i = 0; i < 420; ++i)
    deep += "if (a) {\n";
  deep += "const limit = 1;\n";
  for (int i = 0; i < 420; ++i)
    deep += "}\n";
  deep += "}\n";
  runCases({{"js_const_upsert_b64", "deep.js", "limit", deep, "const limit = 2;",
             "js edit cannot tell whether limit is declared below line 200 of deep.js: the code "
             "there nests deeper than the edit looks; nothing changed (replace_range_b64 with the "
             "lines of limit edits it)",
             true}});
}

// An object literal's function-valued members are reached through the name the object is bound
// to and written in the member's form (a function declaration sent for a method becomes the
// method, for a pair the pair's value); a bare name only such members hold is refused. A class
// field holding a function is its class's member, replaced by the form sent.
TEST(ScriptScopes, ObjectLiteralMembersAndClassFieldsAreEditedWhereTheyStand) {
  const std::string handlers = R"js(module.exports = {
  parse(input) {
    return input.trim();
  },
  format: function (value) {
    return String(value);
  },
  hooks: {
    onError: (error) => console.error(error),
  },
};
)js";
  const std::string client = R"js(export const api = {
  async get(url: string): Promise<Response> {
    return fetch(url);
  },
} as const;

export function get(url: string) {
  return api.get(url);
}
)js";
  const std::string toggleTs = R"js(import React from 'react';

export class Toggle extends React.Component<Props, State> {
  state = { on: false };

  handleClick = () => {
    this.setState({ on: !this.state.on });
  };

  render() {
    return <button onClick={this.handleClick}>{this.state.on ? 'on' : 'off'}</button>;
  }
}
)js";
  const std::string toggleJsx = R"js(import React from 'react';

export class Toggle extends React.Component {
  state = { on: false };

  handleClick = () => {
    this.setState({ on: !this.state.on });
  };

  render() {
    return <button onClick={this.handleClick}>{this.state.on ? 'on' : 'off'}</button>;
  }
}
)js";
  const std::string store = R"js(export const store = {
  get size() {
    return items.length;
  },
  set size(n) {
    items.length = n;
  },
};
)js";
  const std::string cookies = R"js(export default isBrowser
  ? {
      read(name) {
        return document.cookie;
      },
    }
  : {
      read() {
        return null;
      },
    };
)js";
  runCases({
      // A getter and a setter of one object are told apart by the text's kind.
      {"js_func_upsert_b64", "store.js", "store.size", store,
       "set size(n) {\n  items.splice(n);\n}",
       R"js(export const store = {
  get size() {
    return items.length;
  },
  set size(n) {
    items.splice(n);
  },
};
)js",
       false, edittest::Checker::node},
      {"js_func_upsert_b64", "store.js", "store.size", store, "size() {\n  return 0;\n}",
       "ambiguous size: line 2 in store, line 5 in store (replace_range_b64 with its lines edits "
       "the one meant)",
       true},
      // A member the object lacks is not added elsewhere.
      {"js_func_upsert_b64", "handlers.js", "module.exports.stringify", handlers,
       "stringify(value) {\n  return JSON.stringify(value);\n}",
       "the object module.exports in handlers.js has no member stringify; nothing changed "
       "(replace_range_b64 adds it among its members)",
       true},
      // Objects bound to no name: refused naming each place.
      {"js_func_upsert_b64", "cookies.js", "read", cookies, "read(name) {\n  return '';\n}",
       "read is a member of an object literal only (line 3 in an object bound to no name, line 8 "
       "in an object bound to no name); nothing changed (replace_range_b64 with its lines edits "
       "it)",
       true},
      {"js_func_upsert_b64", "handlers.js", "parse", handlers, R"js(function parse(input) {
  return input.trim().toLowerCase();
})js",
       "parse is a member of an object literal only (line 2 in module.exports); nothing changed "
       "(module.exports.parse names it)",
       true},
      {"js_func_upsert_b64", "handlers.js", "module.exports.parse", handlers, R"js(parse(input) {
  return input.trim().toLowerCase();
})js",
       R"js(module.exports = {
  parse(input) {
    return input.trim().toLowerCase();
  },
  format: function (value) {
    return String(value);
  },
  hooks: {
    onError: (error) => console.error(error),
  },
};
)js",
       false, edittest::Checker::node},
      {"js_func_upsert_b64", "handlers.js", "module.exports.parse", handlers,
       R"js(function parse(input) {
  return input.trim().toLowerCase();
})js",
       R"js(module.exports = {
  parse(input) {
    return input.trim().toLowerCase();
  },
  format: function (value) {
    return String(value);
  },
  hooks: {
    onError: (error) => console.error(error),
  },
};
)js",
       false, edittest::Checker::node},
      {"js_func_upsert_b64", "handlers.js", "module.exports.format", handlers,
       R"js(function format(value) {
  return JSON.stringify(value);
})js",
       R"js(module.exports = {
  parse(input) {
    return input.trim();
  },
  format: function format(value) {
    return JSON.stringify(value);
  },
  hooks: {
    onError: (error) => console.error(error),
  },
};
)js",
       false, edittest::Checker::node},
      {"js_func_upsert_b64", "handlers.js", "module.exports.hooks.onError", handlers,
       "onError: (error) => console.warn(error)", R"js(module.exports = {
  parse(input) {
    return input.trim();
  },
  format: function (value) {
    return String(value);
  },
  hooks: {
    onError: (error) => console.warn(error),
  },
};
)js",
       false, edittest::Checker::node},
      {"js_func_upsert_b64", "handlers.js", "module.exports.parse", handlers,
       R"js(function parsed(input) {
  return input;
})js",
       "the new text declares parsed, not parse; nothing changed", true},
      {"js_func_upsert_b64", "client.ts", "api.get", client,
       R"js(async get(url: string): Promise<Response> {
  return fetch(url, { cache: 'no-store' });
})js",
       R"js(export const api = {
  async get(url: string): Promise<Response> {
    return fetch(url, { cache: 'no-store' });
  },
} as const;

export function get(url: string) {
  return api.get(url);
}
)js"},
      {"js_func_upsert_b64", "client.ts", "get", client, R"js(export function get(url: string) {
  return api.get(url.trim());
})js",
       R"js(export const api = {
  async get(url: string): Promise<Response> {
    return fetch(url);
  },
} as const;

export function get(url: string) {
  return api.get(url.trim());
}
)js"},
      {"js_func_upsert_b64", "toggle.tsx", "Toggle.handleClick", toggleTs,
       R"js(handleClick = () => {
  this.setState((s) => ({ on: !s.on }));
};)js",
       R"js(import React from 'react';

export class Toggle extends React.Component<Props, State> {
  state = { on: false };

  handleClick = () => {
    this.setState((s) => ({ on: !s.on }));
  };

  render() {
    return <button onClick={this.handleClick}>{this.state.on ? 'on' : 'off'}</button>;
  }
}
)js"},
      {"js_func_upsert_b64", "toggle.tsx", "Toggle.handleClick", toggleTs, R"js(handleClick() {
  this.setState((s) => ({ on: !s.on }));
})js",
       R"js(import React from 'react';

export class Toggle extends React.Component<Props, State> {
  state = { on: false };

  handleClick() {
    this.setState((s) => ({ on: !s.on }));
  }

  render() {
    return <button onClick={this.handleClick}>{this.state.on ? 'on' : 'off'}</button>;
  }
}
)js"},
      {"js_func_upsert_b64", "toggle.jsx", "handleClick", toggleJsx, R"js(handleClick = () => {
  this.setState((s) => ({ on: !s.on }));
};)js",
       R"js(import React from 'react';

export class Toggle extends React.Component {
  state = { on: false };

  handleClick = () => {
    this.setState((s) => ({ on: !s.on }));
  };

  render() {
    return <button onClick={this.handleClick}>{this.state.on ? 'on' : 'off'}</button>;
  }
}
)js"},

  });
}

// `declare` and `export declare` are the declaration's: a text that brings them is written as
// sent, one that leaves them out keeps them; in a `declare namespace`, `declare global` or
// `declare module` block a text's `declare` is dropped; an overload added beside takes the words
// of those it stands beside.
TEST(ScriptScopes, DeclareAndExportDeclareBelongToTheDeclaration) {
  const std::string globalDts = R"js(export {};

declare function track(event: string): boolean;

declare class Tracker {
  send(event: string): void;
}

declare const __DEV__: boolean;

declare namespace Analytics {
  function flush(): void;
  const queue: string[];
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): void;
}

declare module 'tracker-plugin' {
  export function install(): void;
}
)js";
  const std::string indexDts = R"js(export declare const VERSION: string;

export declare function createClient(url: string): Client;

export declare class Client {
  close(): void;
}
)js";
  runCases({
      {"js_func_upsert_b64", "global.d.ts", "track", globalDts,
       "declare function track(event: string): Promise<boolean>;", R"js(export {};

declare function track(event: string): Promise<boolean>;

declare class Tracker {
  send(event: string): void;
}

declare const __DEV__: boolean;

declare namespace Analytics {
  function flush(): void;
  const queue: string[];
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): void;
}

declare module 'tracker-plugin' {
  export function install(): void;
}
)js"},
      {"js_func_upsert_b64", "global.d.ts", "track", globalDts,
       "function track(event: string): Promise<boolean>;", R"js(export {};

declare function track(event: string): Promise<boolean>;

declare class Tracker {
  send(event: string): void;
}

declare const __DEV__: boolean;

declare namespace Analytics {
  function flush(): void;
  const queue: string[];
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): void;
}

declare module 'tracker-plugin' {
  export function install(): void;
}
)js"},
      {"js_func_upsert_b64", "global.d.ts", "track", globalDts,
       "function track(event: string, data: object): boolean;", R"js(export {};

declare function track(event: string): boolean;

declare function track(event: string, data: object): boolean;

declare class Tracker {
  send(event: string): void;
}

declare const __DEV__: boolean;

declare namespace Analytics {
  function flush(): void;
  const queue: string[];
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): void;
}

declare module 'tracker-plugin' {
  export function install(): void;
}
)js",
       false, edittest::Checker::none, "added track(string,object) beside track(string)"},
      {"js_class_upsert_b64", "global.d.ts", "Tracker", globalDts, R"js(declare class Tracker {
  send(event: string): void;
  flush(): void;
})js",
       R"js(export {};

declare function track(event: string): boolean;

declare class Tracker {
  send(event: string): void;
  flush(): void;
}

declare const __DEV__: boolean;

declare namespace Analytics {
  function flush(): void;
  const queue: string[];
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): void;
}

declare module 'tracker-plugin' {
  export function install(): void;
}
)js"},
      {"js_class_upsert_b64", "global.d.ts", "Tracker", globalDts, R"js(class Tracker {
  send(event: string): void;
  flush(): void;
})js",
       R"js(export {};

declare function track(event: string): boolean;

declare class Tracker {
  send(event: string): void;
  flush(): void;
}

declare const __DEV__: boolean;

declare namespace Analytics {
  function flush(): void;
  const queue: string[];
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): void;
}

declare module 'tracker-plugin' {
  export function install(): void;
}
)js"},
      {"js_const_upsert_b64", "global.d.ts", "__DEV__", globalDts,
       "declare const __DEV__: boolean | undefined;", R"js(export {};

declare function track(event: string): boolean;

declare class Tracker {
  send(event: string): void;
}

declare const __DEV__: boolean | undefined;

declare namespace Analytics {
  function flush(): void;
  const queue: string[];
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): void;
}

declare module 'tracker-plugin' {
  export function install(): void;
}
)js"},
      {"js_const_upsert_b64", "global.d.ts", "__DEV__", globalDts,
       "const __DEV__: boolean | undefined;", R"js(export {};

declare function track(event: string): boolean;

declare class Tracker {
  send(event: string): void;
}

declare const __DEV__: boolean | undefined;

declare namespace Analytics {
  function flush(): void;
  const queue: string[];
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): void;
}

declare module 'tracker-plugin' {
  export function install(): void;
}
)js"},
      {"js_func_upsert_b64", "global.d.ts", "Analytics.flush", globalDts,
       "declare function flush(): Promise<void>;", R"js(export {};

declare function track(event: string): boolean;

declare class Tracker {
  send(event: string): void;
}

declare const __DEV__: boolean;

declare namespace Analytics {
  function flush(): Promise<void>;
  const queue: string[];
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): void;
}

declare module 'tracker-plugin' {
  export function install(): void;
}
)js"},
      {"js_func_upsert_b64", "global.d.ts", "Analytics.reset", globalDts,
       "declare function reset(): void;", R"js(export {};

declare function track(event: string): boolean;

declare class Tracker {
  send(event: string): void;
}

declare const __DEV__: boolean;

declare namespace Analytics {
  function flush(): void;
  const queue: string[];

  function reset(): void;
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): void;
}

declare module 'tracker-plugin' {
  export function install(): void;
}
)js"},
      {"js_func_upsert_b64", "global.d.ts", "identify", globalDts,
       "declare function identify(id: string): Promise<void>;", R"js(export {};

declare function track(event: string): boolean;

declare class Tracker {
  send(event: string): void;
}

declare const __DEV__: boolean;

declare namespace Analytics {
  function flush(): void;
  const queue: string[];
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): Promise<void>;
}

declare module 'tracker-plugin' {
  export function install(): void;
}
)js"},
      {"js_func_upsert_b64", "global.d.ts", "identify", globalDts,
       "declare function identify(id: string, traits: object): void;", R"js(export {};

declare function track(event: string): boolean;

declare class Tracker {
  send(event: string): void;
}

declare const __DEV__: boolean;

declare namespace Analytics {
  function flush(): void;
  const queue: string[];
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): void;
  function identify(id: string, traits: object): void;
}

declare module 'tracker-plugin' {
  export function install(): void;
}
)js",
       false, edittest::Checker::none, "added identify(string,object) beside identify(string)"},
      {"js_func_upsert_b64", "global.d.ts", "install", globalDts,
       "export declare function install(): Promise<void>;", R"js(export {};

declare function track(event: string): boolean;

declare class Tracker {
  send(event: string): void;
}

declare const __DEV__: boolean;

declare namespace Analytics {
  function flush(): void;
  const queue: string[];
}

declare global {
  interface Window {
    analytics: unknown;
  }
  function identify(id: string): void;
}

declare module 'tracker-plugin' {
  export function install(): Promise<void>;
}
)js"},
      {"js_const_upsert_b64", "index.d.ts", "VERSION", indexDts,
       "export declare const VERSION: `${number}.${number}`;",
       R"js(export declare const VERSION: `${number}.${number}`;

export declare function createClient(url: string): Client;

export declare class Client {
  close(): void;
}
)js"},
      {"js_const_upsert_b64", "index.d.ts", "VERSION", indexDts,
       "const VERSION: `${number}.${number}`;",
       R"js(export declare const VERSION: `${number}.${number}`;

export declare function createClient(url: string): Client;

export declare class Client {
  close(): void;
}
)js"},
      {"js_func_upsert_b64", "index.d.ts", "createClient", indexDts,
       "export declare function createClient(url: string): Promise<Client>;",
       R"js(export declare const VERSION: string;

export declare function createClient(url: string): Promise<Client>;

export declare class Client {
  close(): void;
}
)js"},
      {"js_func_upsert_b64", "index.d.ts", "createClient", indexDts,
       "function createClient(url: string): Promise<Client>;",
       R"js(export declare const VERSION: string;

export declare function createClient(url: string): Promise<Client>;

export declare class Client {
  close(): void;
}
)js"},
      {"js_func_upsert_b64", "index.d.ts", "createClient", indexDts,
       "function createClient(url: string, timeout: number): Client;",
       R"js(export declare const VERSION: string;

export declare function createClient(url: string): Client;

export declare function createClient(url: string, timeout: number): Client;

export declare class Client {
  close(): void;
}
)js",
       false, edittest::Checker::none,
       "added createClient(string,number) beside createClient(string)"},
      {"js_class_upsert_b64", "index.d.ts", "Client", indexDts, R"js(class Client {
  close(): Promise<void>;
})js",
       R"js(export declare const VERSION: string;

export declare function createClient(url: string): Client;

export declare class Client {
  close(): Promise<void>;
}
)js"},
  });
}

// A static accessor and the instance accessor of one name are two members, in a class and in a
// declaration file.
TEST(ScriptScopes, StaticAndInstanceAccessorsAreTwoMembers) {
  const std::string store = R"js(export class Store {
  static #instance = new Store();

  static get value(): Store {
    return Store.#instance;
  }

  #value = 0;

  get value(): number {
    return this.#value;
  }
}
)js";
  const std::string storeDts = R"js(export declare class Store {
  static get value(): Store;
  get value(): number;
}
)js";
  runCases({
      {"js_func_upsert_b64", "store.ts", "Store.value", store, R"js(static get value(): Store {
  return (Store.#instance ??= new Store());
})js",
       R"js(export class Store {
  static #instance = new Store();

  static get value(): Store {
    return (Store.#instance ??= new Store());
  }

  #value = 0;

  get value(): number {
    return this.#value;
  }
}
)js"},
      {"js_func_upsert_b64", "store.ts", "Store.value", store, R"js(get value(): number {
  return this.#value * 1;
})js",
       R"js(export class Store {
  static #instance = new Store();

  static get value(): Store {
    return Store.#instance;
  }

  #value = 0;

  get value(): number {
    return this.#value * 1;
  }
}
)js"},
      {"js_func_upsert_b64", "store.d.ts", "Store.value", storeDts,
       "static get value(): Readonly<Store>;", R"js(export declare class Store {
  static get value(): Readonly<Store>;
  get value(): number;
}
)js"},
      {"js_func_upsert_b64", "store.d.ts", "Store.value", storeDts, "get value(): bigint;",
       R"js(export declare class Store {
  static get value(): Store;
  get value(): bigint;
}
)js"},
      {"js_func_upsert_b64", "store.d.ts", "Store.value", storeDts, "set value(v: number);",
       R"js(export declare class Store {
  static get value(): Store;
  get value(): number;

  set value(v: number);
}
)js"},

  });
}

// A generated TypeScript file of 200,000 lines (5 MB), such as a protocol compiler writes, is
// parsed within its budget and edited, as Python and Java files of that size are.
TEST(ScriptScopes, AGeneratedFileOf200000LinesIsEdited) {
  std::string big = "// Code generated by protoc-gen-ts. DO NOT EDIT.\n\n";
  for (int k = 0; k < 200000 / 19; ++k) {
    const std::string n = std::to_string(k), m = std::to_string(k == 0 ? 0 : k - 1);
    big += "export interface Message" + n +
           " {\n  id: string;\n  name?: string | undefined;\n  values: number[];\n  nested: { "
           "[key: string]: Message" +
           m + " };\n}\n\nexport const Message" + n + " = {\n  encode(message: Message" + n +
           ", writer: Writer = Writer.create()): Writer {\n    if (message.id !== \"\") {\n      "
           "writer.uint32(10).string(message.id);\n    }\n    return writer;\n  },\n  "
           "fromJSON(object: any): Message" +
           n +
           " {\n    return { id: isSet(object.id) ? String(object.id) : \"\", name: "
           "object.name, values: [], nested: {} };\n  },\n};\n\n";
  }
  const std::string added = "export function added(a: number): number {\n  return a;\n}";
  auto r = edit::upsertDeclaration("js_func_upsert_b64", big, "messages.ts", "added", added);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Compared whole but not printed whole: a failure's diff of two 5 MB texts would not end.
  const std::string want = big + added + "\n";
  EXPECT_TRUE(*r == want) << r->size() << " bytes, " << want.size() << " expected";
}

} // namespace jsscope
