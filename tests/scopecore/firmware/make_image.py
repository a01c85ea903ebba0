#!/usr/bin/env python3
"""Writes a synthetic firmware image for the virtual instrument as Intel HEX.

The instrument's real images are not part of ScopeSuite. This one has the
same shape: code in the first application pages (from page 9), erased pages
after it, and the version stamp in the last two bytes of the family's last
page (major, then minor). The virtual instrument also reads a copy of the
version and the date from bytes 505..509 of that page, because the host
erases the stamp before writing (it is where the device keeps its
validation signature).

  make_image.py --family orvx2 --version 2.6 --date 01/12/26 OUT.hex
  make_image.py --family ofull --version 1.8 --name-only   # prints the file name

The output uses only what ScopeCore's loader accepts: 16-byte data records
with 16-bit addresses, upper-case digits, CR LF line ends, one end record.
"""
import argparse
import random
import sys

PAGE = 512
FIRST_APPLICATION_PAGE = 9
# family -> (image name, last page)
FAMILIES = {
    "ofull": ("RCDATA_osc_usb15_enc", 27),
    "oltde": ("RCDATA_osc_usb15_enc", 27),
    "orvx2": ("RCDATA_k2_usb15_enc", 123),
    "orv25": ("RCDATA_k2_usb15_enc", 123),
}


def build(last_page, major, minor, day, month, year, seed, code_pages):
    image = bytearray([0xFF]) * ((last_page + 1) * PAGE)
    rng = random.Random(seed)
    for p in range(FIRST_APPLICATION_PAGE, min(FIRST_APPLICATION_PAGE + code_pages, last_page)):
        if p == FIRST_APPLICATION_PAGE + 3:
            continue  # an erased page inside the code, as a linker may leave one
        for i in range(PAGE):
            image[p * PAGE + i] = rng.randrange(256)
    last = last_page * PAGE
    image[last + 505:last + 510] = bytes([day, month, year, major, minor])
    image[last + 510] = major
    image[last + 511] = minor
    return image


def record(address, rtype, data):
    body = bytes([len(data), address >> 8, address & 0xFF, rtype]) + bytes(data)
    checksum = (-sum(body)) & 0xFF
    return ":" + body.hex().upper() + "%02X" % checksum + "\r\n"


def to_hex(image):
    out = []
    for at in range(0, len(image), 16):
        chunk = image[at:at + 16]
        # Erased lines are left out (they read 0xFF), except the very last
        # one, which fixes the length of the image.
        if all(b == 0xFF for b in chunk) and at + 16 < len(image):
            continue
        out.append(record(at, 0, chunk))
    out.append(":00000001FF\r\n")
    return "".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--family", required=True, choices=sorted(FAMILIES))
    ap.add_argument("--version", required=True, help="major.minor, e.g. 2.6")
    ap.add_argument("--date", default="01/12/26", help="DD/MM/YY (the virtual instrument reports it)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--code-pages", type=int, default=8)
    ap.add_argument("--name-only", action="store_true", help="print the image's file name and stop")
    ap.add_argument("out", nargs="?", help="output file (default: standard output)")
    args = ap.parse_args()
    name, last_page = FAMILIES[args.family]
    if args.name_only:
        print(name + ".hex")
        return 0
    try:
        major, minor = (int(x) for x in args.version.split("."))
        day, month, year = (int(x) for x in args.date.split("/"))
    except ValueError:
        ap.error("version is major.minor and date DD/MM/YY, in numbers")
    for v in (major, minor, day, month, year):
        if not 0 <= v <= 255:
            ap.error("every version and date field must be 0..255")
    if (major, minor) == (0xFF, 0xFF):
        ap.error("255.255 reads as an erased stamp")
    text = to_hex(build(last_page, major, minor, day, month, year, args.seed, args.code_pages))
    if args.out:
        with open(args.out, "w", newline="") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
