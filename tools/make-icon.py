#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws the program icon (32 x 32 pixels, 16 colours) and writes it as
resources/nisaru.xpm and, pixel for pixel, as the scalable resources/nisaru.svg
and as resources/nisaru.png (the file that desktops install).
The picture: a mail envelope whose letter comes out as a page of text."""
import os
import struct
import zlib

W = H = 32
PALETTE = {  # the 16-colour VGA palette, as far as the picture uses it
    '.': None, 'k': '#000000', 'w': '#FFFFFF', 'g': '#C0C0C0', 'd': '#808080',
    'b': '#000080', 'B': '#0000FF', 'r': '#800000', 'R': '#FF0000', 'y': '#FFFF00',
}
grid = [['.'] * W for _ in range(H)]


def put(x, y, c):
    if 0 <= x < W and 0 <= y < H:
        grid[y][x] = c


def rect(x0, y0, x1, y1, fill, border=None):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            edge = x in (x0, x1) or y in (y0, y1)
            put(x, y, border if border and edge else fill)


def line(x0, y0, x1, y1, c):
    n = max(abs(x1 - x0), abs(y1 - y0))
    for i in range(n + 1):
        put(round(x0 + (x1 - x0) * i / n), round(y0 + (y1 - y0) * i / n), c)


# The envelope, with its flap and a red stamp.
rect(1, 3, 22, 18, 'w', 'k')
line(1, 3, 11, 11, 'd')
line(22, 3, 12, 11, 'd')
rect(17, 5, 20, 8, 'R', 'r')
# The page of text in front of it, with a folded corner.
rect(13, 11, 30, 30, 'w', 'k')
for y in range(11, 15):
    for x in range(27 + (y - 11), 31):
        put(x, y, '.')
line(26, 11, 30, 15, 'k')
rect(26, 11, 26, 15, 'k')
line(26, 15, 30, 15, 'k')
for y in range(12, 15):
    for x in range(27, 27 + (y - 11)):
        put(x, y, 'g')
# Lines of text: blue strokes, short and long like Japanese lines.
for y, (x0, x1) in zip(range(17, 30, 3), [(15, 24), (15, 28), (15, 27), (15, 21), (15, 28)]):
    for x in range(x0, x1 + 1):
        put(x, y, 'B' if (x - x0) % 3 != 2 else 'w')
# An arrow from the envelope into the page.
line(2, 23, 7, 23, 'b')
line(2, 24, 7, 24, 'b')
for i in range(4):
    line(8 + i, 20 + i, 8 + i, 27 - i, 'b')

used = sorted({c for row in grid for c in row})
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'resources')
with open(os.path.join(here, 'nisaru.xpm'), 'w') as f:
    f.write('/* XPM */\nstatic char *nisaru[] = {\n')
    f.write(f'"{W} {H} {len(used)} 1",\n')
    for c in used:
        f.write(f'"{c} c {PALETTE[c] or "None"}",\n')
    f.write(',\n'.join('"' + ''.join(row) + '"' for row in grid))
    f.write('\n};\n')
with open(os.path.join(here, 'nisaru.svg'), 'w') as f:
    f.write(f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {W} {H}" width="256" height="256" '
            'shape-rendering="crispEdges">\n')
    for y, row in enumerate(grid):
        x = 0
        while x < W:
            c = row[x]
            run = 1
            while x + run < W and row[x + run] == c:
                run += 1
            if PALETTE[c]:
                f.write(f'<rect x="{x}" y="{y}" width="{run}" height="1" fill="{PALETTE[c]}"/>\n')
            x += run
    f.write('</svg>\n')


# The PNG is an indexed image with the same colours, transparency included;
# it is written here so that neither the build nor a release needs an image tool.
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


index = {c: i for i, c in enumerate(used)}
plte = b''.join(bytes.fromhex((PALETTE[c] or '#000000')[1:]) for c in used)
trns = bytes(0 if PALETTE[c] is None else 255 for c in used)
rows = b''.join(b'\0' + bytes(index[c] for c in row) for row in grid)  # filter type 0 on every row
with open(os.path.join(here, 'nisaru.png'), 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n')
    f.write(chunk(b'IHDR', struct.pack('>IIBBBBB', W, H, 8, 3, 0, 0, 0)))  # 8-bit palette indices
    f.write(chunk(b'PLTE', plte))
    f.write(chunk(b'tRNS', trns))
    f.write(chunk(b'IDAT', zlib.compress(rows, 9)))
    f.write(chunk(b'IEND', b''))
