#!/usr/bin/env python3
"""Builds a small runtime as gzip-compressed tar parts, with the catalog that pins them.

make_runtime_fixture.py --out DIR [--target T] [--parts N] [--host H] [--license L]
                        [--file DEST=SRC]... [--text DEST=TEXT]... [--link DEST=TARGET]...
                        [--model-bytes N] [--no-defaults] [--foreign TARGET]

Writes into DIR:
  v1/<target>/<sha256>.tar.gz   the parts, laid out as the download host serves them (serve DIR)
  catalog.json                  a catalog: one artifact row per part and the target's runtime pins
  runtime.manifest              the runtime manifest the parts unpack to
  fixture.json                  everything above as data: the runtime name, both pins, the manifest
                                text and each artifact's row with the path of its part
and prints the path of fixture.json.

The runtime holds, unless --no-defaults: "bundle.json" (a complete runtime for the target), the fake
runtime tree of fake_runtime.py (the fake supervisor module, python3 that runs this machine's
interpreter, node and llama-server answering --version, and the stand-in runtime that "run" brings
up) laid out with its state kept beside the tree, so an installed fixture passes the health check and its tree verification afterwards, a link,
and a model file. --file, --text and --link add or replace members. --foreign adds one more
catalog row, "runtime-TARGET-001", for another target (served too; not among the fixture's parts), so
the catalog holds an artifact that this platform must refuse. Output is deterministic: the
same options on the same machine give the same bytes and digests (the fake programs name this
machine's interpreter).

Importable: build_fixture(...) and the helpers below are reused by other tests.
"""

import argparse
import gzip
import hashlib
import io
import json
import os
import shutil
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import fake_runtime  # noqa: E402

DEFAULT_HOST = "downloads.pelmora.app"
MTIME = 1_700_000_000
EXEC = 0o755
PLAIN = 0o644

def bundle_json(target):
    doc = {"target": target, "brain": "quintarosk", "runtimes": "download", "ui": "build",
           "standins": [], "incomplete": False}
    return (json.dumps(doc, indent=2) + "\n").encode()


def pseudo_random(length, seed=b"fixture-model"):
    out = bytearray()
    counter = 0
    while len(out) < length:
        out += hashlib.sha256(seed + counter.to_bytes(8, "big")).digest()
        counter += 1
    return bytes(out[:length])


def fake_runtime_members():
    """The files of fake_runtime.py's tree (state beside it): path -> ("file", bytes, mode)."""
    members = {}
    with tempfile.TemporaryDirectory() as scratch:
        root = fake_runtime.lay_out(os.path.join(scratch, "runtime"), state_beside=True,
                                    standin=True)
        for folder, dirs, files in os.walk(root):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for name in sorted(files):
                full = os.path.join(folder, name)
                with open(full, "rb") as f:
                    data = f.read()
                mode = EXEC if os.stat(full).st_mode & 0o111 else PLAIN
                members[os.path.relpath(full, root).replace(os.sep, "/")] = ("file", data, mode)
    return members


def default_members(target, model_bytes):
    """path -> ("file", bytes, mode) or ("link", target_text, None)."""
    members = fake_runtime_members()
    members["bundle.json"] = ("file", bundle_json(target), PLAIN)
    members["runtime/python/bin/python"] = ("link", "python3", None)
    members["models/fixture.gguf"] = ("file", pseudo_random(model_bytes), PLAIN)
    return members


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def render_manifest(members):
    """One line per file and link, in byte order of the path: value, two spaces, path, line feed."""
    lines = []
    for path in sorted(members, key=lambda p: p.encode()):
        kind, data, _ = members[path]
        value = sha256_hex(data) if kind == "file" else "link:" + data
        lines.append(f"{value}  {path}\n")
    return "".join(lines)


