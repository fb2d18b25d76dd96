#!/usr/bin/env python3
"""Checks every header each object of the program really read against its layer's folders.

The compiler's dependency files, as Ninja keeps them (its log, what `ninja -t deps` shows), list every file a
compile opened, however the include was spelled: through "..", a macro, a comment trick, a
symbolic link, a file of another extension, a file generated into the build or from the
platform layer. Each object belongs to a target (CMakeFiles/<target>.dir/); each file it read
is resolved (symbolic links followed) to a folder of the source tree, and that folder must be
one its target's row of the layer table allows. System headers (under /usr) are free; a file
of the build folder is allowed only when it is one of the target's own unity batches.

  check_layer_reads.py SOURCE_DIR BUILD_DIR TABLE
TABLE: one line per target, "target folder folder ...", folders relative to SOURCE_DIR.
"""
import os
import re
import struct
import sys


def read_table(path):
    table = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            fields = line.split()
            if fields:
                table[fields[0]] = fields[1:]
    return table


def objects_and_dependencies(build_dir):
    """{object: [dependency, ...]} from Ninja's dependency log (.ninja_deps, format 4).

    The log is read as it stands, not through `ninja -t deps`: this runs while the build goes on
    and appends to it, and Ninja cuts a log whose last record it finds unfinished. A record still
    being written at the end is left out here; the objects checked were finished before."""
    with open(os.path.join(build_dir, ".ninja_deps"), "rb") as log:
        data = log.read()
    header = b"# ninjadeps\n"
    if not data.startswith(header) or struct.unpack_from("<i", data, len(header))[0] != 4:
        raise SystemExit("check_layer_reads.py: not a Ninja dependency log of format 4")
    paths = []
    deps = {}
    at = len(header) + 4
    while at + 4 <= len(data):
        (size,) = struct.unpack_from("<I", data, at)
        is_deps = bool(size & 0x80000000)
        size &= 0x7FFFFFFF
        if at + 4 + size > len(data):
            break
        payload = data[at + 4:at + 4 + size]
        at += 4 + size
        if is_deps:
            ids = struct.unpack_from(f"<{size // 4}i", payload)
            deps[ids[0]] = ids[3:]  # the output, its time stamp (two words), what it read
        else:
            paths.append(payload[:-4].rstrip(b"\0").decode("utf-8", "surrogateescape"))
    return {paths[out]: [paths[i] for i in read if i < len(paths)] for out, read in deps.items() if out < len(paths)}


def objects_in_the_build(build_dir):
    """The objects the current build files make: a log keeps those of removed sources too."""
    with open(os.path.join(build_dir, "build.ninja"), encoding="utf-8", errors="replace") as manifest:
        return set(re.findall(r"^build (CMakeFiles/[^:$ ]+\.o)(?=[: ])", manifest.read(), re.MULTILINE))


def main():
    source_dir, build_dir, table_path = sys.argv[1:4]
    source_dir = os.path.realpath(source_dir)
    build_dir = os.path.realpath(build_dir)
    table = read_table(table_path)
    # The longest folder first: platform/include/hv/sim is not platform/include/hv.
    folders = sorted({f for row in table.values() for f in row}, key=len, reverse=True)
    object_pattern = re.compile(r"^CMakeFiles/([^/]+)\.dir/")

    offenders = []
    built = objects_in_the_build(build_dir)
    for obj, dependencies in sorted(objects_and_dependencies(build_dir).items()):
        match = object_pattern.match(obj)
        if not match or obj not in built:
            continue  # another folder's target (tests, benchmarks), or an object no longer built
        target = match.group(1)
        if target not in table:
            offenders.append(f"{obj}: target {target} has no row in the layer table (cmake/LayerRules.cmake)")
            continue
        allowed = table[target]
        own_batches = os.path.join(build_dir, "unity", target) + os.sep
        for dependency in dependencies:
            given = os.path.join(build_dir, dependency)
            real = os.path.realpath(given)
            if real.startswith(build_dir + os.sep):
                if real.startswith(own_batches) or real == os.path.join(build_dir, f"{target}_empty.cpp"):
                    continue
                # An include that climbed out of an include root's links ("core/../browser/X.h")
                # is logged with its ".." taken out: a path in the root that no link leads from.
                why = ("climbed out of an include root to a folder it does not hold" if not os.path.exists(real)
                       else "a file of the build folder (generated), not of the source tree")
                offenders.append(f"{obj} ({target}) read {dependency}: {why}")
            elif real.startswith(source_dir + os.sep):
                relative = os.path.relpath(real, source_dir)
                folder = next((f for f in folders if relative.startswith(f + "/")), None)
                if folder not in allowed:
                    where = f"{folder}/" if folder else "a folder outside the layers"
                    shown = relative if real == os.path.normpath(given) else f"{dependency} (= {relative})"
                    offenders.append(f"{obj} ({target}) read {shown}: {where} is not among {' '.join(allowed)}")
            elif not real.startswith("/usr/"):
                offenders.append(f"{obj} ({target}) read {dependency}: outside the source tree and the system's headers")
    if offenders:
        print("Headers read past the layers (ARCHITECTURE.md; the table is in cmake/LayerRules.cmake):")
        for line in offenders:
            print("  " + line)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
