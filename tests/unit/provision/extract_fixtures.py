#!/usr/bin/env python3
"""Archives and manifests for the extraction and tree verification tests, made independently of the
code under test: Python's tarfile for ordinary archives, raw 512-byte headers for the tricks, hashlib
for every digest and its own rendering of the runtime manifest.

  extract_fixtures.py good <dir> [--large]   two parts (pax and GNU format) of a small runtime,
                                      its expected.manifest, its member count and regular-file
                                      bytes; --large adds 300 small files and 3 MiB that do not
                                      compress, so the parts are past what is unpacked on one
                                      thread and the tree past what is flushed entry by entry
  extract_fixtures.py hostile <dir> [case…]   one <case>.tar.gz per hostile case (all, or those
                                      named; <case>-1.tar.gz … for a case in parts), with
                                      <case>.pins
  extract_fixtures.py manifest <tree> <out>   the manifest of an unpacked tree; prints its pin

Pins files and the output of "good" are lines: "part <path> <sha256> <size>", "bundle <pin>",
"manifest <pin>"."""

import gzip
import hashlib
import io
import os
import sys
import tarfile

BUNDLE = b'{"target":"darwin-arm64","brain":"quintarosk","runtimes":"download","ui":"build","standins":[]}'


def sha(data):
    return hashlib.sha256(data).hexdigest()


def render(entries):
    """entries: path (bytes) -> value (bytes); sorted by bytes, two spaces, line feed."""
    return b"".join(v + b"  " + k + b"\n" for k, v in sorted(entries.items()))


# ---- raw tar writing ---------------------------------------------------------------------------

def put(h, at, width, value):
    value = value[:width]
    h[at:at + len(value)] = value


def header(name, size=0, flag=b"0", link=b"", mode=b"0000644\0", magic=b"ustar\x0000",
           prefix=b"", size_field=None):
    h = bytearray(512)
    put(h, 0, 100, name)
    put(h, 100, 8, mode)
    put(h, 108, 8, b"0000000\0")
    put(h, 116, 8, b"0000000\0")
    put(h, 124, 12, size_field if size_field is not None else b"%011o\0" % size)
    put(h, 136, 12, b"%011o\0" % 1700000000)
    h[148:156] = b" " * 8
    put(h, 156, 1, flag)
    put(h, 157, 100, link)
    put(h, 257, 8, magic)
    put(h, 265, 32, b"root")
    put(h, 297, 32, b"root")
    put(h, 345, 155, prefix)
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def pad(data):
    return data + b"\0" * (-len(data) % 512)


def member(name, data=b"", **kw):
    return header(name, len(data), **kw) + pad(data)


def pax_records(records):
    out = b""
    for key, value in records:
        body = b" " + key + b"=" + value + b"\n"
        # The length counts its own digits.
        digits = 1
        while len(str(len(body) + digits)) != digits:
            digits += 1
        out += str(len(body) + digits).encode() + body
    return out


def pax(records, name=b"PaxHeaders/x", flag=b"x"):
    return member(name, pax_records(records), flag=flag)


def gnu_long(flag, text):
    return member(b"././@LongLink", text + b"\0", flag=flag, magic=b"ustar  \0")


END = b"\0" * 1024


def gz(raw):
    return gzip.compress(raw, compresslevel=6, mtime=0)


# ---- ordinary archives through tarfile ---------------------------------------------------------

