#include "tests/testlib/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace vx::ziptest {

std::string Hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::expected<Layout, std::string> ParseLayout(const std::string& zip) {
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  Layout L;
  if (zip.size() < 22) return fail("shorter than an end record");
  uint64_t endAt = zip.size() - 22;
  ByteReader e(zip, endAt);
  if (e.U32() != 0x06054b50) return fail("no end record in the last 22 bytes");
  L.end = {e.U16(), e.U16(), e.U16(), e.U16(), e.U32(), e.U32(), e.U16()};
  L.cdOffset = L.end.cdOffset;
  L.cdSize = L.end.cdSize;
  uint64_t entries = L.end.entries;
  uint64_t cdEnd = endAt;
  if (endAt >= 20 + 56 && ByteReader(zip, endAt - 20).U32() == 0x07064b50) {
    ByteReader loc(zip, endAt - 20 + 4);
    End64Records z;
    z.locatorDisk = loc.U32();
    z.locatorOffset = loc.U64();
    z.locatorDisks = loc.U32();
    if (z.locatorOffset != endAt - 20 - 56) return fail("ZIP64 locator points elsewhere");
    ByteReader r(zip, z.locatorOffset);
    if (r.U32() != 0x06064b50) return fail("no ZIP64 end record before the locator");
    z.recordSize = r.U64();
    z.madeBy = r.U16();
    z.version = r.U16();
    z.disk = r.U32();
    z.cdDisk = r.U32();
    z.entriesOnDisk = r.U64();
    z.entries = r.U64();
    z.cdSize = r.U64();
    z.cdOffset = r.U64();
    L.cdOffset = z.cdOffset;
    L.cdSize = z.cdSize;
    entries = z.entries;
    cdEnd = z.locatorOffset;
    L.end64 = z;
  }
  if (L.cdOffset + L.cdSize != cdEnd)
    return fail("central directory does not end at the end records");

  ByteReader c(zip, L.cdOffset);
  for (uint64_t i = 0; i < entries; ++i) {
    Entry en;
    CentralRecord& r = en.central;
    if (c.U32() != 0x02014b50)
      return fail("central record " + std::to_string(i) + ": bad signature");
    r.madeBy = c.U16();
    r.version = c.U16();
    r.flags = c.U16();
    r.method = c.U16();
    r.time = c.U16();
    r.date = c.U16();
    r.crc = c.U32();
    r.compressedSize32 = c.U32();
    r.uncompressedSize32 = c.U32();
    uint16_t nameLen = c.U16(), extraLen = c.U16();
    r.commentLen = c.U16();
    r.diskStart = c.U16();
    r.internalAttrs = c.U16();
    r.externalAttrs = c.U32();
    r.offset32 = c.U32();
    r.name = c.Bytes(nameLen);
    r.extra = c.Bytes(extraLen);
    c.Bytes(r.commentLen);
    if (!c.ok()) return fail("central record " + std::to_string(i) + ": truncated");
    r.uncompressedSize = r.uncompressedSize32;
    r.compressedSize = r.compressedSize32;
    r.offset = r.offset32;
    for (ByteReader x(r.extra, 0); x.at() < r.extra.size();) {
      uint16_t id = x.U16(), len = x.U16();
      std::string body = x.Bytes(len);
      if (!x.ok()) return fail("central record " + std::to_string(i) + ": bad extra field");
      if (id != 0x0001) continue;
      ByteReader b(body, 0);
      if (r.uncompressedSize32 == 0xFFFFFFFF) r.uncompressedSize = b.U64();
      if (r.compressedSize32 == 0xFFFFFFFF) r.compressedSize = b.U64();
      if (r.offset32 == 0xFFFFFFFF) r.offset = b.U64();
      if (!b.ok() || b.at() != body.size()) return fail("ZIP64 field does not match its header");
    }
    L.entries.push_back(std::move(en));
  }
  if (c.at() != cdEnd) return fail("central directory size does not match its records");

  uint64_t expectAt = 0;
  for (size_t i = 0; i < L.entries.size(); ++i) {
    Entry& en = L.entries[i];
    std::string where = "entry " + std::to_string(i) + " (" + en.central.name + "): ";
    en.localOffset = en.central.offset;
    if (en.localOffset != expectAt) {
      return fail(where + "local header at " + Hex(en.localOffset) + ", expected " + Hex(expectAt));
    }
    ByteReader l(zip, en.localOffset);
    LocalHeader& h = en.local;
    h.sig = l.U32();
    h.version = l.U16();
    h.flags = l.U16();
    h.method = l.U16();
    h.time = l.U16();
    h.date = l.U16();
    h.crc = l.U32();
    h.compressedSize = l.U32();
    h.uncompressedSize = l.U32();
    uint16_t nameLen = l.U16();
    h.extraLen = l.U16();
    h.name = l.Bytes(nameLen);
    l.Bytes(h.extraLen);
    if (!l.ok() || h.sig != 0x04034b50) return fail(where + "bad local header");
    en.dataOffset = l.at();
    bool wide =
        en.central.compressedSize >= 0xFFFFFFFF || en.central.uncompressedSize >= 0xFFFFFFFF;
    ByteReader d(zip, en.dataOffset + en.central.compressedSize);
    Descriptor& dd = en.descriptor;
    dd.sig = d.U32();
    dd.crc = d.U32();
    dd.compressedSize = wide ? d.U64() : d.U32();
    dd.uncompressedSize = wide ? d.U64() : d.U32();
    dd.length = wide ? 24 : 16;
    if (!d.ok()) return fail(where + "truncated descriptor");
    expectAt = d.at();
  }
  if (expectAt != L.cdOffset) {
    return fail("central directory at " + Hex(L.cdOffset) + ", last entry ends at " +
                Hex(expectAt));
  }
  return L;
}

