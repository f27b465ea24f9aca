/*
 * BuildZip grows two byte strings side by side, the local entries and the central directory, then
 * joins them and adds the end record. DeflateRaw compresses the entries that ask for it. A size or
 * CRC-32 set in a ZipItem replaces the computed one in both headers, while the stored data stays
 * as it is.
 */
#pragma once
// Builds ZIP archives byte by byte for tests, including broken and hostile
// ones (sizes that lie, wrong CRC-32, deflate bombs) that a well-behaved
// writer refuses to produce. Header-only; needs zlib at link time.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::fakes {

struct ZipItem {
  ZipItem(std::string n, std::string c, bool d = false, std::optional<uint32_t> size = std::nullopt,
          std::optional<uint32_t> sum = std::nullopt)
      : name(std::move(n)), content(std::move(c)), deflate(d), declared_size(size), crc(sum) {}
  std::string name;
  std::string content;
  bool deflate = false;
  std::optional<uint32_t> declared_size;  // uncompressed size written in the headers
  std::optional<uint32_t> crc;            // CRC-32 written in the headers
};

inline std::string DeflateRaw(const std::string& in) {
  z_stream zs{};
  // Negative window bits give a raw deflate stream, without the zlib header and checksum that a
  // ZIP entry must not contain.
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out;
  // With room for the worst case, a single Z_FINISH call completes the stream, so any result but
  // Z_STREAM_END is an error.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Runs before the check so the state is freed on failure too; total_out stays readable
  // afterwards.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

inline std::string BuildZip(const std::vector<ZipItem>& items) {
  // ZIP numbers are little-endian: 0x5A21 is written as 21 5A. Higher bits are dropped.
  auto u16 = [](std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xFFFF);
    u16(s, v >> 16);
  };
  std::string out, central;
  for (const auto& it : items) {
    std::string data = it.deflate ? DeflateRaw(it.content) : it.content;
    // The checksum covers the uncompressed content, even for a deflated entry.
    uint32_t crc = it.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(it.content.data()), static_cast<uInt>(it.content.size()))));
    uint32_t size = it.declared_size.value_or(static_cast<uint32_t>(it.content.size()));
    // Taken before the local header is added, as the directory must point at its first byte. After
    // a stored "a.txt" holding "hi", the next offset is 30 + 5 + 2 = 37.
    uint32_t offset = static_cast<uint32_t>(out.size());
    uint16_t method = it.deflate ? 8 : 0;
    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0);
    u16(out, method);
    u16(out, 0);       // time
    u16(out, 0x5A21);  // date 2025-01-01
    u32(out, crc);
    // The compressed size is the real one even when declared_size is set, so the next entry can
    // still be found.
    u32(out, static_cast<uint32_t>(data.size()));
    u32(out, size);
    u16(out, static_cast<uint32_t>(it.name.size()));
    u16(out, 0);
    out += it.name;
    out += data;

    u32(central, 0x02014b50);
    u16(central, 20);
    u16(central, 20);
    u16(central, 0);
    u16(central, method);
    u16(central, 0);
    u16(central, 0x5A21);
    u32(central, crc);
    u32(central, static_cast<uint32_t>(data.size()));
    u32(central, size);
    u16(central, static_cast<uint32_t>(it.name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, 0);
    u32(central, offset);
    central += it.name;
  }
  // Must be read before the directory is appended, since it marks where the directory starts.
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<uint32_t>(items.size()));
  u16(out, static_cast<uint32_t>(items.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

}  // namespace qv::fakes
