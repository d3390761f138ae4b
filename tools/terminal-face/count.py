#!/usr/bin/env python3
"""Counts the terminal's host face: Terminal's public functions and which of them hosts call,
the public fields left on Terminal and TerminalCore, and how many files of the tree reach
TerminalControlFunctions.hpp through their includes. Run from the top of the tree:
    tools/terminal-face/count.py [--names]
Hosts are every product directory outside Vantrel/control and Vantrel/core."""
import os
import re
import sys

ROOT = os.getcwd()
SOURCES = ("Vantrel", "Tavrin", "Ossel", "bench", "tests", "tools", "hook-tool", "Common", "Log")
HOST_DIRS = ("Vantrel/", "Tavrin/", "Ossel/", "bench/", "tools/")
ENGINE_INSIDE = ("Vantrel/control/", "Vantrel/core/")


def files():
    for top in SOURCES:
        for base, _, names in os.walk(os.path.join(ROOT, top)):
            for name in names:
                if name.endswith((".cpp", ".hpp", ".h")):
                    path = os.path.relpath(os.path.join(base, name), ROOT)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        yield path, f.read()


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def class_body(text, name):
    match = re.search(r"\n(?:class|struct) " + name + r"\b[^;{]*\{", text)
    if not match:
        return ""
    depth, start = 1, match.end()
    for i in range(start, len(text)):
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        if depth == 0:
            return text[start:i]
    return ""


def public_members(body, default_public):
    """(functions, fields) declared at the top level of a class body in public sections."""
    functions, fields = set(), set()
    public, depth, statement = default_public, 0, ""
    for ch in body:
        if depth == 0 and ch in ";{}":
            text = statement.strip()
            for access in ("public", "private", "protected"):
                while text.startswith(access + ":"):
                    public = access == "public"
                    text = text[len(access) + 1:].strip()
            if public and text and not re.match(r"(using|friend|enum|struct|class|static_assert|template)\b", text):
                function = "(" in text and (ch == "{" or re.search(
                    r"\)\s*(const)?\s*(override|noexcept)?\s*(=\s*(0|default|delete))?$", text))
                if function:
                    call = re.search(r"(~?[A-Za-z_]\w*)\s*\(", text)
                    if call and not text.lstrip().startswith("operator") and "operator" not in call.group(1):
                        functions.add(call.group(1))
                elif ch == ";" and not re.search(r"\bconstexpr\b", text):
                    field = re.search(r"([A-Za-z_]\w*)\s*(=[^;]*|\{[^;]*\})?$", text)
                    if field:
                        fields.add(field.group(1))
            statement = ""
        if ch == "{":
            depth += 1
        elif ch == "}":
            depth -= 1
        elif depth == 0 and ch not in ";":
            statement += ch
    return functions, fields


def main():
    sources = dict(files())
    terminal = strip_comments(sources["Vantrel/control/Terminal.hpp"])
    core = strip_comments(sources["Vantrel/core/terminal/TerminalCore.hpp"])
    functions, fields = public_members(class_body(terminal, "Terminal"), False)
    functions.discard("Terminal")
    functions.discard("~Terminal")
    core_functions, core_fields = public_members(class_body(core, "TerminalCore"), False)

    hosts = {p: strip_comments(t) for p, t in sources.items()
             if p.startswith(HOST_DIRS) and not p.startswith(ENGINE_INSIDE)}
    used = set()
    for name in functions:
        pattern = re.compile(r"(\.|->|Terminal::)" + re.escape(name) + r"\s*\(")
        if any(pattern.search(t) for t in hosts.values()):
            used.add(name)
    core_calls = sum(len(re.findall(r"\bcore\(\)", t)) for t in hosts.values())
    tests = [strip_comments(t) for p, t in sources.items() if p.startswith("tests/")]
    test_core_calls = sum(len(re.findall(r"\bcore\(\)", t)) for t in tests)
    test_access = sum(len(re.findall(r"\bTerminalTestAccess\(", t)) for t in tests)

    includes = {p: set(re.findall(r'#include "([^"]+)"', t)) for p, t in sources.items()}
    reach = {"Vantrel/control/TerminalControlFunctions.hpp"}
    changed = True
    while changed:
        changed = False
        for path, inc in includes.items():
            if path not in reach and inc & reach:
                reach.add(path)
                changed = True
    reach.discard("Vantrel/control/TerminalControlFunctions.hpp")
    outside = sorted(p for p in reach if not p.startswith("Vantrel/control/"))

    print(f"Terminal public functions: {len(functions)} (hosts use {len(used)}, "
          f"{len(functions) - len(used)} not used by hosts)")
    print(f"Terminal public fields: {len(fields)}")
    print(f"TerminalCore public functions: {len(core_functions)}, public fields: {len(core_fields)}")
    print(f"core() calls in hosts: {core_calls}, in tests: {test_core_calls} "
          f"(through TerminalTestAccess: {test_access} uses of it)")
    print(f"Files reaching TerminalControlFunctions.hpp: {len(reach)} "
          f"({len(outside)} outside Vantrel/control)")
    if "--names" in sys.argv:
        print("Used by hosts:", " ".join(sorted(used)))
        print("Not used by hosts:", " ".join(sorted(functions - used)))
        print("Public fields:", " ".join(sorted(fields)))
        print("Core fields:", " ".join(sorted(core_fields)))
        for path in outside:
            print("  reaches:", path)


if __name__ == "__main__":
    main()
