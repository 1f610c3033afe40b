#!/usr/bin/env python3
"""Turns the front-end folder into the C++ source of the embedded page table.

Every file under the folder (and every extra KEY=PATH file, such as the fonts taken from packages
or a script the build bundled) becomes one entry keyed "/" + its relative path; a --skip folder,
the sources of such a bundle, is left out. HTML files are written back in a normalised form
with the style nonce placeholder on every style element. Each distinct content is stored once as a
brotli stream with a 22-bit window. The entries and the per-page source map are emitted as static
perfect-hash maps (hash and displace), so the program builds nothing at start and a lookup
allocates nothing.

The hash function and the slot formula here must stay equal to lookup() in src/config/page_table.h.
"""

import argparse
import base64
import concurrent.futures
import hashlib
import html.parser
import os
import subprocess
import sys

# Must equal pelmora::config::STYLE_NONCE_PLACEHOLDER; the generated source asserts it.
STYLE_NONCE_PLACEHOLDER = "__PELMORA_STYLE_NONCE__"

# Elements that have no end tag; a "/>" on them carries no meaning and is dropped.
VOID_ELEMENTS = {
    "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
    "track", "wbr",
}

MASK64 = (1 << 64) - 1


class BuildError(Exception):
    pass


def escape_text(text):
    return (text.replace("&", "&amp;").replace("\u00a0", "&nbsp;").replace("<", "&lt;")
            .replace(">", "&gt;"))


def escape_attribute(value):
    return value.replace("&", "&amp;").replace("\u00a0", "&nbsp;").replace('"', "&quot;")


