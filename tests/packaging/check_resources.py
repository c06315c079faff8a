#!/usr/bin/env python3
"""Checks the packaging resources as the platforms will read them.

Renders the icons with packaging/make-icons.sh, compiles the Windows resource
script with the mingw-w64 resource compiler into a .res file and decodes that
file (resource headers, icon group, VS_VERSIONINFO tree, manifest), then checks
the Linux desktop entry.

Usage: check_resources.py SOURCE_DIR WORK_DIR
"""

import configparser
import os
import shutil
import struct
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET
import zlib

SRC = ""
WORK = ""
NAME = "vortanexa-uploader"
SIZES = [256, 128, 64, 48, 32, 16]  # the order of the images in the icon group
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def run(*cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" %
                             (" ".join(cmd), proc.returncode, proc.stdout, proc.stderr))
    return proc.stdout


def read(path):
    with open(path, "rb") as f:
        return f.read()


def hicolor_png(size):
    return os.path.join(WORK, "icons", "hicolor", "%dx%d" % (size, size), "apps", NAME + ".png")


# --- PNG -------------------------------------------------------------------


def png_header(data):
    """(width, height, bit depth, colour type) from the IHDR chunk."""
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise AssertionError("not a PNG stream")
    return struct.unpack(">IIBB", data[16:26])


def png_rgba_rows(data):
    """Decodes an 8-bit RGBA, non-interlaced PNG into rows of (r, g, b, a)."""
    width, height, depth, colour = png_header(data)
    if (depth, colour, data[28]) != (8, 6, 0):
        raise AssertionError("expected 8-bit RGBA without interlace")
    idat, pos = b"", 8
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IDAT":
            idat += data[pos + 8:pos + 8 + length]
        pos += 12 + length
    raw, stride, bpp = zlib.decompress(idat), width * 4, 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        ftype, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * 4:x * 4 + 4]) for x in range(width)])
        prev = line
    return rows


# --- .res ------------------------------------------------------------------


def res_id(data, pos):
    """A resource type or name: an ordinal (0xFFFF, n) or a UTF-16 string."""
    if struct.unpack_from("<H", data, pos)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def parse_res(data):
    """Returns [(type, name, language, data)] of a 32-bit .res file."""
    resources, pos = [], 0
    while pos < len(data):
        size, header = struct.unpack_from("<II", data, pos)
        rtype, p = res_id(data, pos + 8)
        rname, p = res_id(data, p)
        p = (p + 3) & ~3
        _, _, lang = struct.unpack_from("<IHH", data, p)
        body = data[pos + header:pos + header + size]
        if not (rtype == 0 and size == 0):  # the empty entry that marks a 32-bit file
            resources.append((rtype, rname, lang, body))
        pos = (pos + header + size + 3) & ~3
    return resources


