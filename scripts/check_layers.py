#!/usr/bin/env python3
"""Checks every quoted #include of the tree against the layer graph.

Each source file belongs to one group; a group may include the headers of
the groups listed for it (and its own). The graph, bottom up:

    platform            the MMIO stand-in (its public headers and sources)
    byte_order          support/byte_order.h, the one little-endian helper, on nothing
    support             on platform
    layout              container/wdf_layout.*, on support and platform
    codec               on layout
    instance            ioproc/instance.h, on the codec
    paths               the read, seek and write paths, the block walk, on the instance
    ioproc              the rest of the IOProc, on the paths
    lib                 libwdf, on the core's public interface
    tools               the wdf tool, on libwdf's header and the byte-order helper only

The core's public interface is platform/include, ioproc/include and the
block walk (container/block_walk.h). Tests, benchmarks and fuzz targets
may include anything.

Usage: check_layers.py [ROOT]   (exit status 1 and one line per fault)
"""
import pathlib
import re
import sys

PUBLIC_CORE = {"public_platform", "public_ioproc", "public_walk"}

# group -> groups it may include (besides itself)
ALLOWED = {
    "public_platform": set(),
    "byte_order": set(),
    "platform": {"public_platform"},
    "support": {"byte_order", "public_platform"},
    "layout": {"support", "byte_order", "public_platform"},
    "codec": {"layout", "support", "byte_order", "public_platform"},
    "instance": {"codec", "layout", "support", "byte_order", "public_platform"},
    "public_walk": {"codec", "layout", "support", "byte_order", "public_platform"},
    "paths": {"instance", "public_walk", "codec", "layout", "support", "byte_order", "public_platform"},
    "public_ioproc": {"public_platform"},
    "ioproc": {"paths", "instance", "public_walk", "public_ioproc", "codec", "layout", "support", "byte_order",
               "public_platform"},
    "lib": PUBLIC_CORE | {"lib_public", "codec", "layout", "byte_order"},
    "lib_public": set(),
    "tools": {"lib_public", "byte_order", "tools"},
}
UNCHECKED = ("tests/", "bench/", "fuzz/", "examples/", "samples/", "web/", "plugins/", "python/", "build")


def group_of(rel: str):
    if rel.startswith(UNCHECKED):
        return None
    if rel.startswith("platform/include/"):
        return "public_platform"
    if rel.startswith("platform/"):
        return "platform"
    if rel == "support/byte_order.h":
        return "byte_order"
    if rel.startswith("support/"):
        return "support"
    if rel.startswith("container/wdf_layout."):
        return "layout"
    if rel == "container/block_walk.h":
        return "public_walk"
    if rel.startswith("container/"):
        return "paths"
    if rel.startswith("codec/"):
        return "codec"
    if rel == "ioproc/instance.h":
        return "instance"
    if rel.startswith("ioproc/include/"):
        return "public_ioproc"
    if rel.startswith("ioproc/"):
        return "ioproc"
    if rel.startswith("lib/include/"):
        return "lib_public"
    if rel.startswith("lib/"):
        return "lib"
    if rel.startswith("tools/"):
        return "tools"
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    sources = [p for p in root.rglob("*") if p.suffix in (".h", ".cpp", ".c") and p.is_file()]
    headers = {}
    for p in sources:
        rel = p.relative_to(root).as_posix()
        if group_of(rel) is not None:
            headers.setdefault(p.name, []).append(rel)
    include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    faults = []
    for p in sorted(sources):
        rel = p.relative_to(root).as_posix()
        group = group_of(rel)
        if group is None:
            continue
        for number, line in enumerate(p.read_text(errors="replace").splitlines(), 1):
            m = include.match(line)
            if not m:
                continue
            name = pathlib.PurePosixPath(m.group(1)).name
            targets = headers.get(name)
            if not targets:
                faults.append(f"{rel}:{number}: includes \"{m.group(1)}\", which is no header of the layers")
                continue
            target_groups = {group_of(t) for t in targets}
            if not any(g == group or g in ALLOWED[group] for g in target_groups):
                where = ", ".join(sorted(targets))
                faults.append(f"{rel}:{number}: {group} may not include \"{m.group(1)}\" ({where}, "
                              f"{'/'.join(sorted(target_groups))})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} include(s) the layer graph does not allow")
        return 1
    print("check_layers: every include follows the layer graph")
    return 0


if __name__ == "__main__":
    sys.exit(main())
