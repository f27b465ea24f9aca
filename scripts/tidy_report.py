#!/usr/bin/env python3
"""Naming and thread-safety check of the headers and sources of src/.

Parses one translation unit that includes every header of src/, then each
source of src/ (tests aside), with clang-tidy and the rules of .clang-tidy,
leaves out the names of its one list (FunctionIgnoredRegexp, applied here to
every kind of name), and prints the names declared in them that break the
rules, grouped by package, with a count. Exits 1 when a name breaks them
that scripts/naming_baseline.txt does not list, and when clang-tidy is
missing or cannot read a file: a check that cannot run does not pass.

The same parse runs clang's thread-safety analysis (-Wthread-safety) over
the locks of base/mutex.h and the QV_ annotations of base/thread_annotations.h:
every finding (a guarded member touched without its lock, a lock not
released, a function called without the lock it requires) is printed and
exits 1; there is no baseline for them.

Usage: tidy_report.py [build dir] [--write-baseline]  (default build/, which
must hold compile_commands.json)
"""
import json
import os
from concurrent.futures import ThreadPoolExecutor
import re
import shlex
import shutil
import subprocess
import sys
from collections import Counter

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
WRITE_BASELINE = "--write-baseline" in sys.argv[1:]
BUILD = os.path.abspath(ARGS[0] if ARGS else os.path.join(ROOT, "build"))
BASELINE = os.path.join(ROOT, "scripts", "naming_baseline.txt")
WARNING = re.compile(r"^invalid case style for ([\w ]+) '([^']+)'$")


def document_names():
    """The one list of .clang-tidy: names kept as the documents write them."""
    with open(os.path.join(ROOT, ".clang-tidy"), encoding="utf-8") as f:
        m = re.search(r"FunctionIgnoredRegexp, value: '([^']*)'", f.read())
    return re.compile(m.group(1)) if m else None


def read_baseline():
    if not os.path.exists(BASELINE):
        return set()
    with open(BASELINE, encoding="utf-8") as f:
        return {line.rstrip("\n") for line in f if line.strip() and not line.startswith("#")}


def find_tidy():
    # One version: another reads the rules with other defaults.
    return shutil.which("clang-tidy-16")


def include_flags():
    """The union of the include and define flags of the project's own sources."""
    with open(os.path.join(BUILD, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    flags, seen = [], set()
    for e in entries:
        args = e.get("arguments") or shlex.split(e["command"])
        i = 0
        while i < len(args):
            a = args[i]
            pair = None
            if a in ("-I", "-isystem", "-D") and i + 1 < len(args):
                pair = (a, args[i + 1])
                i += 1
            elif a.startswith(("-I", "-D")) and len(a) > 2:
                pair = (a[:2], a[2:])
            i += 1
            if pair and pair not in seen and not pair[1].endswith("_EXPORTS"):
                seen.add(pair)
                flags.extend(pair)
    return flags


# Compiler findings clang-tidy reports beside the checks of .clang-tidy.
THREAD_SAFETY_CHECKS = "clang-diagnostic-thread-safety*"


def run_tidy(tidy, path, header_filter, flags):
    cmd = [tidy, f"--config-file={os.environ.get('QV_TIDY_CONFIG', os.path.join(ROOT, '.clang-tidy'))}",
           "--checks=" + THREAD_SAFETY_CHECKS,
           "--header-filter=" + header_filter,
           path, "--", "-std=c++2b", "-U__cpp_concepts", "-D__cpp_concepts=202002L", "-xc++",
           "-Wthread-safety"] + flags
    return subprocess.run(cmd, capture_output=True, text=True, cwd=BUILD)


def main():
    tidy = find_tidy()
    if not tidy:
        print("tidy report: clang-tidy-16 no está instalado; el control de nombres no puede correr (apt-get install clang-tidy-16)")
        return 1
    headers, sources = [], []
    for dirpath, _, files in os.walk(os.path.join(ROOT, "src")):
        if "testdata" in dirpath:
            continue
        for name in sorted(files):
            rel = os.path.relpath(os.path.join(dirpath, name), os.path.join(ROOT, "src"))
            if name.endswith(".h"):
                headers.append(rel)
            elif name.endswith(".cpp") and not name.endswith("_test.cpp"):
                sources.append(os.path.join(ROOT, "src", rel))
    tu = os.path.join(BUILD, "tidy_headers.cpp")
    with open(tu, "w", encoding="utf-8") as f:
        for h in sorted(headers):
            f.write(f'#include "{h}"\n')
    # libstdc++ 12 gates <expected> on the concepts level g++ reports; clang
    # implements the same rules but reports an older level.
    flags = include_flags()
    header_filter = re.escape(os.path.join(ROOT, "src")) + "/.*\\.h$"
    # Sources report their own names only: their headers are the first run's.
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        runs = [pool.submit(run_tidy, tidy, tu, header_filter, flags)]
        runs += [pool.submit(run_tidy, tidy, src, "^$", flags) for src in sources]
        outs = [r.result() for r in runs]
    stdout = "\n".join(o.stdout for o in outs)
    stderr = "\n".join(o.stderr for o in outs)
    found, unsafe = [], set()
    pat = re.compile(r"^(.*?):(\d+):\d+: warning: (.*?) \[readability-identifier-naming\]$")
    safety = re.compile(r"^(.*?):(\d+):\d+: warning: (.*?) \[clang-diagnostic-thread-safety[\w-]*\]$")
    for line in stdout.splitlines():
        m = pat.match(line)
        if m and m.group(1).startswith(os.path.join(ROOT, "src")):
            found.append((os.path.relpath(m.group(1), ROOT), int(m.group(2)), m.group(3)))
        m = safety.match(line)
        if m:
            unsafe.add((os.path.relpath(m.group(1), ROOT), int(m.group(2)), m.group(3)))
    kept = document_names()
    found = sorted({(f, line, msg) for f, line, msg in found
                    if not (kept and WARNING.match(msg) and kept.match(WARNING.match(msg).group(2)))})
    errors = [l for l in stdout.splitlines() + stderr.splitlines() if ": error:" in l]
    # Keyed without the line, so that edits above a name do not make it new.
    keys = {f"{f}\t{msg}" for f, _, msg in found}
    if WRITE_BASELINE:
        with open(BASELINE, "w", encoding="utf-8") as out_file:
            out_file.write("# Names that broke the naming rules when the check began; none may join them.\n")
            out_file.write("".join(k + "\n" for k in sorted(keys)))
    baseline = read_baseline()
    new = [(f, line, msg) for f, line, msg in found if f"{f}\t{msg}" not in baseline]
    by_pkg = Counter(f.split("/")[1] for f, _, _ in found)
    scope = f"{len(headers)} headers and {len(sources)} sources"
    print(f"tidy report: {scope}, {len(found)} names off the naming rules, all listed in the baseline"
          if not new else f"tidy report: {scope}, {len(found)} names off the naming rules")
    print("".join(f"  {pkg}: {n}\n" for pkg, n in by_pkg.most_common()), end="")
    if errors:
        print(f"tidy report: clang-tidy could not read {len(errors)} places (first: {errors[0]})")
        return 1
    for f, line, msg in new:
        print(f"{f}:{line}: {msg} (new)")
    for f, line, msg in sorted(unsafe):
        print(f"{f}:{line}: {msg} (thread safety)")
    print(f"tidy report: {len(unsafe)} thread-safety findings")
    failed = False
    if new:
        print(f"tidy report: {len(new)} new names break the naming rules (.clang-tidy)")
        failed = True
    if unsafe:
        print(f"tidy report: {len(unsafe)} places break the locking their annotations state (base/mutex.h)")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
