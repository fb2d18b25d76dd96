#!/usr/bin/env python3
"""Checks every file each object of a build really read against its target's layer.

The compiler's dependency files, as Ninja keeps them (its log, what `ninja -t deps` shows), list every file a
compile opened, however the include was spelled: through "..", a macro, a comment trick, a
symbolic link, a file of another extension, a file generated into the build or from the
platform layer. Each object belongs to a target (<folder>/CMakeFiles/<target>.dir/); each file it
read must exist as recorded (a link followed by ".." is recorded with the ".." taken out, so it names
a file that is not there), and is resolved (symbolic links followed) to a folder of the source tree,
which must be one its target's row of the layer table allows. System headers (under /usr) are free; a
file of the build folder is allowed only when it is one of the target's own unity batches.

  check_layer_reads.py SOURCE_DIR BUILD_DIR TABLE -- COMMAND...
      The build's link launcher: checks the objects COMMAND links or archives, then runs COMMAND.
      Every link of every target runs through it, so any build of any target is checked.
  check_layer_reads.py SOURCE_DIR BUILD_DIR TABLE
      Checks every object the build's manifest makes.
TABLE: one line per target, "target folder folder ...", folders relative to SOURCE_DIR. A row whose
name ends in "/" holds for the targets defined in that folder of the build (and below) that have no
row of their own; the folder "." is the whole source tree.
"""
import os
import re
import struct
import sys

OBJECT = re.compile(r"^(?:(.*)/)?CMakeFiles/([^/]+)\.dir/.+\.o$")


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
        return set(re.findall(r"^build ((?:[^:$ \n]+/)?CMakeFiles/[^:$ \n]+\.o)(?=[: ])", manifest.read(), re.MULTILINE))


def objects_in_command(command):
    """The objects a link or archive command names, response files included."""
    words = []
    for word in command:
        if word.startswith("@") and os.path.isfile(word[1:]):
            with open(word[1:], encoding="utf-8", errors="replace") as response:
                words.extend(response.read().split())
        else:
            words.append(word)
    return {word for word in words if OBJECT.match(word)}


def row_of(table, folder, target):
    if target in table:
        return table[target]
    while True:
        if folder + "/" in table:
            return table[folder + "/"]
        if not folder:
            return None
        folder = os.path.dirname(folder)


def offences(source_dir, build_dir, table, objects):
    # The longest folder first: platform/include/hv/sim is not platform/include/hv.
    folders = sorted({f for row in table.values() for f in row if f != "."}, key=len, reverse=True)
    logged = objects_and_dependencies(build_dir)
    found = []
    for obj in sorted(objects):
        binary_folder, target = OBJECT.match(obj).groups()
        allowed = row_of(table, binary_folder or "", target)
        if allowed is None:
            found.append(f"{obj}: target {target} has no row in the layer table (cmake/LayerRules.cmake)")
            continue
        batch = re.compile(re.escape(os.path.join(build_dir, "unity", target)) + r"/batch_[0-9]+\.cpp")
        for dependency in logged.get(obj, []):
            given = os.path.normpath(os.path.join(build_dir, dependency))
            if not os.path.exists(given):
                # Ninja takes ".." out of a recorded path, so an include that went through a
                # link and then ".." (or climbed out of an include root's links) names a file
                # that is not where the compiler found it.
                found.append(f"{obj} ({target}) read {dependency}: no such file; an include through a link and '..'"
                             " opened a file elsewhere")
                continue
            real = os.path.realpath(given)
            if real.startswith(build_dir + os.sep):
                if batch.fullmatch(real) or real == os.path.join(build_dir, f"{target}_empty.cpp"):
                    continue
                found.append(f"{obj} ({target}) read {dependency}: a file of the build folder, not of the source tree"
                             " nor one of the target's unity batches")
            elif real.startswith(source_dir + os.sep):
                if "." in allowed:
                    continue
                relative = os.path.relpath(real, source_dir)
                folder = next((f for f in folders if relative.startswith(f + "/")), None)
                if folder not in allowed:
                    where = f"{folder}/" if folder else "a folder outside the layers"
                    shown = relative if real == given else f"{dependency} (= {relative})"
                    found.append(f"{obj} ({target}) read {shown}: {where} is not among {' '.join(allowed)}")
            elif not real.startswith("/usr/"):
                found.append(f"{obj} ({target}) read {dependency}: outside the source tree and the system's headers")
    return found


def main():
    args = sys.argv[1:]
    command = args[args.index("--") + 1:] if "--" in args else None
    source_dir, build_dir, table_path = (args[:args.index("--")] if command is not None else args)[:3]
    source_dir = os.path.realpath(source_dir)
    build_dir = os.path.realpath(build_dir)
    objects = objects_in_command(command) if command is not None else objects_in_the_build(build_dir)
    if objects:
        found = offences(source_dir, build_dir, read_table(table_path), objects)
        if found:
            print("Headers read past the layers (ARCHITECTURE.md; the table is in cmake/LayerRules.cmake):",
                  file=sys.stderr)
            for line in found:
                print("  " + line, file=sys.stderr)
            return 1
    if command:
        os.execvp(command[0], command)
    return 0


if __name__ == "__main__":
    sys.exit(main())
