#!/usr/bin/env python3
"""Builds the extraction and verification benchmark's fixture: a runtime-like tree of about 1 GiB in a
few thousand files (model weights that barely compress, source-like text that does, executables and
symbolic links), packed by GNU tar and gzip into three archive parts, with the pins the extraction
needs. Writes <out>/tree/, <out>/part-1.tar.gz … and <out>/pins.txt (lines "part <path> <sha256>
<size>", "bundle <pin>", "manifest <pin>", "entries <count>"); skips the work when pins.txt is there."""

import hashlib
import json
import os
import random
import subprocess
import sys

MiB = 1 << 20


def render_manifest(root):
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                entries[rel.encode()] = b"link:" + os.readlink(full).encode()
            elif os.path.isfile(full):
                h = hashlib.sha256()
                with open(full, "rb") as f:
                    for block in iter(lambda: f.read(MiB), b""):
                        h.update(block)
                entries[rel.encode()] = h.hexdigest().encode()
    return b"".join(v + b"  " + k + b"\n" for k, v in sorted(entries.items()))


def text_corpus(rng, size):
    words = [
        "".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(2, 12)))
        for _ in range(5000)
    ]
    out = []
    total = 0
    while total < size:
        line = " ".join(rng.choices(words, k=rng.randint(3, 14))) + "\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def main():
    out = sys.argv[1]
    if os.path.exists(os.path.join(out, "pins.txt")):
        return
    rng = random.Random(20240611)
    tree = os.path.join(out, "tree")
    os.makedirs(tree, exist_ok=True)

    # Model weights: the bulk of the bytes, nearly incompressible.
    models = os.path.join(tree, "models")
    os.makedirs(models, exist_ok=True)
    for name, size in [("main.gguf", 256 * MiB), ("draft.gguf", 128 * MiB),
                       ("embed.safetensors", 96 * MiB)]:
        with open(os.path.join(models, name), "wb") as f:
            for _ in range(size // MiB):
                f.write(rng.randbytes(MiB))

    # Source-like text in a few thousand files, compressible about three times.
    corpus = text_corpus(rng, 32 * MiB)
    written = 0
    index = 0
    target = 520 * MiB
    while written < target:
        pkg = "python/lib/site-packages/pkg%03d" % (index // 40)
        sub = os.path.join(tree, pkg, "sub%d" % (index % 3))
        os.makedirs(sub, exist_ok=True)
        size = int(rng.paretovariate(1.3) * 40 * 1024)
        size = min(size, 8 * MiB)
        start = rng.randrange(0, len(corpus) - size - 1) if size < len(corpus) - 1 else 0
        data = corpus[start:start + size]
        ext = rng.choice([".py", ".py", ".txt", ".js", ".json"])
        path = os.path.join(sub, "m%05d%s" % (index, ext))
        with open(path, "wb") as f:
            f.write(data)
        if index % 17 == 0:
            os.chmod(path, 0o755)
        written += size
        index += 1

    bin_dir = os.path.join(tree, "node", "bin")
    os.makedirs(bin_dir, exist_ok=True)
    with open(os.path.join(bin_dir, "node"), "wb") as f:
        f.write(rng.randbytes(40 * MiB))
    os.chmod(os.path.join(bin_dir, "node"), 0o755)
    for i in range(20):
        os.symlink("node", os.path.join(bin_dir, "alias%d" % i))
    os.symlink("../node/bin/node", os.path.join(tree, "python", "node"))

    with open(os.path.join(tree, "bundle.json"), "w") as f:
        json.dump({"target": "darwin-arm64", "brain": "quintarosk", "runtimes": "download",
                   "ui": "build", "standins": []}, f)

    parts = []
    for i, members in enumerate([["models"], ["python"], ["node", "bundle.json"]], start=1):
        part = os.path.join(out, "part-%d.tar.gz" % i)
        subprocess.run(["tar", "--format=gnu", "--owner=0", "--group=0", "-czf", part, "-C", tree]
                       + members, check=True)
        h = hashlib.sha256()
        with open(part, "rb") as f:
            for block in iter(lambda: f.read(MiB), b""):
                h.update(block)
        parts.append({"path": part, "sha256": h.hexdigest(), "size": os.path.getsize(part)})

    with open(os.path.join(tree, "bundle.json"), "rb") as f:
        bundle_pin = hashlib.sha256(f.read()).hexdigest()
    manifest = render_manifest(tree)
    lines = ["part %s %s %d" % (p["path"], p["sha256"], p["size"]) for p in parts]
    lines += ["bundle " + bundle_pin, "manifest " + hashlib.sha256(manifest).hexdigest(),
              "entries %d" % manifest.count(b"\n")]
    with open(os.path.join(out, "pins.txt.tmp"), "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(os.path.join(out, "pins.txt.tmp"), os.path.join(out, "pins.txt"))


if __name__ == "__main__":
    main()
