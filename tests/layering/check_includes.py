#!/usr/bin/env python3
"""Every module includes only the packages its CMake line names.

A source of module M may include headers of M itself and of the modules
named in M's PUBLIC_DEPS or DEPS; its tests may also include what
TEST_DEPS names (and what those test libraries link publicly). A module
is a folder of src/ whose CMakeLists.txt declares it with qv_module or
qv_module_glob; a file belongs to the nearest such folder above it.

Prints each include that reaches an undeclared package and exits 1 when
there is any.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
SRC = os.path.join(ROOT, "src")
KEYWORDS = ("SOURCES", "PUBLIC_DEPS", "DEPS", "TESTS", "TEST_DEPS")
CALL = re.compile(r"\bqv_module(?:_glob)?\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def parse_call(args):
    out = {k: [] for k in KEYWORDS}
    key = None
    for tok in re.sub(r"#[^\n]*", "", args).split():
        if tok in KEYWORDS:
            key = tok
        elif key:
            out[key].append(tok)
    return out


def load_modules():
    """Folder (relative to src) -> (target name, declared deps, test deps)."""
    modules = {}
    for dirpath, _, files in os.walk(SRC):
        if "CMakeLists.txt" not in files:
            continue
        with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
            text = f.read()
        m = CALL.search(text)
        if not m:
            continue
        args = parse_call(m.group(2))
        rel = os.path.relpath(dirpath, SRC).replace(os.sep, "/")
        modules[rel] = ("qv_" + m.group(1), set(args["PUBLIC_DEPS"]) | set(args["DEPS"]), set(args["TEST_DEPS"]))
    return modules


def test_library_deps():
    """INTERFACE test libraries of tests/support -> what they link."""
    path = os.path.join(ROOT, "tests", "support", "CMakeLists.txt")
    deps = {}
    if not os.path.exists(path):
        return deps
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for m in re.finditer(r"target_link_libraries\(\s*([A-Za-z0-9_]+)([^)]*)\)", text, re.S):
        toks = [t for t in m.group(2).split() if t not in ("INTERFACE", "PUBLIC", "PRIVATE")]
        deps.setdefault(m.group(1), set()).update(toks)
    return deps


def owner(modules, rel_dir):
    d = rel_dir
    while True:
        if d in modules:
            return d
        if "/" not in d:
            return None
        d = d.rsplit("/", 1)[0]


def main():
    modules = load_modules()
    test_libs = test_library_deps()

    def expand(names):
        seen, todo = set(), list(names)
        while todo:
            n = todo.pop()
            if n in seen:
                continue
            seen.add(n)
            todo.extend(test_libs.get(n, ()))
        return seen

    faults = []
    for dirpath, _, files in os.walk(SRC):
        rel_dir = os.path.relpath(dirpath, SRC).replace(os.sep, "/")
        home = owner(modules, rel_dir)
        if home is None:
            continue
        target, deps, test_deps = modules[home]
        for name in files:
            if not name.endswith((".cpp", ".h")):
                continue
            is_test = name.endswith("_test.cpp") or "/testdata" in "/" + rel_dir + "/"
            allowed = {target, "qv_base"} | deps
            if is_test:
                allowed |= expand(test_deps)
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for inc in INCLUDE.findall(text):
                if not os.path.exists(os.path.join(SRC, inc)):
                    continue  # generated, or relative to the file itself
                pkg = owner(modules, os.path.dirname(inc))
                if pkg is None:
                    continue
                if modules[pkg][0] not in allowed:
                    rel = os.path.relpath(path, ROOT)
                    faults.append(f'{rel}: #include "{inc}" reaches {modules[pkg][0]}, not declared by {target}')
    for f in sorted(faults):
        print(f)
    if faults:
        print(f"{len(faults)} includes reach undeclared packages")
        return 1
    print(f"includes: {len(modules)} modules checked, every include declared")
    return 0


if __name__ == "__main__":
    sys.exit(main())