def _info(name, kind, size=0, mode=PLAIN, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = size
    info.mode = mode
    info.mtime = MTIME
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    info.linkname = link
    return info


def write_tar_gz(members):
    """The gzip-compressed tar of the members (parents as folder entries first), deterministic."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        folders = sorted({"/".join(p.split("/")[:i]) for p in members
                          for i in range(1, p.count("/") + 1)}, key=lambda p: p.encode())
        for folder in folders:
            tar.addfile(_info(folder + "/", tarfile.DIRTYPE, mode=EXEC))
        for path in sorted(members, key=lambda p: p.encode()):
            kind, data, mode = members[path]
            if kind == "file":
                tar.addfile(_info(path, tarfile.REGTYPE, len(data), mode), io.BytesIO(data))
            else:
                tar.addfile(_info(path, tarfile.SYMTYPE, mode=0o777, link=data))
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0, filename="", compresslevel=6) as gz:
        gz.write(raw.getvalue())
    return out.getvalue()


def build_fixture(out_dir, target="darwin-arm64", parts=1, host=DEFAULT_HOST, members=None,
                  license_label="MIT", foreign=None):
    """Writes the parts, catalog and manifest of `members` into out_dir; returns the fixture data."""
    if not members:
        raise ValueError("a runtime needs at least one member")
    paths = sorted(members, key=lambda p: p.encode())
    if parts < 1 or parts > len(paths):
        raise ValueError(f"cannot split {len(paths)} members into {parts} parts")
    manifest = render_manifest(members)
    pins = {"bundleSha256": sha256_hex(members["bundle.json"][1])
            if "bundle.json" in members and members["bundle.json"][0] == "file" else "0" * 64,
            "sourceManifestSha256": sha256_hex(manifest.encode())}

    folder = os.path.join(out_dir, "v1", target)
    os.makedirs(folder, exist_ok=True)
    artifacts = []
    for index in range(parts):
        share = {p: members[p] for p in paths[index::parts]}
        data = write_tar_gz(share)
        digest = sha256_hex(data)
        path = os.path.join(folder, digest + ".tar.gz")
        with open(path, "wb") as f:
            f.write(data)
        artifacts.append({"id": f"runtime-{target}-{index + 1:03d}", "target": target,
                          "url": f"https://{host}/v1/{target}/{digest}.tar.gz", "size": len(data),
                          "sha256": digest, "license": license_label})

    rows = list(artifacts)
    if foreign:
        data = write_tar_gz({"bundle.json": ("file", bundle_json(foreign), PLAIN)})
        digest = sha256_hex(data)
        os.makedirs(os.path.join(out_dir, "v1", foreign), exist_ok=True)
        with open(os.path.join(out_dir, "v1", foreign, digest + ".tar.gz"), "wb") as f:
            f.write(data)
        rows.append({"id": f"runtime-{foreign}-001", "target": foreign,
                     "url": f"https://{host}/v1/{foreign}/{digest}.tar.gz", "size": len(data),
                     "sha256": digest, "license": license_label})
    catalog = {"artifacts": rows, "runtime": {target: pins}, "components": []}
    catalog_path = os.path.join(out_dir, "catalog.json")
    with open(catalog_path, "w") as f:
        f.write(json.dumps(catalog, indent=1) + "\n")
    with open(os.path.join(out_dir, "runtime.manifest"), "w") as f:
        f.write(manifest)

    fixture = {
        "root": os.path.abspath(out_dir),
        "catalog": os.path.abspath(catalog_path),
        "target": target,
        "runtime_name": "runtime-" + pins["sourceManifestSha256"][:32],
        "bundle_sha256": pins["bundleSha256"],
        "source_manifest_sha256": pins["sourceManifestSha256"],
        "manifest": manifest,
        "artifacts": [dict(a, path=os.path.join(os.path.abspath(folder), a["sha256"] + ".tar.gz"))
                      for a in artifacts],
    }
    fixture_path = os.path.join(out_dir, "fixture.json")
    with open(fixture_path, "w") as f:
        f.write(json.dumps(fixture, indent=1) + "\n")
    return fixture


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--target", default="darwin-arm64")
    parser.add_argument("--parts", type=int, default=1)
    parser.add_argument("--host", default=DEFAULT_HOST)
    parser.add_argument("--license", default="MIT")
    parser.add_argument("--model-bytes", type=int, default=4096)
    parser.add_argument("--no-defaults", action="store_true")
    parser.add_argument("--foreign", metavar="TARGET")
    parser.add_argument("--file", action="append", default=[], metavar="DEST=SRC")
    parser.add_argument("--text", action="append", default=[], metavar="DEST=TEXT")
    parser.add_argument("--link", action="append", default=[], metavar="DEST=TARGET")
    args = parser.parse_args()

    members = {} if args.no_defaults else default_members(args.target, args.model_bytes)
    for spec in args.file:
        dest, src = spec.split("=", 1)
        with open(src, "rb") as f:
            data = f.read()
        members[dest] = ("file", data, EXEC if os.stat(src).st_mode & 0o111 else PLAIN)
    for spec in args.text:
        dest, text = spec.split("=", 1)
        members[dest] = ("file", text.encode(), PLAIN)
    for spec in args.link:
        dest, target = spec.split("=", 1)
        members[dest] = ("link", target, None)

    if os.path.isdir(os.path.join(args.out, "v1")):
        shutil.rmtree(os.path.join(args.out, "v1"))
    fixture = build_fixture(args.out, args.target, args.parts, args.host, members, args.license,
                            args.foreign)
    print(os.path.join(os.path.abspath(args.out), "fixture.json"))
    return 0 if fixture else 1


if __name__ == "__main__":
    sys.exit(main())