class HtmlNormaliser(html.parser.HTMLParser):
    """Parses a page and writes it back: lower-case names, every attribute value double-quoted and
    escaped, character references resolved and re-escaped, script and style text as it stands."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.out = []
        self.inline_script = None  # text parts of the inline script being read, or None
        self.inline_scripts = []
        self.style_elements = 0

    def _start(self, tag, attrs, self_closing):
        seen = set()
        kept = []
        for name, value in attrs:
            if name in seen:  # the first of duplicate attributes wins, as in browsers
                continue
            seen.add(name)
            kept.append((name, value))
        if tag == "style":
            kept = [(n, v) for n, v in kept if n != "nonce"] + [("nonce", STYLE_NONCE_PLACEHOLDER)]
            self.style_elements += 1
        text = "<" + tag
        for name, value in kept:
            text += " " + name if value is None else ' %s="%s"' % (name, escape_attribute(value))
        # In foreign content (inline SVG) "/>" closes the element, so it is kept there.
        text += "/>" if self_closing and tag not in VOID_ELEMENTS else ">"
        self.out.append(text)
        if tag == "script" and not self_closing and "src" not in seen:
            self.inline_script = []

    def handle_starttag(self, tag, attrs):
        self._start(tag, attrs, False)

    def handle_startendtag(self, tag, attrs):
        self._start(tag, attrs, True)

    def handle_endtag(self, tag):
        if tag == "script" and self.inline_script is not None:
            self.inline_scripts.append("".join(self.inline_script))
            self.inline_script = None
        self.out.append("</%s>" % tag)

    def handle_data(self, data):
        if self.cdata_elem is not None:  # script or style text: raw, never escaped
            self.out.append(data)
            if self.inline_script is not None:
                self.inline_script.append(data)
        else:
            self.out.append(escape_text(data))

    def handle_comment(self, data):
        self.out.append("<!--%s-->" % data)

    def handle_decl(self, decl):
        if decl.lower() == "doctype html":
            self.out.append("<!DOCTYPE html>")
        else:
            self.out.append("<!%s>" % decl)

    def unknown_decl(self, data):
        self.out.append("<![%s]>" % data)

    def handle_pi(self, data):
        self.out.append("<?%s>" % data)


def normalise_html(data, name):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise BuildError("%s is not UTF-8: %s" % (name, e))
    parser = HtmlNormaliser()
    parser.feed(text)
    parser.close()
    if parser.inline_script is not None:
        raise BuildError("%s ends inside a script element" % name)
    return "".join(parser.out).encode("utf-8"), parser.inline_scripts


def hash_source(data):
    return "'sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode("ascii") + "'"


def compress(brotli, data, quality):
    run = subprocess.run([brotli, "-c", "-q", str(quality), "-w", "22", "-"], input=data,
                         stdout=subprocess.PIPE, check=True)
    stream = run.stdout
    back = subprocess.run([brotli, "-d", "-c", "-"], input=stream, stdout=subprocess.PIPE,
                          check=True).stdout
    if back != data:
        raise BuildError("brotli did not give back the bytes it was given")
    return stream


# ---- perfect hash (keep in step with page_table.h) -------------------------------------------

def mix(h):
    h ^= h >> 30
    h = (h * 0xBF58476D1CE4E5B9) & MASK64
    h ^= h >> 27
    h = (h * 0x94D049BB133111EB) & MASK64
    h ^= h >> 31
    return h


def key_hash(seed, key):
    h = 0xCBF29CE484222325 ^ seed
    for b in key:
        h ^= b
        h = (h * 0x100000001B3) & MASK64
    return mix(h)


def place(keys):
    """Returns (seed, displacements, slots): slots[i] is the index into keys stored at slot i."""
    n = len(keys)
    if n == 0:
        return 0, [], []
    bucket_count = (n + 3) // 4
    for seed in range(1, 1000):
        buckets = [[] for _ in range(bucket_count)]
        parts = []
        for index, key in enumerate(keys):
            h = key_hash(seed, key)
            f1 = (h & 0xFFFFFFFF) % n
            f2 = (mix(h ^ 0x9E3779B97F4A7C15) & 0xFFFFFFFF) % n
            buckets[(h >> 32) % bucket_count].append(index)
            parts.append((f1, f2))
        slots = [None] * n
        displacements = [(0, 0)] * bucket_count
        order = sorted(range(bucket_count), key=lambda b: -len(buckets[b]))
        ok = True
        for b in order:
            members = buckets[b]
            if not members:
                continue
            found = False
            for d1 in range(n):
                for d2 in range(n):
                    chosen = [(parts[i][0] + d1 * parts[i][1] + d2) % n for i in members]
                    if len(set(chosen)) == len(chosen) and all(slots[s] is None for s in chosen):
                        for i, s in zip(members, chosen):
                            slots[s] = i
                        displacements[b] = (d1, d2)
                        found = True
                        break
                if found:
                    break
            if not found:
                ok = False
                break
        if ok:
            return seed, displacements, slots
    raise BuildError("no perfect hash found")


# ---- output -----------------------------------------------------------------------------------

def cxx_string(data):
    """A C++ string literal split over lines; bytes outside printable ASCII as 3-digit octal."""
    lines = []
    line = []
    width = 0
    for b in data:
        if b in (0x22, 0x5C):
            piece = "\\" + chr(b)
        elif 0x20 <= b < 0x7F and b != 0x3F:  # "?" escaped so no trigraph-like text appears
            piece = chr(b)
        else:
            piece = "\\%03o" % b
        line.append(piece)
        width += len(piece)
        if width >= 96:
            lines.append('"' + "".join(line) + '"')
            line, width = [], 0
    if line or not lines:
        lines.append('"' + "".join(line) + '"')
    return "\n    ".join(lines)


def emit(function, entries, script_sources, page_sources, stream_of, streams):
    entry_keys = [k.encode("utf-8") for k, _ in entries]
    e_seed, e_disp, e_slots = place(entry_keys)
    page_keys = sorted(page_sources)
    p_seed, p_disp, p_slots = place([k.encode("utf-8") for k in page_keys])

    out = []
    w = out.append
    w("// Generated by tools/page_table.py from the front-end folder. Do not edit.")
    w('#include "config/page_table.h"')
    w("")
    w("namespace pelmora::config {")
    w("namespace {")
    w("")
    w('static_assert(STYLE_NONCE_PLACEHOLDER == std::string_view("%s"));' % STYLE_NONCE_PLACEHOLDER)
    w("")
    for index, stream in enumerate(streams):
        w("constexpr char STREAM_%d[] =\n    %s;" % (index, cxx_string(stream)))
    w("")

    def src(kind, text):
        return "{CspDirective::%s, %s}" % (kind, cxx_string(text.encode("ascii")))

    w("constexpr HashSource SCRIPT_SOURCES[] = {")
    for text in script_sources:
        w("    %s," % src("ScriptSrc", text))
    w("    {}};" if not script_sources else "};")
    for i, key in enumerate(page_keys):
        if page_sources[key]:
            w("constexpr HashSource PAGE_%d[] = {" % i)
            for text in page_sources[key]:
                w("    %s," % src("ScriptSrc", text))
            w("};")
    w("")
    w("constexpr PageEntry ENTRIES[] = {")
    for slot in e_slots:
        key, data = entries[slot]
        s = stream_of[slot]
        w("    {%s, {STREAM_%d, sizeof STREAM_%d - 1}, %d}," % (
            cxx_string(key.encode("utf-8")), s, s, len(data)))
    w("    {}};" if not e_slots else "};")
    w("constexpr Displacement ENTRY_BUCKETS[] = {")
    w("".join("    {%d, %d},\n" % d for d in e_disp) + ("    {}};" if not e_disp else "};"))
    w("constexpr PageSources PAGE_SOURCES[] = {")
    for slot in p_slots:
        key = page_keys[slot]
        if page_sources[key]:
            w("    {%s, PAGE_%d}," % (cxx_string(key.encode("utf-8")), slot))
        else:
            w("    {%s, {}}," % cxx_string(key.encode("utf-8")))
    w("    {}};" if not p_slots else "};")
    w("constexpr Displacement PAGE_BUCKETS[] = {")
    w("".join("    {%d, %d},\n" % d for d in p_disp) + ("    {}};" if not p_disp else "};"))
    w("")

    def span(name, count):
        return "std::span(%s, %d)" % (name, count)

    w("constexpr PageTableData DATA{")
    w("    {%dULL, %s, %s}," % (e_seed, span("ENTRY_BUCKETS", len(e_disp)),
                               span("ENTRIES", len(e_slots))))
    w("    %s," % span("SCRIPT_SOURCES", len(script_sources)))
    w("    {%dULL, %s, %s}," % (p_seed, span("PAGE_BUCKETS", len(p_disp)),
                               span("PAGE_SOURCES", len(p_slots))))
    w("};")
    w("")
    w("} // namespace")
    w("")
    w("PageTable %s() noexcept { return PageTable(DATA); }" % function)
    w("")
    w("} // namespace pelmora::config")
    return "\n".join(out) + "\n"


def collect(ui, extras, skipped=()):
    """Returns [(key, path)] for every file of the folder outside the skipped folders and every
    extra, sorted by key."""
    found = {}
    if ui is not None:
        for root, dirs, files in os.walk(ui):
            dirs[:] = sorted(d for d in dirs
                             if os.path.relpath(os.path.join(root, d), ui).replace(os.sep, "/")
                             not in skipped)
            for name in files:
                path = os.path.join(root, name)
                if not os.path.isfile(path):
                    raise BuildError("%s is not a regular file" % path)
                rel = os.path.relpath(path, ui).replace(os.sep, "/")
                found["/" + rel] = path
    for extra in extras:
        key, sep, path = extra.partition("=")
        if not sep or not key.startswith("/") or not path:
            raise BuildError("--file wants KEY=PATH with KEY starting with /: %s" % extra)
        if key in found:
            raise BuildError("%s comes from both %s and %s" % (key, found[key], path))
        if not os.path.isfile(path):
            raise BuildError("%s is missing (the file for %s); run `npm ci` at the repository root"
                             % (path, key))
        found[key] = path
    return sorted(found.items())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ui", help="the front-end folder")
    parser.add_argument("--file", action="append", default=[], metavar="KEY=PATH",
                        help="one more entry taken from outside the folder")
    parser.add_argument("--skip", action="append", default=[], metavar="FOLDER",
                        help="a folder of the front-end folder (relative) whose files are no entries")
    parser.add_argument("--out", required=True, help="the C++ source to write")
    parser.add_argument("--function", required=True, help="name of the generated table function")
    parser.add_argument("--manifest", help="also write 'key<TAB>source path' lines here")
    parser.add_argument("--brotli", default="brotli", help="the brotli command")
    parser.add_argument("--quality", type=int, default=11, help="brotli quality (0-11)")
    args = parser.parse_args()

    try:
        sources = collect(args.ui, args.file, set(args.skip))
        entries = []
        page_sources = {}
        script_sources = []
        for key, path in sources:
            with open(path, "rb") as f:
                data = f.read()
            if key.endswith(".html"):
                data, inline = normalise_html(data, path)
                listed = []
                for text in inline:
                    source = hash_source(text.encode("utf-8"))
                    if source not in listed:
                        listed.append(source)
                page_sources[key] = listed
            if key.endswith(".js") or key.endswith(".mjs"):
                script_sources.append(hash_source(data))
            entries.append((key, data))
        script_sources.sort()

        distinct = []
        stream_index = {}
        stream_of = []
        for _, data in entries:
            if data not in stream_index:
                stream_index[data] = len(distinct)
                distinct.append(data)
            stream_of.append(stream_index[data])
        # Each brotli run is a process of its own, so threads are enough to use every core.
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
            streams = list(pool.map(lambda d: compress(args.brotli, d, args.quality), distinct))

        text = emit(args.function, entries, script_sources, page_sources, stream_of, streams)
    except (BuildError, OSError, subprocess.CalledProcessError) as e:
        print("page_table.py: %s" % e, file=sys.stderr)
        return 1

    write_if_changed(args.out, text)
    if args.manifest:
        write_if_changed(args.manifest, "".join("%s\t%s\n" % (k, os.path.abspath(p))
                                                for k, p in sources))
    return 0


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


if __name__ == "__main__":
    sys.exit(main())
