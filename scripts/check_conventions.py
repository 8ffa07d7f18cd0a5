#!/usr/bin/env python3
"""Fails, listing file:line, where our C++ formats text the printf way.

Errors and logs are formatted with fmt's compile-time checked format strings ("{}"): a
printf conversion ("%s", "%d", "%zu", ...) left in the format of an Errorf, Wrap, Logf or
fmt::format call would be printed literally, and fmt's printf family and fmt::runtime take
their format at run time, unchecked. The sources are read with a small C++ lexer, so that
comments, character literals and raw strings cannot confuse it and calls may span lines.

Usage: check_conventions.py [--root DIR] [--self-test]
"""

import argparse
import os
import re
import subprocess
import sys

FOLDERS = ("pkg", "cmd", "toolkit", "keybinding", "tools", "bench")
SUFFIXES = (".h", ".hpp", ".cpp", ".cc")

# Calls whose first text argument is an fmt format string.
FORMAT_CALLS = {
    "Errorf", "Wrap", "Logf",
    "fmt::format", "fmt::format_to", "fmt::format_to_n", "fmt::formatted_size",
    "fmt::print", "fmt::println",
}
# Calls that take their format at run time.
RUNTIME_CALLS = {
    "fmt::sprintf", "fmt::printf", "fmt::fprintf",
    "fmt::vsprintf", "fmt::vprintf", "fmt::vfprintf", "fmt::runtime",
}

# A printf conversion: flags (no space: "50% done" is prose), width, precision, length,
# type; or "%%", which fmt would print as two percent signs.
CONVERSION = re.compile(
    r"%(?:\d+\$)?[-+#0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?(?:hh|h|ll|l|j|z|t|L)?[diouxXeEfFgGaAcsp]"
    r"|%%")

REPLACEMENT_FIELD = re.compile(r"\{[^{}]*\}")
IDENT = re.compile(r"[A-Za-z_][A-Za-z_0-9]*(?:::[A-Za-z_][A-Za-z_0-9]*)*")
NUMBER = re.compile(r"\.?[0-9](?:[eEpP][-+]|[0-9A-Za-z_.]|'(?=[0-9A-Za-z]))*")
RAW_PREFIX = re.compile(r"(?:u8|u|U|L)?R$")


def tokens(text):
    """Yields (kind, value, line) for identifiers, strings and punctuation; skips comments."""
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif c.isspace():
            i += 1
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            line += text.count("\n", i, j)
            i = j
        elif c == '"':
            start, j = line, i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            body = text[i + 1:j]
            line += body.count("\n")
            yield ("string", body, start)
            i = j + 1
        elif c == "'":
            j = i + 1
            while j < n and text[j] != "'":
                j += 2 if text[j] == "\\" else 1
            i = j + 1
        elif c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            i = NUMBER.match(text, i).end()
        elif c.isalpha() or c == "_":
            m = IDENT.match(text, i)
            word, j = m.group(0), m.end()
            if j < n and text[j] == '"' and RAW_PREFIX.match(word):
                open_paren = text.find("(", j)
                delim = text[j + 1:open_paren]
                close = text.find(")" + delim + '"', open_paren)
                close = n if close < 0 else close
                body = text[open_paren + 1:close]
                yield ("string", body, line)
                line += text.count("\n", i, close)
                i = close + len(delim) + 2
            else:
                yield ("ident", word, line)
                i = j
        else:
            yield ("punct", c, line)
            i += 1


def check_text(text):
    """The (line, message) findings in one file's text."""
    found = []
    toks = list(tokens(text))
    for k, (kind, value, line) in enumerate(toks):
        if kind != "ident" or k + 1 >= len(toks) or toks[k + 1][1] != "(":
            continue
        value = call_name(value)
        if value in RUNTIME_CALLS:
            found.append((line, f"{value} takes its format at run time; use fmt::format"))
        elif value in FORMAT_CALLS:
            fmt_line, fmt_text = format_argument(toks, k + 2)
            if fmt_text is None:
                continue
            for m in CONVERSION.finditer(outside_fields(fmt_text)):
                found.append((fmt_line, f'printf conversion "{m.group(0)}" in the format of '
                                        f'{value}; fmt writes "{{}}" (or "%" for "%%")'))
    return found