namespace {

// Inflates the raw Deflate stream of `e` from `zip`; the stream must end
// exactly at the entry's compressed size.
std::expected<std::string, std::string> Inflate(const std::string& zip, const Entry& e) {
  auto fail = [](std::string why) { return std::unexpected(std::move(why)); };
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("inflateInit2 failed");
  const uint64_t size = e.central.compressedSize;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zip.data() + e.dataOffset));
  std::string out;
  char buf[1 << 16];
  uint64_t left = size;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0) {
      uInt chunk = static_cast<uInt>(std::min<uint64_t>(left, 1u << 30));
      z.avail_in = chunk;
      left -= chunk;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0) {
      inflateEnd(&z);
      return fail("Deflate stream runs past the compressed size " + std::to_string(size));
    }
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      std::string why = z.msg != nullptr ? z.msg : std::to_string(rc);
      inflateEnd(&z);
      return fail("corrupt Deflate stream: " + why);
    }
  }
  const uint64_t unused = z.avail_in + left;
  inflateEnd(&z);
  if (unused != 0) {
    return fail("Deflate stream ends " + std::to_string(unused) +
                " bytes before the compressed size");
  }
  return out;
}

}  // namespace

std::expected<std::vector<ReadEntry>, std::string> ReadZip(const std::string& zip) {
  auto layout = ParseLayout(zip);
  if (!layout) return std::unexpected(layout.error());
  std::vector<ReadEntry> out;
  for (size_t i = 0; i < layout->entries.size(); ++i) {
    const Entry& e = layout->entries[i];
    const CentralRecord& c = e.central;
    std::string where = "entry " + std::to_string(i) + " (" + c.name + "): ";
    if (e.local.name != c.name) return std::unexpected(where + "local name " + e.local.name);
    if (e.local.flags != c.flags || e.local.method != c.method)
      return std::unexpected(where + "local header's flags or method differ from the central's");
    if (c.method != 8) return std::unexpected(where + "method " + std::to_string(c.method));
    auto content = Inflate(zip, e);
    if (!content) return std::unexpected(where + content.error());
    const uint32_t crc = Crc32(*content);
    if (content->size() != c.uncompressedSize ||
        content->size() != e.descriptor.uncompressedSize ||
        c.compressedSize != e.descriptor.compressedSize) {
      return std::unexpected(where + "inflated to " + std::to_string(content->size()) +
                             " bytes; central record says " + std::to_string(c.uncompressedSize) +
                             ", descriptor " + std::to_string(e.descriptor.uncompressedSize));
    }
    if (crc != c.crc || crc != e.descriptor.crc) {
      return std::unexpected(where + "CRC-32 " + Hex(crc) + "; central record says " +
                             Hex(c.crc) + ", descriptor " + Hex(e.descriptor.crc));
    }
    out.push_back({c.name, std::move(*content)});
  }
  return out;
}

std::string EntriesText(const std::vector<ReadEntry>& entries, std::string_view separator) {
  std::string out;
  for (const ReadEntry& e : entries) {
    out += e.name;
    out += '=';
    out += e.content;
    out += separator;
  }
  return out;
}

uint32_t Crc32(std::string_view s) {
  uLong crc = 0;
  while (!s.empty()) {
    uInt n = static_cast<uInt>(std::min<size_t>(s.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(s.data()), n);
    s.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

}  // namespace vx::ziptest
