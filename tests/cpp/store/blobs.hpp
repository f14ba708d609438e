// Real compressed blobs for the store tests, made with the C libraries the decoders use.
#pragma once

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace morva::store::testing_blobs {

using ByteVector = std::vector<std::uint8_t>;

template <class T>
ByteVector le_bytes(const std::vector<T>& values) {
  ByteVector out(values.size() * sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());  // the test host is LE
  return out;
}

// One zstd frame; `content_size` false leaves the size out of the frame header.
inline ByteVector zstd_frame(const ByteVector& raw, bool content_size = true) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, content_size ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ByteVector out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), raw.data(), raw.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// 4-byte little-endian size, then one LZ4 block.
inline ByteVector lz4_blob(const ByteVector& raw, std::uint32_t declared) {
  ByteVector out(4 + static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(declared >> (8 * i));
  const int n = LZ4_compress_default(
      reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data()) + 4,
      static_cast<int>(raw.size()), static_cast<int>(out.size() - 4));
  if (n <= 0) throw std::runtime_error("LZ4_compress_default failed");
  out.resize(4 + static_cast<std::size_t>(n));
  return out;
}

inline ByteVector lz4_blob(const ByteVector& raw) {
  return lz4_blob(raw, static_cast<std::uint32_t>(raw.size()));
}

inline ByteVector zlib_stream(const ByteVector& raw, int level = 6) {
  uLongf size = compressBound(raw.size());
  ByteVector out(size);
  if (compress2(out.data(), &size, raw.data(), raw.size(), level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

inline ByteVector concat(ByteVector a, const ByteVector& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Repetitive but not trivial int32 values: compress well, decode to something checkable.
inline std::vector<std::int32_t> sample_ints(std::size_t n) {
  std::vector<std::int32_t> values(n);
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = static_cast<std::int32_t>((i * 2654435761u) % 1000) - 500;
  }
  return values;
}

}  // namespace morva::store::testing_blobs