def parse_version_block(data, pos=0):
    """One node of the VS_VERSIONINFO tree: (key, value type, value, children, end)."""
    length, value_len, vtype = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    p = pos + 6
    key_end = p
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[p:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    if vtype == 1:  # text: value_len counts UTF-16 units, terminator included
        value = data[p:p + value_len * 2]
        if value_len and value[-2:] != b"\0\0":
            raise AssertionError("text value of %r is not terminated" % key)
        value = value[:-2].decode("utf-16-le")
        p += value_len * 2
    else:
        value = data[p:p + value_len]
        p += value_len
    children = []
    p = (p + 3) & ~3
    while p < end:
        child = parse_version_block(data, p)
        children.append(child)
        p = (child[4] + 3) & ~3
    return key, vtype, value, children, end


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        run("sh", os.path.join(SRC, "packaging", "make-icons.sh"), os.path.join(WORK, "icons"))
        cls.res_path = os.path.join(WORK, NAME + ".res")
        # The script includes no system header, so the host preprocessor serves;
        # the mingw-w64 C compiler that windres would call is not needed.
        run("x86_64-w64-mingw32-windres", "--preprocessor=cpp",
            "--preprocessor-arg=-DRC_INVOKED", "-I", os.path.join(WORK, "icons"),
            "-O", "res", "-i", os.path.join(SRC, "packaging", "windows", NAME + ".rc"),
            "-o", cls.res_path)
        cls.resources = parse_res(read(cls.res_path))

    def find(self, rtype, rname=None):
        return [r for r in self.resources if r[0] == rtype and (rname is None or r[1] == rname)]

    def test_every_resource_is_language_neutral(self):
        self.assertEqual(sorted({r[0] for r in self.resources}),
                         [RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST])
        for rtype, rname, lang, _ in self.resources:
            self.assertEqual(lang, 0, "resource %r/%r" % (rtype, rname))

    def test_icon_images_are_32_bit_pngs_of_each_size(self):
        for size in SIZES:
            with self.subTest(size=size):
                width, height, depth, colour = png_header(read(hicolor_png(size)))
                self.assertEqual((width, height), (size, size))
                self.assertEqual((depth, colour), (8, 6), "8-bit RGBA is 32 bits a pixel")
        scalable = os.path.join(WORK, "icons", "hicolor", "scalable", "apps", NAME + ".svg")
        self.assertEqual(read(scalable), read(os.path.join(SRC, "packaging", NAME + ".svg")))

    def test_logo_is_a_blue_rounded_square_with_four_bars(self):
        rows = png_rgba_rows(read(hicolor_png(256)))
        blue, dark = (0x4F, 0xC3, 0xF7, 0xFF), (0x1A, 0x1A, 0x2E, 0xFF)
        self.assertEqual(rows[0][0][3], 0, "a rounded corner leaves the corner pixel clear")
        self.assertEqual(rows[128][250], blue)
        self.assertEqual(rows[0][128], blue, "the square fills the whole side")
        # Bars are runs of rows holding dark pixels: [last row, left, right].
        bars = []
        for y in range(256):
            dark_x = [x for x, px in enumerate(rows[y]) if px == dark]
            if not dark_x:
                continue
            if not bars or bars[-1][0] != y - 1:
                bars.append([y, dark_x[0], dark_x[-1]])
            bars[-1] = [y, min(bars[-1][1], dark_x[0]), max(bars[-1][2], dark_x[-1])]
        self.assertEqual(len(bars), 4, bars)
        self.assertEqual(len({b[1] for b in bars}), 1, "bars share one left edge: %r" % bars)
        lengths = [b[2] - b[1] for b in bars]
        self.assertEqual(lengths[0], lengths[2])
        self.assertGreater(lengths[0], lengths[1])
        self.assertGreater(lengths[1], lengths[3])

    def test_ico_file_holds_the_six_pngs_in_order(self):
        ico = read(os.path.join(WORK, "icons", NAME + ".ico"))
        self.assertEqual(struct.unpack_from("<HHH", ico, 0), (0, 1, len(SIZES)))
        for i, size in enumerate(SIZES):
            with self.subTest(size=size):
                w, h, colours, _, planes, bits, length, offset = struct.unpack_from(
                    "<BBBBHHII", ico, 6 + 16 * i)
                self.assertEqual((w or 256, h or 256, colours, planes, bits),
                                 (size, size, 0, 1, 32))
                self.assertEqual(ico[offset:offset + length], read(hicolor_png(size)),
                                 "stored as the raw PNG")

    def test_icon_group_points_at_the_png_images(self):
        groups = self.find(RT_GROUP_ICON)
        self.assertEqual([g[1] for g in groups], [1])
        group = groups[0][3]
        self.assertEqual(struct.unpack_from("<HHH", group, 0), (0, 1, len(SIZES)))
        self.assertEqual(len(group), 6 + 14 * len(SIZES))
        icons = {r[1]: r[3] for r in self.find(RT_ICON)}
        self.assertEqual(len(icons), len(SIZES))
        for i, size in enumerate(SIZES):
            with self.subTest(size=size):
                w, h, colours, _, planes, bits, length, icon_id = struct.unpack_from(
                    "<BBBBHHIH", group, 6 + 14 * i)
                self.assertEqual((w or 256, h or 256, colours, planes, bits),
                                 (size, size, 0, 1, 32))
                image = icons[icon_id]
                self.assertEqual(length, len(image))
                self.assertEqual(png_header(image)[:2], (size, size))
                self.assertEqual(image, read(hicolor_png(size)))

    def test_version_resource(self):
        versions = self.find(RT_VERSION)
        self.assertEqual([v[1] for v in versions], [1])
        key, _, fixed, children, end = parse_version_block(versions[0][3])
        self.assertEqual(key, "VS_VERSION_INFO")
        self.assertEqual(end, len(versions[0][3]))

        (signature, _, file_ms, file_ls, product_ms, product_ls, flags_mask, flags, file_os,
         file_type, file_subtype, _, _) = struct.unpack("<13I", fixed)
        self.assertEqual(signature, 0xFEEF04BD)
        self.assertEqual((file_ms, file_ls), (0x00010000, 0), "file version 1.0.0.0")
        self.assertEqual((product_ms, product_ls), (0x00010000, 0), "product version 1.0.0.0")
        self.assertEqual((flags_mask, flags), (0x3F, 0))
        self.assertEqual(file_os, 0x00040004, "VOS_NT_WINDOWS32")
        self.assertEqual((file_type, file_subtype), (1, 0), "VFT_APP")

        blocks = {c[0]: c for c in children}
        self.assertEqual(sorted(blocks), ["StringFileInfo", "VarFileInfo"])
        tables = blocks["StringFileInfo"][3]
        self.assertEqual([t[0] for t in tables], ["000004b0"], "language neutral, code page 1200")
        strings = {s[0]: s[2] for s in tables[0][3]}
        self.assertEqual(strings, {
            "CompanyName": "vortanexa-uploader",
            "FileDescription": "vortanexa-uploader",
            "ProductName": "vortanexa-uploader",
            "ProductVersion": "1.0.0",
        })
        variables = blocks["VarFileInfo"][3]
        self.assertEqual([(v[0], v[1]) for v in variables], [("Translation", 0)])
        self.assertEqual(struct.unpack("<HH", variables[0][2]), (0, 1200))

    def test_manifest(self):
        manifests = self.find(RT_MANIFEST)
        self.assertEqual([m[1] for m in manifests], [1], "the process manifest has id 1")
        text = manifests[0][3]
        self.assertEqual(text, read(os.path.join(SRC, "packaging", "windows", NAME + ".manifest")))

        asm1, asm3 = "{urn:schemas-microsoft-com:asm.v1}", "{urn:schemas-microsoft-com:asm.v3}"
        compat = "{urn:schemas-microsoft-com:compatibility.v1}"
        root = ET.fromstring(text)
        self.assertEqual(root.tag, asm1 + "assembly")
        identity = root.find(asm1 + "assemblyIdentity")
        self.assertEqual((identity.get("version"), identity.get("processorArchitecture")),
                         ("1.0.0.0", "*"))

        supported = [e.get("Id") for e in root.iter(compat + "supportedOS")]
        self.assertEqual(sorted(supported), sorted([
            "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
            "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
            "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
            "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and later
        ]))

        settings = root.find(asm3 + "application/" + asm3 + "windowsSettings")
        aware = settings.find("{http://schemas.microsoft.com/SMI/2005/WindowsSettings}dpiAware")
        awareness = settings.find(
            "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}dpiAwareness")
        self.assertEqual(aware.text, "true")
        self.assertEqual(awareness.text, "permonitorv2,system")

        level = root.find(asm3 + "trustInfo/" + asm3 + "security/" + asm3 +
                          "requestedPrivileges/" + asm3 + "requestedExecutionLevel")
        self.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))

        deps = [e.attrib for e in root.findall(
            asm1 + "dependency/" + asm1 + "dependentAssembly/" + asm1 + "assemblyIdentity")]
        self.assertEqual(deps, [{
            "type": "win32", "name": "Microsoft.Windows.Common-Controls",
            "version": "6.0.0.0", "processorArchitecture": "*",
            "publicKeyToken": "6595b64144ccf1df", "language": "*",
        }])


