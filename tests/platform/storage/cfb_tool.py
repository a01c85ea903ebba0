#!/usr/bin/env python3
"""Independent side of the compound-file tests.

  cfb_tool.py dump FILE OUTDIR          olefile lists FILE; OUTDIR/listing.txt holds one line
                                        per element (tab-separated: "storage PATH" or "stream PATH SIZE N"),
                                        stream N's bytes go to OUTDIR/N.bin
  cfb_tool.py overwrite FILE PATH SEED  olefile rewrites stream PATH in place with bytes
                                        derived from SEED (same size)
  cfb_tool.py generate FILE SECTOR OUTDIR
                                        writes a compound file with this script's own writer
                                        (512- or 4096-byte sectors, DIFAT sectors for 512),
                                        and its expected dump to OUTDIR

Paths are element names joined with "/". The generator lays the file out its
own way (stream data first, tables last, directory trees as right-leaning
chains, FAT sectors listed through DIFAT sectors) so that a reader is checked
against a layout it did not write.
"""
import os
import struct
import sys


def pattern(seed, size):
    out = bytearray(size)
    x = seed & 0xFFFFFFFF
    for i in range(size):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def fast_pattern(seed, size):
    block = pattern(seed, 4099)
    return (block * (size // len(block) + 1))[:size]


def dump(path, outdir):
    import olefile

    os.makedirs(outdir, exist_ok=True)
    ole = olefile.OleFileIO(path)
    lines = []
    n = 0
    for entry in ole.listdir(streams=True, storages=True):
        name = "/".join(entry)
        if ole.get_type(entry) == olefile.STGTY_STORAGE:
            lines.append("storage\t%s" % name)
        else:
            data = ole.openstream(entry).read()
            with open(os.path.join(outdir, "%d.bin" % n), "wb") as f:
                f.write(data)
            lines.append("stream\t%s\t%d\t%d" % (name, len(data), n))
            n += 1
    ole.close()
    with open(os.path.join(outdir, "listing.txt"), "w") as f:
        f.write("\n".join(sorted(lines)) + "\n")


def overwrite(path, name, seed):
    import olefile

    ole = olefile.OleFileIO(path, write_mode=True)
    size = ole.get_size(name)
    ole.write_stream(name, pattern(seed, size))
    ole.close()


FREE, END, FATSECT, DIFSECT, NOSTREAM = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFC, 0xFFFFFFFF


def generate(path, ss, outdir):
    # The tree: (name, children) for storages, (name, bytes) for streams.
    big = 8 * 1024 * 1024 if ss == 512 else 3 * 1024 * 1024 + 17
    tree = [
        ("Big", fast_pattern(1, big)),
        ("Small", pattern(2, 100)),
        ("Edge", pattern(3, 4096)),
        ("Below", pattern(4, 4095)),
        ("Empty", b""),
        ("Sub", [("Inner", pattern(5, 5000)), ("Tiny", pattern(6, 3)),
                 ("Deeper", [("Leaf", pattern(7, 64))])]),
    ] + [("S%02d" % i, pattern(10 + i, 70 * i)) for i in range(12)]

    sectors = []  # contents of sector i
    fat = []

    def add_chain(data, step=ss):
        if not data:
            return END
        first = len(sectors)
        count = (len(data) + step - 1) // step
        for k in range(count):
            sectors.append(data[k * step:(k + 1) * step].ljust(step, b"\0"))
            fat.append(first + k + 1 if k + 1 < count else END)
        return first

    entries = [None]  # entry 0 is the root, filled in last
    mini = bytearray()
    minifat = []
    expected = []

    def add(items, prefix):
        ids = []
        for name, content in items:
            idx = len(entries)
            entries.append(None)
            full = prefix + name
            if isinstance(content, list):
                expected.append(("storage", full, None))
                child_ids = add(content, full + "/")
                entries[idx] = dict(name=name, type=1, child=chain_tree(child_ids),
                                    start=0, size=0)
            else:
                expected.append(("stream", full, content))
                if len(content) < 4096 and content:
                    start = len(minifat)
                    count = (len(content) + 63) // 64
                    for k in range(count):
                        minifat.append(start + k + 1 if k + 1 < count else END)
                    mini.extend(content.ljust(count * 64, b"\0"))
                elif content:
                    start = add_chain(content)
                else:
                    start = END
                entries[idx] = dict(name=name, type=2, child=NOSTREAM, start=start,
                                    size=len(content))
            ids.append(idx)
        return ids

    def key(idx):
        n = entries[idx]["name"]
        return (len(n), n.upper())

    def chain_tree(ids):
        # A legal search tree that no balancing writer makes: each node's
        # right link holds the next larger name.
        ids = sorted(ids, key=key)
        for a, b in zip(ids, ids[1:]):
            entries[a]["right"] = b
        return ids[0] if ids else NOSTREAM

    top = add(tree, "")
    root_child = chain_tree(top)
    mini_start = add_chain(bytes(mini))
    minifat_bytes = b"".join(struct.pack("<I", v) for v in minifat)
    minifat_start = add_chain(minifat_bytes)
    entries[0] = dict(name="Root Entry", type=5, child=root_child, start=mini_start,
                      size=len(mini))

    dirbytes = bytearray()
    for e in entries:
        raw = bytearray(128)
        name = e["name"].encode("utf-16-le")
        raw[0:len(name)] = name
        struct.pack_into("<HBB", raw, 0x40, len(name) + 2, e["type"], 1)
        struct.pack_into("<III", raw, 0x44, e.get("left", NOSTREAM), e.get("right", NOSTREAM),
                         e["child"])
        struct.pack_into("<IQ", raw, 0x74, e["start"], e["size"])
        dirbytes += raw
    while len(dirbytes) % ss:
        empty = bytearray(128)
        struct.pack_into("<III", empty, 0x44, NOSTREAM, NOSTREAM, NOSTREAM)
        dirbytes += empty
    dir_start = add_chain(bytes(dirbytes))

    # FAT sectors, then DIFAT sectors, each marked in the FAT itself.
    per = ss // 4
    nfat = ndifat = 0
    while True:
        total = len(sectors) + nfat + ndifat
        need_fat = (total + per - 1) // per
        need_difat = max(0, (need_fat - 109 + per - 2) // (per - 1))
        if need_fat == nfat and need_difat == ndifat:
            break
        nfat, ndifat = need_fat, need_difat
    fat_locs = list(range(len(sectors), len(sectors) + nfat))
    difat_locs = list(range(len(sectors) + nfat, len(sectors) + nfat + ndifat))
    fat += [FATSECT] * nfat + [DIFSECT] * ndifat
    fat += [FREE] * (nfat * per - len(fat))
    for i in range(nfat):
        sectors.append(b"".join(struct.pack("<I", v) for v in fat[i * per:(i + 1) * per]))
    rest = fat_locs[109:]
    for j in range(ndifat):
        part = rest[j * (per - 1):(j + 1) * (per - 1)]
        part += [FREE] * (per - 1 - len(part))
        nxt = difat_locs[j + 1] if j + 1 < ndifat else END
        sectors.append(b"".join(struct.pack("<I", v) for v in part + [nxt]))

    header = bytearray(512)
    header[0:8] = bytes([0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1])
    struct.pack_into("<HHHHH", header, 0x18, 0x3E, 3 if ss == 512 else 4, 0xFFFE,
                     9 if ss == 512 else 12, 6)
    struct.pack_into("<IIIIIIIII", header, 0x28, 0 if ss == 512 else len(dirbytes) // ss, nfat,
                     dir_start, 0, 4096, minifat_start, len(minifat_bytes) // ss
                     if minifat_bytes else 0, difat_locs[0] if ndifat else END, ndifat)
    struct.pack_into("<I", header, 0x40, (len(minifat_bytes) + ss - 1) // ss)
    for k in range(109):
        struct.pack_into("<I", header, 0x4C + 4 * k, fat_locs[k] if k < nfat else FREE)
    with open(path, "wb") as f:
        f.write(bytes(header).ljust(ss, b"\0"))
        for s in sectors:
            f.write(s)

    os.makedirs(outdir, exist_ok=True)
    lines = []
    n = 0
    for kind, name, content in expected:
        if kind == "storage":
            lines.append("storage\t%s" % name)
        else:
            with open(os.path.join(outdir, "%d.bin" % n), "wb") as f:
                f.write(content)
            lines.append("stream\t%s\t%d\t%d" % (name, len(content), n))
            n += 1
    with open(os.path.join(outdir, "listing.txt"), "w") as f:
        f.write("\n".join(sorted(lines)) + "\n")


def main():
    cmd = sys.argv[1]
    if cmd == "dump":
        dump(sys.argv[2], sys.argv[3])
    elif cmd == "overwrite":
        overwrite(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif cmd == "generate":
        generate(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
