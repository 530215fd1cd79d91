// The one setting of every deflate stream a reply is compressed with.
#pragma once

#include <zlib.h>

namespace expo {

// Raw deflate (the gzip member's header and trailer are written apart) at the default level.
inline bool InitRawDeflate(z_stream& zs) {
  return deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

}  // namespace expo