def desktop_entry_path():
    return os.path.join(SRC, "packaging", "linux", NAME + ".desktop")


class DesktopEntry(unittest.TestCase):
    def test_desktop_entry(self):
        raw = read(desktop_entry_path())
        self.assertTrue(raw.isascii(), "texts are written without accents")
        parser = configparser.RawConfigParser(delimiters=("=",))
        parser.optionxform = str  # keys are case-sensitive
        parser.read_string(raw.decode("ascii"))
        entry = parser["Desktop Entry"]
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Name"], "Vortanexa")
        self.assertEqual(entry["Exec"], NAME)
        self.assertEqual(entry["Icon"], NAME, "the name of the hicolor icons")
        self.assertEqual(entry["StartupWMClass"], NAME, "the window class the shell sets")
        # One main category (Office), so menus list the entry once; Finance
        # is an additional category under it.
        self.assertEqual(entry["Categories"], "Office;Finance;")
        self.assertTrue(entry["Comment"])

    def test_desktop_entry_validates(self):
        if not shutil.which("desktop-file-validate"):
            self.skipTest("desktop-file-validate not installed (desktop-file-utils); "
                          "the entry is not validated")
        # Hints (two main categories, say) go to the output with exit 0.
        self.assertEqual(run("desktop-file-validate", desktop_entry_path()), "")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    SRC, WORK = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
