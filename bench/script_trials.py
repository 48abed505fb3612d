"""The picker and judge of bench/script_trials.sh: DRIVER [--seed N] [--picks N] REPO..."""
import argparse
import os
import random
import re
import subprocess

CONST = re.compile(r'^(\s+)(const|let|var) ([A-Za-z_$][\w$]*)(\s*(?::[^=]+)?)= (.+);\s*$')
FUNC = re.compile(r'^(\s+)(?:async )?function\*? ?([A-Za-z_$][\w$]*)\s*\(.*\{\s*$')
METHOD = re.compile(r'^(\s+)(?:static |async |get |set )*([A-Za-z_$][\w$]*)\s*\([^)]*\)\s*(?::[^{]+)?\{\s*$')
KEYWORDS = {'if', 'for', 'while', 'switch', 'catch', 'function', 'return', 'constructor'}
SUFFIXES = ('.js', '.jsx', '.mjs', '.cjs', '.ts', '.tsx')


def sources(root):
    out = []
    for d, dirs, files in os.walk(root):
        dirs[:] = sorted(x for x in dirs if x not in ('node_modules', 'dist', '.git'))
        out += [os.path.join(d, f) for f in sorted(files)
                if f.endswith(SUFFIXES) and not f.endswith(('.min.js', '.d.ts'))]
    return out


def candidates(lines):
    # Inside a block comment or a template literal (a doc comment's example, a linter test's
    # code) a line is no declaration.
    comment = template = False
    for i, line in enumerate(lines):
        was = comment or template
        at = 0
        while at < len(line):
            if comment:
                mark = line.find('*/', at)
                if mark < 0:
                    break
                comment, at = False, mark + 2
            elif line[at] == '`' and (at == 0 or line[at - 1] != '\\'):
                template, at = not template, at + 1
            elif not template and line.startswith('/*', at):
                comment, at = True, at + 2
            else:
                at += 1
        if was or comment or template:
            continue
        if m := CONST.match(line):
            yield 'const', i, m
        elif m := FUNC.match(line):
            yield 'func', i, m
        elif (m := METHOD.match(line)) and m.group(2) not in KEYWORDS:
            yield 'func', i, m


def case(kind, i, m, lines):
    """The verb, name, text and the whole file expected, or None where the pick has no body."""
    indent = m.group(1)
    if kind == 'const':
        text = lines[i][len(indent):].rstrip()[:-1] + ' /* edited */;'
        return 'js_const_upsert_b64', m.group(3), text, lines[:i] + [indent + text] + lines[i + 1:]
    end = i + 1
    while end < len(lines) and lines[end] != indent + '}' and lines[end] != indent + '},':
        end += 1
    if end >= len(lines):
        return None
    body = [b[len(indent):] if b.startswith(indent) else b.lstrip() for b in lines[i:end + 1]]
    body[-1] = '}'
    text = '\n'.join([body[0], '  // edited'] + body[1:])
    expected = lines[:i + 1] + [indent + '  // edited'] + lines[i + 1:]
    return 'js_func_upsert_b64', m.group(2), text, expected


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('driver')
    ap.add_argument('--seed', type=int, default=124)
    ap.add_argument('--picks', type=int, default=80)
    ap.add_argument('repos', nargs='+')
    a = ap.parse_args()
    print('| repository | tried | right | refused | wrong |')
    print('|---|---|---|---|---|')
    total = [0, 0, 0, 0]
    for root in a.repos:
        rng = random.Random(a.seed)
        picks = []
        for path in sources(root):
            try:
                lines = open(path, encoding='utf-8').read().split('\n')
            except (UnicodeDecodeError, OSError):
                continue
            found = list(candidates(lines))
            rng.shuffle(found)
            picks += [(path, lines, c) for c in found[:3]]
        rng.shuffle(picks)
        counts = [0, 0, 0, 0]
        for path, lines, (kind, i, m) in picks:
            if counts[0] == a.picks:
                break
            made = case(kind, i, m, lines)
            if made is None:
                continue
            verb, name, text, expected = made
            # A bare name means the module's own declaration where there is one: not this pick.
            top = re.compile(r'^(?:export\s+)?(?:default\s+)?(?:declare\s+)?(?:async\s+)?'
                             r'(?:const|let|var|function\*?|class)\s+' + re.escape(name) + r'\b')
            if any(top.match(line) for line in lines):
                continue
            shown = os.path.relpath(path, root)
            r = subprocess.run([a.driver, verb, path, name, shown], input=text.encode(),
                               capture_output=True)
            out = r.stdout.decode(errors='replace')
            if out.startswith('NOTE: '):
                out = out.split('\n', 1)[1]
            counts[0] += 1
            if out.startswith('ERROR: '):
                counts[2] += 1
                print(f'  refused {shown}:{i + 1} {name}: {out[7:].strip()[:160]}')
            elif out.rstrip('\n') == '\n'.join(expected).rstrip('\n'):
                counts[1] += 1
            else:
                counts[3] += 1
                print(f'  WRONG {shown}:{i + 1} {verb} {name}')
        print(f'| {os.path.basename(os.path.normpath(root))} | ' + ' | '.join(map(str, counts)) + ' |')
        total = [t + c for t, c in zip(total, counts)]
    print('| total | ' + ' | '.join(map(str, total)) + ' |')


if __name__ == '__main__':
    main()
