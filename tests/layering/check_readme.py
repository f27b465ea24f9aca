#!/usr/bin/env python3
"""src/README.md names, for every package, what its CMake line lets it use.

Reads the "may use" column of the README's tables and its paragraph of
route groups, and compares each with the package's PUBLIC_DEPS and DEPS
(our own targets only, base left out, as the README says). Prints each
difference and exits 1 when there is any.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402  (the CMake reader both checks share)

ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|.*\|\s*([^|]*?)\s*\|\s*$")
NAMES = re.compile(r"`([^`]+)`")


def declared():
    """Folder -> set of folders its CMake line names (base left out)."""
    modules = check_includes.load_modules()
    by_target = {target: rel for rel, (target, _, _) in modules.items()}
    out = {}
    for rel, (_, deps, _) in modules.items():
        out[rel] = {by_target[d] for d in deps if d in by_target} - {"base"}
    return out


def split_names(text):
    text = text.strip().rstrip(".")
    if text in ("—", "-", "", "nothing more"):
        return set()
    return {t.strip() for t in text.split(",") if t.strip()}


def documented(readme, modules):
    """Folder -> set the README gives; None where it says it in words."""
    out = {}
    groups = sorted(rel for rel in modules if rel.endswith("/http"))
    for line in readme.splitlines():
        m = ROW.match(line)
        if not m or m.group(1) == "package":
            continue
        name, uses = m.group(1), m.group(2)
        if name == "<package>/http" or uses == "anything above":
            continue
        if "every route group" in uses:
            extra = split_names(uses.replace("and every route group", ""))
            out[name] = extra | set(groups)
            continue
        out[name] = split_names(uses)
    # The route groups' paragraph: "`a/http` (what) x, y · `b/http`, `c/http` z · ..."
    start = readme.find("Route groups beyond")
    if start >= 0:
        para = readme[readme.index(":", start) + 1 : readme.find("\n\n", start)]
        for item in para.replace("\n", " ").split("·"):
            names = NAMES.findall(item)
            rest = re.sub(r"^[\s,]+", "", re.sub(r"\([^)]*\)", "", NAMES.sub("", item))).strip()
            for n in names:
                own = n[: -len("/http")]
                out[n] = split_names(rest) | {"api", "net", own}
    return out


def main():
    modules = declared()
    path = os.path.join(check_includes.ROOT, "src", "README.md")
    with open(path, encoding="utf-8") as f:
        docs = documented(f.read(), modules)
    faults = []
    for rel in sorted(modules):
        if rel == "app" or rel == "base":
            continue
        if rel not in docs:
            faults.append(f"{rel}: not in src/README.md")
            continue
        want, have = modules[rel], docs[rel]
        if rel.endswith("/http"):
            # A route group may leave out api or net in CMake when it needs neither.
            have = have - ({"api", "net"} - want)
        if want != have:
            missing = ", ".join(sorted(want - have)) or "-"
            extra = ", ".join(sorted(have - want)) or "-"
            faults.append(f"{rel}: CMake names {missing} that the README leaves out; README names {extra} that CMake does not")
    for name in sorted(set(docs) - set(modules)):
        faults.append(f"{name}: in src/README.md but no such package")
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} packages differ between src/README.md and their CMake lines")
        return 1
    print(f"readme: {len(modules)} packages, each as its CMake line declares")
    return 0


if __name__ == "__main__":
    sys.exit(main())
