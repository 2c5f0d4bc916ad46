#!/usr/bin/env python3
"""Draws the tray icon, tray/icon.png: a 32x32 RGBA PNG of a rounded blue square that holds
a light monitor and, in front of it, a handheld device sending wireless arcs.

Only the standard library is used (shapes sampled 8x8 per pixel for smooth edges, PNG
written with zlib), so the picture can be redrawn anywhere: python3 tray/draw_icon.py
"""
import math
import os
import struct
import zlib

SIZE = 32
SAMPLES = 8  # per axis, per pixel

BLUE = (37, 99, 235)
BLUE_DARK = (29, 78, 216)
LIGHT = (241, 245, 249)
SCREEN = (191, 219, 254)
DEVICE = (15, 23, 42)


def rounded_rect(x, y, left, top, right, bottom, radius):
    """True when (x, y) lies in the rectangle with corners rounded by `radius`."""
    if x < left or x > right or y < top or y > bottom:
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius**2


def arc(x, y, cx, cy, radius, width, start_deg, end_deg):
    """True on a ring of `width` around (cx, cy) between two angles (0 = right, counter-clockwise)."""
    dx, dy = x - cx, cy - y
    d = math.hypot(dx, dy)
    if abs(d - radius) > width / 2:
        return False
    angle = math.degrees(math.atan2(dy, dx)) % 360
    return start_deg <= angle <= end_deg


def layers(x, y):
    """The colour at a point, top layer first, or None for transparent."""
    # Handheld device, lower right, in front of the monitor, with a light rim.
    if rounded_rect(x, y, 16.5, 13.0, 24.5, 27.0, 1.6):
        if rounded_rect(x, y, 17.5, 14.0, 23.5, 26.0, 1.0):
            if rounded_rect(x, y, 18.5, 15.5, 22.5, 23.5, 0.4):
                return SCREEN
            return DEVICE
        return LIGHT
    # Wireless arcs rising from the device's upper right corner.
    for radius in (3.0, 5.5):
        if arc(x, y, 24.0, 12.5, radius, 1.5, 5, 85):
            return LIGHT
    # Monitor: light frame, pale screen, stand and foot.
    if rounded_rect(x, y, 4.0, 6.0, 21.0, 18.5, 1.2):
        if rounded_rect(x, y, 5.5, 7.5, 19.5, 17.0, 0.4):
            return SCREEN
        return LIGHT
    if 10.5 <= x <= 13.5 and 18.5 <= y <= 21.5:
        return LIGHT
    if rounded_rect(x, y, 7.5, 21.0, 16.5, 23.0, 0.8):
        return LIGHT
    # Background: rounded blue square, a little darker towards the bottom.
    if rounded_rect(x, y, 1.0, 1.0, 31.0, 31.0, 6.0):
        t = y / SIZE
        return tuple(round(a + (b - a) * t) for a, b in zip(BLUE, BLUE_DARK))
    return None


def pixel(px, py):
    total = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            colour = layers(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            if colour is not None:
                for i in range(3):
                    total[i] += colour[i]
                total[3] += 1
    n = SAMPLES * SAMPLES
    if total[3] == 0:
        return (0, 0, 0, 0)
    return tuple(round(total[i] / total[3]) for i in range(3)) + (round(255 * total[3] / n),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "icon.png")
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