def outside_fields(text):
    """The format text without its replacement fields: "{:%d.%m}" is a date, not printf."""
    return REPLACEMENT_FIELD.sub("", text.replace("{{", "").replace("}}", ""))


def call_name(name):
    """quadrel::Errorf is Errorf; ::fmt::format is fmt::format."""
    parts = name.lstrip(":").split("::")
    if len(parts) >= 2 and parts[-2] == "fmt":
        return "fmt::" + parts[-1]
    return parts[-1]


def format_argument(toks, k):
    """The first string-literal argument at the call's own level (adjacent literals joined)."""
    depth = 0
    while k < len(toks):
        kind, value, line = toks[k]
        if kind == "punct" and value in "([{":
            depth += 1
        elif kind == "punct" and value in ")]}":
            if depth == 0:
                return None, None
            depth -= 1
        elif kind == "string" and depth == 0:
            parts = []
            while k < len(toks) and toks[k][0] == "string":
                parts.append(toks[k][1])
                k += 1
            return line, "".join(parts)
        k += 1
    return None, None


def sources(root):
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "--", *FOLDERS],
                             capture_output=True, text=True, check=True).stdout.split("\n")
    except (OSError, subprocess.CalledProcessError):
        out = []
        for folder in FOLDERS:
            for d, _, names in os.walk(os.path.join(root, folder)):
                out += [os.path.relpath(os.path.join(d, f), root) for f in names]
    return sorted(p for p in out if p.endswith(SUFFIXES))


def self_test():
    cases = [
        ('Errorf("failed: %s", e);', [1]),
        ('Errorf("failed: {}", e);', []),
        ('x = Wrap("a %d b", inner);', [1]),
        ('game.Logf(kLogStandard, "%lld -> {}", n);', [1]),
        ('Logf(kLogDebug,\n     "Starting game "\n     "%zu", Seed);', [2]),
        ('fmt::format("{:.0f}", t);', []),
        ('fmt::format("%.0f", t);', [1]),
        ('fmt::format_to(out, "%-6s", s);', [1]),
        ('fmt::format("100%% sure");', [1]),
        ('fmt::format("50% done {}", n);', []),
        ('fmt::format("{:%d.%m.%Y} %d", day, n);', [1]),
        ('fmt::format("{{%s}}", n);', [1]),
        ('fmt::sprintf("{}", n);', [1]),
        ('fmt::printf("%d\\n", n);', [1]),
        ('Errorf(fmt::runtime(text));', [1]),
        ('std::printf("%d\\n", n);', []),
        ('// Errorf("%s", e) in a comment\nErrorf("{}", e);', []),
        ('/* Wrap("%s", e)\n */ Wrap("{}", e);', []),
        ('Errorf("{}", Describe("%s"));', []),
        ('Errorf("{}", \'(\', "%s");', []),
        ('Errorf("{} {}", 1\'000, "%d");', []),
        ('Errorf("{}", 1e-5 * (x - 1), "%d");', []),
        ('Errorf(R"x(raw %s "quoted")x", a);\nErrorf("%d", b);', [1, 2]),
        ('auto s = R"(Errorf("%s"))";\nErrorf("{}", s);', []),
        ('SetWrap(true); WordWrap("%s", 3);', []),
        ('quadrel::Errorf("%s", e); ::fmt::format("%u", n);', [1, 1]),
        ('Errorf("a \\" %s", a);', [1]),
    ]
    failed = 0
    for text, want in cases:
        got = [line for line, _ in check_text(text)]
        if got != want:
            failed += 1
            print(f"self-test: {text!r}: flagged lines {got}, want {want}")
    print(f"self-test: {len(cases) - failed} of {len(cases)} cases as expected")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    root = os.path.abspath(args.root)
    findings = 0
    files = sources(root)
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for line, message in check_text(f.read()):
                print(f"{path}:{line}: {message}")
                findings += 1
    if findings:
        print(f"{findings} printf-style formatting uses in {len(files)} files")
        return 1
    print(f"no printf-style formatting in {len(files)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
