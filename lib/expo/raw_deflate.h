// The one setting of every deflate stream a reply is compressed with, and the sum its gzip
// trailer holds.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string_view>

namespace expo {

// Raw deflate (the gzip member's header and trailer are written apart) at the default level.
inline bool InitRawDeflate(z_stream& zs) {
  return deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

// `crc`, the CRC-32 of the input before, extended over `in` (the CRC-32 of no input is 0).
inline uint32_t Crc32(uint32_t crc, std::string_view in) {
  return static_cast<uint32_t>(
      crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
}

}  // namespace expo
