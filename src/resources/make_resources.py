#!/usr/bin/env python3
"""Draws the relay's two pictures, pixel by pixel, so that every run gives the same bytes.

    icon.png     32 x 32, RGBA: the application icon (two arrows passing each other: a relay)
    picture.bmp  218 x 21, 24 bits per pixel: the face of the picture button

The picture button draws every pixel of exactly the picture's top-left colour as transparent,
so the banner's surroundings use that colour, and a faint shadow under the banner uses colours
one step away from it in a single component: those must stay visible.

Only the standard library is used. Run from anywhere: python3 make_resources.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

TRANSPARENT = (255, 246, 229)
NEAR = [(254, 246, 229), (255, 245, 229), (255, 246, 228)]

GLYPHS = {
    "V": ["X...X", "X...X", "X...X", "X...X", ".X.X.", ".X.X.", "..X.."],
    "E": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
    "X": ["X...X", "X...X", ".X.X.", "..X..", ".X.X.", "X...X", "X...X"],
    "A": [".XXX.", "X...X", "X...X", "XXXXX", "X...X", "X...X", "X...X"],
    "R": ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    "L": ["X....", "X....", "X....", "X....", "X....", "X....", "XXXXX"],
    "Y": ["X...X", "X...X", ".X.X.", "..X..", "..X..", "..X..", "..X.."],
    " ": [".....", ".....", ".....", ".....", ".....", ".....", "....."],
}


def lerp(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def inside_rounded(x, y, left, top, right, bottom, radius):
    """True when (x, y) lies in the rectangle [left, right] x [top, bottom] with rounded corners."""
    if x < left or x > right or y < top or y > bottom:
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius + radius // 2


def draw_arrows(put, left, top, colour):
    """Two arrows, one to the right above one to the left: 13 x 9 pixels."""
    for x in range(left, left + 10):
        put(x, top + 2, colour)
        put(x + 3, top + 6, colour)
    for d in range(1, 3):
        put(left + 9 - d, top + 2 - d, colour)
        put(left + 9 - d, top + 2 + d, colour)
        put(left + 3 + d, top + 6 - d, colour)
        put(left + 3 + d, top + 6 + d, colour)


def make_picture():
    width, height = 218, 21
    pixels = [[TRANSPARENT] * width for _ in range(height)]

    def put(x, y, colour):
        if 0 <= x < width and 0 <= y < height:
            pixels[y][x] = colour

    left, top, right, bottom, radius = 2, 1, 215, 19, 4
    border, upper, lower = (15, 35, 80), (52, 110, 185), (20, 52, 112)
    for y in range(height):
        for x in range(width):
            if inside_rounded(x, y, left, top, right, bottom, radius):
                edge = not (inside_rounded(x - 1, y, left, top, right, bottom, radius)
                            and inside_rounded(x + 1, y, left, top, right, bottom, radius)
                            and inside_rounded(x, y - 1, left, top, right, bottom, radius)
                            and inside_rounded(x, y + 1, left, top, right, bottom, radius))
                pixels[y][x] = border if edge else lerp(upper, lower, (y - top) / (bottom - top))

    # The faint shadow: near-but-not-equal colours, cycling through one-component differences.
    for i, x in enumerate(range(left + radius, right - radius + 1)):
        put(x, bottom + 1, NEAR[i % len(NEAR)])

    text = "VEXA RELAY"
    cell, scale = 6, 2
    text_width = (len(text) * cell - 1) * scale
    x0 = (width - text_width) // 2
    y0 = 3
    shadow, ink = (8, 22, 55), (250, 250, 250)
    for layer, (dx, colour) in enumerate(((1, shadow), (0, ink))):
        for n, ch in enumerate(text):
            for row, bits in enumerate(GLYPHS[ch]):
                for col, bit in enumerate(bits):
                    if bit != "X":
                        continue
                    for sy in range(scale):
                        for sx in range(scale):
                            put(x0 + (n * cell + col) * scale + sx + dx,
                                y0 + row * scale + sy + dx, colour)

    accent = (255, 170, 40)
    draw_arrows(put, 14, 6, accent)
    draw_arrows(put, width - 14 - 13, 6, accent)
    return width, height, pixels


def write_bmp(path, width, height, pixels):
    stride = (width * 3 + 3) & ~3
    body = bytearray()
    for y in range(height - 1, -1, -1):  # bottom-up rows
        row = bytearray()
        for r, g, b in pixels[y]:
            row += bytes((b, g, r))
        row += b"\0" * (stride - len(row))
        body += row
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(body), 0, 0, 14 + 40)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + body)


def make_icon():
    size = 32
    pixels = [[(0, 0, 0, 0)] * size for _ in range(size)]

    def put(x, y, colour):
        if 0 <= x < size and 0 <= y < size:
            pixels[y][x] = colour

    border, upper, lower = (15, 35, 80, 255), (52, 110, 185), (20, 52, 112)
    for y in range(size):
        for x in range(size):
            if inside_rounded(x, y, 1, 1, 30, 30, 6):
                edge = not (inside_rounded(x - 1, y, 1, 1, 30, 30, 6)
                            and inside_rounded(x + 1, y, 1, 1, 30, 30, 6)
                            and inside_rounded(x, y - 1, 1, 1, 30, 30, 6)
                            and inside_rounded(x, y + 1, 1, 1, 30, 30, 6))
                pixels[y][x] = border if edge else lerp(upper, lower, (y - 1) / 29) + (255,)

    white, accent = (250, 250, 250, 255), (255, 170, 40, 255)
    # Upper arrow to the right, lower arrow to the left; three pixels thick.
    for t in range(-1, 2):
        for x in range(6, 24):
            put(x, 11 + t, white)
            put(x + 2, 21 + t, accent)
        for d in range(1, 6):
            for w in range(0, 2):
                put(25 - d - w, 11 - d + t + 1, white)
                put(25 - d - w, 11 + d + t - 1, white)
                put(6 + d + w, 21 - d + t + 1, accent)
                put(6 + d + w, 21 + d + t - 1, accent)
    return size, pixels


def write_png(path, size, pixels):
    raw = bytearray()
    for row in pixels:
        raw += b"\0"
        for px in row:
            raw += bytes(px)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    write_bmp(os.path.join(HERE, "picture.bmp"), *make_picture())
    write_png(os.path.join(HERE, "icon.png"), *make_icon())
