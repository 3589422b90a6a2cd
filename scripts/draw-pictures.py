#!/usr/bin/env python3
"""Draws the program's own pictures (logo, tray icon, close mark, window skin,
default user picture, the desktop's themed icons) and writes them under resources/. Standard library only;
run it again after changing a drawing and commit what it writes."""
import math
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")


def png(path, width, height, pixel):
    """pixel(x, y) -> (r, g, b, a) for the centre of each pixel, 4x4 supersampled."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(4):
                for sx in range(4):
                    r, g, b, a = pixel(x + (sx + 0.5) / 4, y + (sy + 0.5) / 4)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / 16
            if acc[3] > 0:
                rows += bytes(int(round(acc[i] / acc[3])) for i in range(3))
            else:
                rows += b"\0\0\0"
            rows.append(int(round(alpha * 255)))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        out.write(chunk(b"IEND", b""))


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def rounded(x, y, w, h, r):
    """Inside a rounded rectangle from (0,0) to (w,h)?"""
    cx = min(max(x, r), w - r)
    cy = min(max(y, r), h - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and 0 <= x <= w and 0 <= y <= h


NAVY = (22, 48, 84, 1.0)
TEAL = (32, 178, 170, 1.0)
AMBER = (250, 186, 64, 1.0)
WHITE = (240, 244, 248, 1.0)
CLEAR = (0, 0, 0, 0.0)


def logo(size):
    """A camera lens on a rounded tile, with the sun's arc that names the product."""
    s = float(size)

    def pixel(x, y):
        u, v = x / s, y / s
        if not rounded(u, v, 1.0, 1.0, 0.2):
            return CLEAR
        d = math.hypot(u - 0.5, v - 0.54)
        if d < 0.09:
            return WHITE
        if d < 0.2:
            return mix(TEAL, NAVY, (d - 0.09) / 0.2)
        if 0.26 < d < 0.33 and v < 0.54:
            return AMBER
        if d < 0.26:
            return (14, 30, 54, 1.0)
        return mix(NAVY, (34, 70, 118, 1.0), v)

    return pixel


def logo_svg(path):
    """The logo of logo() as a scalable picture, shape for shape."""
    hexa = lambda c: "#%02x%02x%02x" % tuple(int(round(v)) for v in c[:3])
    arc_r = 0.295
    arc = "M %.4f 54 A %.4f %.4f 0 0 1 %.4f 54" % (50 - arc_r * 100, arc_r * 100, arc_r * 100, 50 + arc_r * 100)
    text = f"""<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 100 100">
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="{hexa(NAVY)}"/>
      <stop offset="1" stop-color="{hexa((34, 70, 118))}"/>
    </linearGradient>
    <radialGradient id="lens" cx="50" cy="54" r="20" gradientUnits="userSpaceOnUse">
      <stop offset="0.45" stop-color="{hexa(TEAL)}"/>
      <stop offset="1" stop-color="{hexa(mix(TEAL, NAVY, 0.55))}"/>
    </radialGradient>
  </defs>
  <rect width="100" height="100" rx="20" fill="url(#tile)"/>
  <path d="{arc}" fill="none" stroke="{hexa(AMBER)}" stroke-width="7"/>
  <circle cx="50" cy="54" r="26" fill="#0e1e36"/>
  <circle cx="50" cy="54" r="20" fill="url(#lens)"/>
  <circle cx="50" cy="54" r="9" fill="{hexa(WHITE)}"/>
</svg>
"""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def close_mark(size):
    s = float(size)

    def pixel(x, y):
        u, v = x / s - 0.5, y / s - 0.5
        if max(abs(u), abs(v)) > 0.32:
            return CLEAR
        if abs(u - v) < 0.09 or abs(u + v) < 0.09:
            return (212, 212, 212, 1.0)
        return CLEAR

    return pixel


def window_skin(width, height, band):
    """The main window's background: a tool-bar band above the page area, with a frame."""

    def pixel(x, y):
        if x < 1 or y < 1 or x > width - 1 or y > height - 1:
            return (58, 74, 96, 1.0)
        if y < band:
            return mix((30, 58, 96, 1.0), (22, 44, 74, 1.0), y / band)
        return (236, 239, 243, 1.0)

    return pixel


def avatar(size):
    s = float(size)

    def pixel(x, y):
        u, v = x / s - 0.5, y / s - 0.5
        if math.hypot(u, v) > 0.5:
            return CLEAR
        if math.hypot(u, v + 0.12) < 0.17 or (v > 0.12 and math.hypot(u, v - 0.45) < 0.3):
            return WHITE
        return (120, 140, 168, 1.0)

    return pixel


def main():
    compiled = os.path.join(ROOT, "skin", "bin", "skin")
    png(os.path.join(compiled, "Sunvale.png"), 32, 32, logo(32))
    png(os.path.join(compiled, "72x72.png"), 72, 72, logo(72))
    png(os.path.join(compiled, "close.png"), 16, 16, close_mark(16))
    beside = os.path.join(ROOT, "program")
    png(os.path.join(beside, "bg.png"), 24, 100, window_skin(24, 100, 50))
    png(os.path.join(beside, "skin", "Sunvale.png"), 48, 48, logo(48))
    png(os.path.join(beside, "skin", "avatar.png"), 64, 64, avatar(64))
    # The desktop entry's icon, in the hicolor theme at the sizes desktops ask for.
    hicolor = os.path.join(ROOT, "desktop", "icons", "hicolor")
    for size in (16, 22, 24, 32, 48, 64, 128, 256):
        png(os.path.join(hicolor, "%dx%d" % (size, size), "apps", "ovantis.png"), size, size, logo(size))
    logo_svg(os.path.join(hicolor, "scalable", "apps", "ovantis.svg"))


if __name__ == "__main__":
    main()
