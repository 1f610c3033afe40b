#!/usr/bin/env bash
# Renders the bundle icons in icons/ from the logo ui/assets/pelmora.svg. Run it by hand after the
# logo changes and commit what it writes. Every size is flattened onto the logo's dark background,
# so each pixel is fully opaque (the trays show the 32x32 picture as it stands).
# Needs rsvg-convert (Debian: librsvg2-bin), ImageMagick's convert and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in rsvg-convert convert python3; do
  command -v "$tool" >/dev/null || { echo "make_icons.sh: $tool is missing" >&2; exit 1; }
done

svg=ui/assets/pelmora.svg
background='#01060c'
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for size in 16 32 48 64 128 256 512 1024; do
  rsvg-convert -w "$size" -h "$size" -b "$background" "$svg" -o "$tmp/render-$size.png"
  # Plain 8-bit RGBA without dates or other metadata, so the output is the same on every run.
  convert "$tmp/render-$size.png" -alpha off -alpha on -strip \
    -define png:exclude-chunks=date,time PNG32:"$tmp/$size.png"
done

mkdir -p icons
cp "$tmp/32.png" icons/32x32.png
cp "$tmp/128.png" icons/128x128.png
convert "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/256.png" icons/icon.ico

# The icns container: "icns", its total length, then (type, length, PNG) records.
python3 - "$tmp" icons/icon.icns <<'PY'
import struct, sys
folder, out = sys.argv[1], sys.argv[2]
records = [("icp4", 16), ("icp5", 32), ("icp6", 64), ("ic07", 128), ("ic08", 256), ("ic09", 512),
           ("ic10", 1024), ("ic11", 32), ("ic12", 64), ("ic13", 256), ("ic14", 512)]
body = b""
for kind, size in records:
    with open("%s/%d.png" % (folder, size), "rb") as f:
        png = f.read()
    body += kind.encode("ascii") + struct.pack(">I", len(png) + 8) + png
with open(out, "wb") as f:
    f.write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
echo "make_icons.sh: wrote icons/32x32.png icons/128x128.png icons/icon.icns icons/icon.ico"
