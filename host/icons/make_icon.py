#!/usr/bin/env python3
"""Draws the host's icon, a submission page with a house on it, as two 16-colour XPM images
(32x32 and 16x16) for the program and the same two as PNG images for the desktop's icon theme.
Run it again after changing the drawing; the XPM and PNG files are committed."""

import struct
import zlib

# The 16 colours of the classic palette; '.' is transparent.
PALETTE = {
    ".": "None", "k": "#000000", "r": "#800000", "g": "#008000", "y": "#808000",
    "b": "#000080", "m": "#800080", "c": "#008080", "s": "#C0C0C0", "d": "#808080",
    "R": "#FF0000", "G": "#00FF00", "Y": "#FFFF00", "B": "#0000FF", "M": "#FF00FF",
    "C": "#00FFFF", "w": "#FFFFFF",
}


def canvas(size):
    return [["."] * size for _ in range(size)]


def rect(img, x0, y0, x1, y1, colour):
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            img[y][x] = colour


def page(img, x0, y0, x1, y1, fold):
    rect(img, x0, y0, x1, y1, "w")
    for y in range(y0, y1 + 1):
        img[y][x0] = img[y][x1] = "k"
    for x in range(x0, x1 + 1):
        img[y0][x] = img[y1][x] = "k"
    # The folded corner at the top right.
    for i in range(fold):
        for j in range(fold - i):
            img[y0 + i][x1 - j] = "."
        img[y0 + i][x1 - (fold - i)] = "k"
        img[y0 + fold][x1 - i] = "k"
        for j in range(i):
            img[y0 + i][x1 - fold + 1 + j] = "s"
    for i in range(fold + 1):
        img[y0 + i][x1 - fold] = "k"
    img[y0 + fold][x1] = "k"
    for y in range(y0 + fold, y1 + 1):
        img[y][x1] = "k"


def house(img, x0, y0, width, height, door):
    roof = width // 2
    for i in range(roof + 1):
        for x in range(x0 + roof - i, x0 + roof + i + 1):
            if 0 <= x - x0 < width:
                img[y0 + i][x] = "R"
        img[y0 + i][max(x0, x0 + roof - i)] = "r"
        img[y0 + i][min(x0 + width - 1, x0 + roof + i)] = "r"
    top = y0 + roof + 1
    rect(img, x0 + 1, top, x0 + width - 2, y0 + height - 1, "Y")
    for y in range(top, y0 + height):
        img[y][x0 + 1] = img[y][x0 + width - 2] = "y"
    for x in range(x0 + 1, x0 + width - 1):
        img[y0 + height - 1][x] = "y"
    mid = x0 + width // 2
    rect(img, mid - door // 2, y0 + height - 1 - door - door // 2, mid - door // 2 + door - 1,
         y0 + height - 2, "b")


def lines(img, x0, x1, ys):
    for y in ys:
        for x in range(x0, x1 + 1):
            img[y][x] = "d"


def tick(img, points):
    for x, y in points:
        img[y][x] = "g"


def write(img, name, path):
    used = sorted({c for row in img for c in row})
    with open(path, "w") as out:
        out.write("/* XPM */\n")
        out.write(f"static const char* const {name}[] = {{\n")
        out.write(f'"{len(img[0])} {len(img)} {len(used)} 1",\n')
        for c in used:
            out.write(f'"{c} c {PALETTE[c]}",\n')
        out.write(",\n".join(f'"{"".join(row)}"' for row in img))
        out.write("};\n")


def write_png(img, path):
    """The same picture as an 8-bit RGBA PNG (the icon theme's format); '.' is transparent."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = bytearray()
    for row in img:
        raw.append(0)  # no filter
        for c in row:
            colour = PALETTE[c]
            if colour == "None":
                raw += bytes(4)
            else:
                raw += bytes.fromhex(colour[1:]) + b"\xff"
    header = struct.pack(">IIBBBBB", len(img[0]), len(img), 8, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                  chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


big = canvas(32)
page(big, 4, 1, 27, 30, 6)
lines(big, 8, 18, [5, 8])
house(big, 8, 11, 17, 15, 4)
tick(big, [(19, 24), (20, 25), (21, 26), (22, 25), (23, 24), (24, 23), (25, 22), (26, 21),
           (20, 24), (21, 25), (22, 24), (23, 23), (24, 22), (25, 21), (26, 20)])
write(big, "cvbhost_32", "cvbhost-32.xpm")
write_png(big, "cvbhost-32.png")

small = canvas(16)
page(small, 2, 0, 13, 15, 3)
lines(small, 4, 8, [2])
house(small, 4, 5, 9, 9, 2)
write(small, "cvbhost_16", "cvbhost-16.xpm")
write_png(small, "cvbhost-16.png")
