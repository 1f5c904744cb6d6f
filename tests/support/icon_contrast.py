#!/usr/bin/env python3
"""How well an icon on a screenshot stands out from what lies behind it.

    icon_contrast.py PICTURE X Y WIDTH HEIGHT [--min RATIO]

Looks at the box of the picture at (X, Y) of WIDTH x HEIGHT pixels that holds the icon with some
of its background around it. The background is the colour most common on the box's edge; the
icon's pixels are the others. Each has its contrast with the background (WCAG 2: relative
luminance, (lighter + 0.05) / (darker + 0.05)). The icon's contrast R is the one that a quarter of
its pixels reach or pass: the contrast of its strokes, or, for strokes in a border of another
colour, of whichever of the two stands out (a panel scales the icon, so its edges blend into the
background and no single colour can stand for the strokes). Prints the background, the colour of
the pixel at that place (the stroke colour measured), and "contrast R". With --min, exits 1 when R
is below RATIO. Reads the pixels with ImageMagick's convert.
"""
import argparse
import subprocess
import sys
from collections import Counter


def luminance(rgb):
    def linear(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def read_box(picture, x, y, width, height):
    raw = subprocess.run(
        ["convert", picture, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "-depth", "8",
         "rgb:-"], check=True, capture_output=True).stdout
    if len(raw) != width * height * 3:
        sys.exit(f"icon_contrast: the box lies outside {picture}")
    return [[tuple(raw[(row * width + col) * 3:(row * width + col) * 3 + 3])
             for col in range(width)] for row in range(height)]


def measure(rows):
    """(background, stroke colour or None, contrast, number of icon pixels)."""
    height, width = len(rows), len(rows[0])
    edge = [rows[r][c] for r in range(height) for c in range(width)
            if r in (0, height - 1) or c in (0, width - 1)]
    background = Counter(edge).most_common(1)[0][0]
    icon = [p for row in rows for p in row
            if sum(abs(p[k] - background[k]) for k in range(3)) > 24]
    if not icon:
        return background, None, 1.0, 0
    ranked = sorted(icon, key=lambda p: contrast(p, background), reverse=True)
    stroke = ranked[(len(ranked) - 1) // 4]
    return background, stroke, contrast(stroke, background), len(icon)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("picture")
    parser.add_argument("box", nargs=4, type=int, metavar="N")
    parser.add_argument("--min", type=float)
    args = parser.parse_args()
    background, stroke, ratio, pixels = measure(read_box(args.picture, *args.box))
    print("background #%02x%02x%02x" % background)
    if stroke is None:
        print("no icon in the box")
    else:
        print("stroke #%02x%02x%02x (%d icon pixels)" % (*stroke, pixels))
    print("contrast %.2f" % ratio)
    if args.min is not None and ratio < args.min:
        sys.exit(1)


if __name__ == "__main__":
    main()