def add_file(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.mtime = 1700000000
    tar.addfile(info, io.BytesIO(data))


def add_dir(tar, name, mode=0o755):
    info = tarfile.TarInfo(name)
    info.type = tarfile.DIRTYPE
    info.mode = mode
    tar.addfile(info)


def add_link(tar, name, target):
    info = tarfile.TarInfo(name)
    info.type = tarfile.SYMTYPE
    info.linkname = target
    tar.addfile(info)


def tar_bytes(fmt, build):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as tar:
        build(tar)
    return buf.getvalue()


def write_part(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return "part %s %s %d" % (path, sha(data), len(data))


def good(out, large=False):
    os.makedirs(out, exist_ok=True)
    entries = {}
    big = bytes((i * 7919) % 251 for i in range(3 * 1024 * 1024 // 2))
    long_dir = "deep/" + "d" * 60 + "/" + "e" * 60
    files_1 = [
        ("bundle.json", BUNDLE, 0o644),
        ("bin/tool", b"#!/bin/sh\necho tool\n", 0o755),
        ("lib/readme.txt", b"read me\n", 0o644),
        ("lib/empty", b"", 0o644),
        ("lib/big.bin", big, 0o644),
        ("données/été à la plage.txt", "unicode\n".encode(), 0o644),
        (long_dir + "/file-with-a-long-path.txt", b"pax long name\n", 0o644),
    ]
    far = "../" + long_dir + "/file-with-a-long-path.txt"
    links_1 = [("bin/alias", "tool"), ("lib/up", "../bin/tool"), ("lib/far", far)]

    def part1(tar):
        add_dir(tar, "bin/")
        add_dir(tar, "lib")
        if large:
            add_dir(tar, "many")
        for name, data, mode in files_1:
            add_file(tar, name, data, mode)
        for name, target in links_1:
            add_link(tar, name, target)

    files_2 = [
        ("models/weights.gguf", bytes(range(256)) * 64, 0o644),
        ("gnu/" + "g" * 120 + "/long.txt", b"gnu long name\n", 0o755),
    ]
    if large:
        files_1 += [("many/f%03d.txt" % i, b"file %d\n" % i, 0o644) for i in range(300)]
        noise = b"".join(hashlib.sha256(b"noise %d" % i).digest() for i in range(3 << 15))
        files_2.append(("models/noise.safetensors", noise, 0o644))
    links_2 = [("gnu/" + "l" * 110, "../lib/readme.txt"), ("models/current", "weights.gguf"),
               ("gnu/far", far)]

    def part2(tar):
        add_dir(tar, "models")
        for name, data, mode in files_2:
            add_file(tar, name, data, mode)
        for name, target in links_2:
            add_link(tar, name, target)

    for name, data, _ in files_1 + files_2:
        entries[name.encode()] = sha(data).encode()
    for name, target in links_1 + links_2:
        entries[name.encode()] = b"link:" + target.encode()

    lines = [
        write_part(os.path.join(out, "part-1.tar.gz"), gz(tar_bytes(tarfile.PAX_FORMAT, part1))),
        write_part(os.path.join(out, "part-2.tar.gz"), gz(tar_bytes(tarfile.GNU_FORMAT, part2))),
    ]
    manifest = render(entries)
    with open(os.path.join(out, "expected.manifest"), "wb") as f:
        f.write(manifest)
    lines += ["bundle " + sha(BUNDLE), "manifest " + sha(manifest),
              # Folder members count too; extended headers do not.
              "members %d" % (3 + large + len(files_1 + files_2) + len(links_1 + links_2)),
              "bytes %d" % sum(len(data) for _, data, _ in files_1 + files_2)]
    print("\n".join(lines))


# ---- hostile archives --------------------------------------------------------------------------

def bundle_member():
    return member(b"bundle.json", BUNDLE)


def cooperative(entries):
    """Pins that match what the members would unpack to, so the case gets past both pin checks."""
    entries = dict(entries)
    entries[b"bundle.json"] = sha(BUNDLE).encode()
    return sha(BUNDLE), sha(render(entries))


class Cases(dict):
    """Keeps only the cases asked for (all when none are), without building the others' bytes."""

    def __init__(self, only):
        super().__init__()
        self.only = set(only)

    def __setitem__(self, name, build):
        if not self.only or name in self.only:
            super().__setitem__(name, build())


def half(data):
    return data[: len(data) // 2]


def hostile_cases(only):
    zeros = b"\0" * 64
    rand = os.urandom(200 * 1024)
    c = Cases(only)
    c["dotdot"] = lambda: bundle_member() + member(b"a/../b", b"x") + END
    c["absolute"] = lambda: bundle_member() + member(b"/tmp/evil", b"x") + END
    c["link_escapes_by_text"] = lambda: bundle_member() + member(b"l", flag=b"2", link=b"../outside/evil") + END
    c["link_absolute"] = lambda: bundle_member() + member(b"l", flag=b"2", link=b"/tmp") + END
    c["link_resolves_outside"] = lambda: (bundle_member() + member(b"a/b", flag=b"2", link=b"..")
                                  + member(b"c", flag=b"2", link=b"a/b/..") + END)
    c["file_through_link"] = lambda: (bundle_member() + member(b"a/b", flag=b"2", link=b"..")
                              + member(b"c", flag=b"2", link=b"a/b/..")
                              + member(b"c/evil", b"written through c") + END)
    c["hard_link_outside"] = lambda: bundle_member() + member(b"h", flag=b"1", link=b"/etc/passwd") + END
    c["char_device"] = lambda: bundle_member() + member(b"tty", flag=b"3") + END
    c["block_device"] = lambda: bundle_member() + member(b"disk", flag=b"4") + END
    c["fifo"] = lambda: bundle_member() + member(b"pipe", flag=b"6") + END
    c["contiguous_file"] = lambda: bundle_member() + member(b"c", b"data", flag=b"7") + END
    c["pax_global_header"] = lambda: (pax([(b"comment", b"global")], name=b"pax_global_header", flag=b"g")
                              + bundle_member() + END)
    c["gnu_sparse"] = lambda: bundle_member() + member(b"sparse", zeros, flag=b"S", magic=b"ustar  \0") + END
    c["pax_sparse"] = lambda: (bundle_member()
                       + pax([(b"GNU.sparse.major", b"1"), (b"GNU.sparse.minor", b"0"),
                              (b"GNU.sparse.name", b"big"), (b"GNU.sparse.realsize", b"1048576")])
                       + member(b"GNUSparseFile.0/big", zeros) + END)
    c["gnu_long_name_escapes"] = lambda: (bundle_member() + gnu_long(b"L", b"../../evil")
                                  + member(b"innocent", b"x", magic=b"ustar  \0") + END)
    c["gnu_long_link_absolute"] = lambda: (bundle_member() + gnu_long(b"K", b"/etc/passwd")
                                   + member(b"l", flag=b"2", link=b"ok", magic=b"ustar  \0") + END)
    c["pax_path_escapes"] = lambda: bundle_member() + pax([(b"path", b"../evil")]) + member(b"fine", b"x") + END
    c["pax_path_with_nul"] = lambda: (bundle_member() + pax([(b"path", b"ok\0/../../evil")])
                              + member(b"fine", b"x") + END)
    c["link_target_line_feed"] = lambda: bundle_member() + member(b"l", flag=b"2", link=b"a\nb") + END
    c["link_target_two_spaces"] = lambda: bundle_member() + member(b"l", flag=b"2", link=b"a  b") + END
    c["link_target_control"] = lambda: bundle_member() + member(b"l", flag=b"2", link=b"a\x1bb") + END
    c["duplicate_link"] = lambda: (bundle_member() + member(b"l", flag=b"2", link=b"a")
                           + member(b"l", flag=b"2", link=b"b") + END)
    c["duplicate_file"] = lambda: bundle_member() + member(b"f", b"one") + member(b"f", b"two") + END
    c["link_then_file"] = lambda: bundle_member() + member(b"x", flag=b"2", link=b"y") + member(b"x", b"z") + END
    c["too_many_members"] = lambda: (bundle_member() + member(b"a", b"1") + member(b"b", b"2")
                             + member(b"c", b"3") + END)
    c["gzip_bomb"] = lambda: bundle_member() + member(b"bomb", b"\0" * (32 << 20)) + END
    c["bytes_past_ceiling"] = lambda: (bundle_member() + member(b"a", b"a" * (400 << 10))
                               + member(b"b", b"b" * (400 << 10)) + member(b"c", b"c" * (400 << 10))
                               + END)
    # Declares 10 bytes and carries 1000: the surplus is read where the next header should be.
    c["longer_than_declared"] = lambda: bundle_member() + header(b"f", 10) + pad(b"A" * 1000) + END
    # A pax size smaller than the data: the rest of the data is likewise no header.
    c["pax_size_shorter"] = lambda: (bundle_member() + pax([(b"size", b"3")])
                             + member(b"f", b"B" * 700) + END)
    c["truncated_in_member"] = lambda: half(gz(bundle_member() + member(b"r", rand) + END))
    c["truncated_at_header"] = lambda: gz(bundle_member())
    c["non_utf8_name"] = lambda: bundle_member() + member(b"caf\xe9", b"x") + END
    c["non_utf8_link_target"] = lambda: bundle_member() + member(b"l", flag=b"2", link=b"caf\xe9") + END
    c["bad_mode"] = lambda: bundle_member() + member(b"f", b"x", mode=b"rwxr-x-\0") + END
    c["link_without_target"] = lambda: bundle_member() + member(b"l", flag=b"2", link=b"") + END
    c["folder_with_data"] = lambda: bundle_member() + member(b"d/", b"x" * 600, flag=b"5") + END
    c["no_bundle"] = lambda: member(b"a", b"x") + END
    c["bundle_is_link"] = lambda: member(b"real.json", BUNDLE) + member(b"bundle.json", flag=b"2", link=b"real.json") + END
    c["manifest_differs"] = lambda: bundle_member() + member(b"a", b"x") + END
    # Cases in two parts (a list of the parts' tar bytes). The first part is slow to get through,
    # so unpacked side by side the second one does its harm first; the refusal is the one the
    # parts give in order all the same.
    slow = member(b"slow", b"\0" * (4 << 20))
    c["parts_duplicate_file"] = lambda: [bundle_member() + slow + member(b"f", b"one") + END,
                                         member(b"f", b"two") + END]
    c["parts_file_where_a_folder_is"] = lambda: [bundle_member() + slow + member(b"x/a", b"a") + END,
                                                 member(b"x", b"x") + END]
    c["parts_link_then_file"] = lambda: [bundle_member() + slow + member(b"l", flag=b"2", link=b"f") + END,
                                         member(b"l", b"file") + END]
    c["parts_refusal_order"] = lambda: [bundle_member() + slow + member(b"a/../b", b"x") + END,
                                        member(b"caf\xe9", b"x") + END]
    c["base256_size_accepted"] = lambda: (bundle_member()
                                  + header(b"n", size_field=b"\x80" + b"\0" * 10 + b"\x05")
                                  + pad(b"hello") + END)

    pins = {
        "link_resolves_outside": cooperative({b"a/b": b"link:..", b"c": b"link:a/b/.."}),
        "file_through_link": cooperative({b"a/b": b"link:..", b"c": b"link:a/b/..",
                                          b"c/evil": sha(b"written through c").encode()}),
        "bundle_is_link": (sha(BUNDLE), "0" * 64),
        "base256_size_accepted": cooperative({b"n": sha(b"hello").encode()}),
    }
    return c, pins


def hostile(out, only):
    os.makedirs(out, exist_ok=True)
    cases, pins = hostile_cases(only)
    default = (sha(BUNDLE), "0" * 64)
    for name, data in cases.items():
        if isinstance(data, list):
            lines = [write_part(os.path.join(out, "%s-%d.tar.gz" % (name, i + 1)), gz(part))
                     for i, part in enumerate(data)]
        else:
            blob = data if name.startswith("truncated_") else gz(data)
            lines = [write_part(os.path.join(out, name + ".tar.gz"), blob)]
        bundle_pin, manifest_pin = pins.get(name, default)
        lines += ["bundle " + bundle_pin, "manifest " + manifest_pin]
        with open(os.path.join(out, name + ".pins"), "w") as f:
            f.write("\n".join(lines) + "\n")


# ---- manifest of an unpacked tree --------------------------------------------------------------

def tree_manifest(root, out):
    entries = {}
    for folder, dirs, files in os.walk(os.fsencode(root)):
        for name in dirs + files:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, os.fsencode(root))
            if os.path.islink(full):
                entries[rel] = b"link:" + os.readlink(full)
            elif os.path.isfile(full):
                with open(full, "rb") as f:
                    entries[rel] = sha(f.read()).encode()
    text = render(entries)
    with open(out, "wb") as f:
        f.write(text)
    print(sha(text))


if __name__ == "__main__":
    if sys.argv[1] == "good":
        good(sys.argv[2], large="--large" in sys.argv[3:])
    elif sys.argv[1] == "hostile":
        hostile(sys.argv[2], sys.argv[3:])
    elif sys.argv[1] == "manifest":
        tree_manifest(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown command " + sys.argv[1])
