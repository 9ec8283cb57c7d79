#!/usr/bin/env python3
"""Draws the program icon (a rounded teal square with a white "t") as a Windows .ico file."""
import struct
import sys


def pixel(x, y, size):
    """RGBA of one pixel; coordinates in a 0..1 square, y downwards."""
    u, v = (x + 0.5) / size, (y + 0.5) / size
    r = 0.22  # corner radius
    cx = min(max(u, r), 1 - r)
    cy = min(max(v, r), 1 - r)
    d = ((u - cx) ** 2 + (v - cy) ** 2) ** 0.5
    if d > r:
        return (0, 0, 0, 0)
    # The letter: a vertical stem, a cross bar and a foot turning right.
    stem = 0.40 <= u <= 0.54 and 0.18 <= v <= 0.78
    bar = 0.26 <= u <= 0.72 and 0.34 <= v <= 0.46
    foot = 0.40 <= u <= 0.72 and 0.68 <= v <= 0.80
    if stem or bar or foot:
        return (255, 255, 255, 255)
    shade = int(40 * v)
    return (18 + shade // 2, 150 - shade, 136 - shade // 2, 255)


def image(size):
    rows = []
    for y in range(size - 1, -1, -1):  # BMP rows run bottom-up
        row = b"".join(struct.pack("BBBB", b, g, r, a)
                       for r, g, b, a in (pixel(x, y, size) for x in range(size)))
        rows.append(row)
    xor = b"".join(rows)
    mask_row = ((size + 31) // 32) * 4
    and_mask = b"\0" * (mask_row * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(and_mask),
                         0, 0, 0, 0)
    return header + xor + and_mask


def main(out):
    sizes = [16, 24, 32, 48, 64]
    images = [image(s) for s in sizes]
    data = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, img in zip(sizes, images):
        data += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(out, "wb") as f:
        f.write(data + b"".join(images))


if __name__ == "__main__":
    main(sys.argv[1])
