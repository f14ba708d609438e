#include "store/decompress.hpp"

#include <lz4.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "common/errors.hpp"

namespace morva::store {
namespace {

constexpr std::size_t kZlibBufferSize = 32768;

// LZ4: a match or literal length grows by at most 255 per byte of input; a few bytes of slack
// cover the smallest blocks.
constexpr std::uint64_t kLz4MaxRatio = 255;
constexpr std::uint64_t kLz4Slack = 64;
// zstd: an RLE block of 4 bytes (3 header + 1 value) expands to one full 128 KiB block at most.
constexpr std::uint64_t kZstdMaxBlock = 128 * 1024;
// zstd: a declared content size above this is confirmed by a counting decode before a buffer of
// that size is zero-filled; below it, trusting the header costs little even when it lies.
constexpr std::uint64_t kZstdTrustedSize = std::uint64_t{64} << 20;
// The largest window zstd's format allows on 64-bit hosts.
constexpr int kZstdWindowLogMax = 31;

std::uint32_t read_u32_le(Bytes blob) {
  return static_cast<std::uint32_t>(blob[0]) | static_cast<std::uint32_t>(blob[1]) << 8 |
         static_cast<std::uint32_t>(blob[2]) << 16 | static_cast<std::uint32_t>(blob[3]) << 24;
}

// The most bytes the block after the size prefix can produce; liblz4 also counts output in int.
std::uint64_t lz4_output_bound(Bytes blob) {
  const std::uint64_t block = blob.size() >= 4 ? blob.size() - 4 : 0;
  return std::min<std::uint64_t>(block * kLz4MaxRatio + kLz4Slack, INT_MAX);
}

std::uint64_t zstd_output_bound(Bytes blob) {
  return (static_cast<std::uint64_t>(blob.size()) / 4 + 1) * kZstdMaxBlock;
}

[[noreturn]] void fail(const char* prefix, const std::string& description) {
  throw InternalFailure(std::string(prefix) + ": " + description);
}

// One LZ4 block from byte 4 into `out`; returns the bytes produced or -1 on corrupt input.
int lz4_block_into(Bytes blob, std::span<std::uint8_t> out) {
  const std::size_t block = blob.size() - 4;
  if (block > static_cast<std::size_t>(INT_MAX) || out.size() > static_cast<std::size_t>(INT_MAX)) {
    return -1;
  }
  // liblz4 wants a real destination pointer even for a zero capacity.
  char empty = 0;
  char* destination = out.empty() ? &empty : reinterpret_cast<char*>(out.data());
  return LZ4_decompress_safe(reinterpret_cast<const char*>(blob.data()) + 4, destination,
                             static_cast<int>(block), static_cast<int>(out.size()));
}

struct DStreamFree {
  void operator()(ZSTD_DStream* stream) const noexcept { ZSTD_freeDStream(stream); }
};

struct InflateEnd {
  void operator()(z_stream* stream) const noexcept { inflateEnd(stream); }
};

}  // namespace

bool starts_with_zstd_magic(Bytes blob) {
  return blob.size() >= 4 && read_u32_le(blob) == kZstdMagic;
}

bool starts_with_zlib_header(Bytes blob) {
  if (blob.size() < 2 || blob[0] != 0x78) return false;
  return blob[1] == 0x01 || blob[1] == 0x5E || blob[1] == 0x9C || blob[1] == 0xDA;
}

std::vector<std::uint8_t> decompress_blob(Bytes blob, std::string_view label) {
  if (label == "lz4") return lz4_decompress(blob);
  if (label == "zlib") return zlib_decompress(blob);
  if (label == "zstd") {
    if (starts_with_zstd_magic(blob)) return zstd_decompress_frames(blob);
    if (starts_with_zlib_header(blob)) return zlib_or_sized_lz4(blob);
    return lz4_decompress(blob);
  }
  if (label == "none" || label.empty()) return {blob.begin(), blob.end()};
  throw InternalFailure("Unsupported compression: " + std::string(label) +
                        " (supported: lz4, zstd, zlib, none)");
}

std::vector<std::uint8_t> lz4_decompress(Bytes blob) {
  constexpr const char* kPrefix = "LZ4 decompression failed";
  if (blob.size() < 4)
    fail(kPrefix, "blob of " + std::to_string(blob.size()) +
                      " bytes is shorter than its 4-byte size prefix");
  // The block cannot write more than the bound, so a larger prefix changes nothing but the
  // allocation.
  const std::uint64_t capacity = std::min<std::uint64_t>(read_u32_le(blob), lz4_output_bound(blob));
  std::vector<std::uint8_t> out(capacity);
  const int produced = lz4_block_into(blob, out);
  if (produced < 0) fail(kPrefix, "corrupt block or block larger than its size prefix");
  out.resize(static_cast<std::size_t>(produced));
  return out;
}

std::vector<std::uint8_t> zlib_decompress(Bytes blob) {
  constexpr const char* kPrefix = "zlib decompression failed";
  z_stream stream{};
  if (const int rc = inflateInit(&stream); rc != Z_OK) {
    fail(kPrefix, stream.msg != nullptr ? stream.msg : zError(rc));
  }
  std::unique_ptr<z_stream, InflateEnd> guard(&stream);
  std::vector<std::uint8_t> out;
  std::uint8_t buffer[kZlibBufferSize];
  std::size_t consumed = 0;
  for (;;) {
    // zlib counts input in 32-bit units; feed very large blobs piecewise.
    if (stream.avail_in == 0 && consumed < blob.size()) {
      const std::size_t piece = std::min<std::size_t>(blob.size() - consumed, UINT_MAX);
      stream.next_in = const_cast<Bytef*>(blob.data() + consumed);
      stream.avail_in = static_cast<uInt>(piece);
      consumed += piece;
    }
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    const int rc = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = sizeof buffer - stream.avail_out;
    out.insert(out.end(), buffer, buffer + produced);
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_BUF_ERROR && stream.avail_in == 0 && consumed == blob.size()) {
      fail(kPrefix, "stream ends before its end marker");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      fail(kPrefix, stream.msg != nullptr ? stream.msg : zError(rc));
    }
  }
}

// Runs every frame of the blob through zstd's streaming decoder, handing each piece of output
// to `sink`.
template <class Sink>
void zstd_stream(Bytes blob, Sink&& sink) {
  constexpr const char* kPrefix = "zstd decompression failed";
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream) throw std::bad_alloc();
  if (const std::size_t rc = ZSTD_initDStream(stream.get()); ZSTD_isError(rc)) {
    fail(kPrefix, ZSTD_getErrorName(rc));
  }
  // A frame may need a window as large as its content (single-segment frames do); the default
  // limit of 128 MiB would refuse big chunks that the single-call decoder takes.
  if (const std::size_t rc =
          ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, kZstdWindowLogMax);
      ZSTD_isError(rc)) {
    fail(kPrefix, ZSTD_getErrorName(rc));
  }
  std::vector<std::uint8_t> buffer(ZSTD_DStreamOutSize());
  ZSTD_inBuffer input{blob.data(), blob.size(), 0};
  std::size_t pending = 0;  // 0 once the last frame read is complete and flushed
  bool output_full = false;
  // A full output buffer may hold back more of the current frame, so the decoder is asked
  // again; but not once it reported the frame complete (0), which a frame ending exactly at
  // the end of the buffer (a multiple of its 128 KiB) also does: asking then would start a
  // frame that is not there.
  while (input.pos < input.size || (output_full && pending != 0)) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    pending = ZSTD_decompressStream(stream.get(), &output, &input);
    if (ZSTD_isError(pending)) fail(kPrefix, ZSTD_getErrorName(pending));
    sink(buffer.data(), output.pos);
    output_full = output.pos == output.size;
  }
  if (pending != 0) fail(kPrefix, "blob ends inside a frame");
}

std::vector<std::uint8_t> zlib_or_sized_lz4(Bytes blob) {
  try {
    return zlib_decompress(blob);
  } catch (const InternalFailure& zlib_failure) {
    // An LZ4 size prefix of 376, 24184, 40056 or 55928 bytes (modulo 65536) starts with the
    // bytes of a zlib header. That reading counts only when the block gives exactly the size
    // it declares: a zlib stream read as LZ4 almost never does.
    if (blob.size() >= 4) {
      const std::uint64_t declared = read_u32_le(blob);
      if (declared <= lz4_output_bound(blob)) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(declared));
        if (lz4_block_into(blob, out) == static_cast<int>(declared)) return out;
      }
    }
    throw InternalFailure(zlib_failure.text() + " (nor is it a size-prefixed LZ4 block)");
  }
}

std::optional<std::uint64_t> zstd_content_size(Bytes blob) {
  // Frame by frame: the frames' sizes add up, and one frame without a size (or a blob that is
  // not a sequence of whole frames) leaves the total unknown. Skippable frames count 0.
  std::uint64_t total = 0;
  std::size_t position = 0;
  while (position < blob.size()) {
    const Bytes rest = blob.subspan(position);
    const unsigned long long size = ZSTD_getFrameContentSize(rest.data(), rest.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
    const std::size_t length = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
    if (ZSTD_isError(length) || length == 0) return std::nullopt;
    if (size > UINT64_MAX - total) return std::nullopt;
    total += size;
    position += length;
  }
  return total;
}

std::vector<std::uint8_t> zstd_decompress_frames(Bytes blob) {
  std::vector<std::uint8_t> out;
  zstd_stream(blob, [&](const std::uint8_t* piece, std::size_t n) {
    out.insert(out.end(), piece, piece + n);
  });
  return out;
}

std::optional<DeclaredSize> declared_size(Bytes blob, std::string_view label) {
  if (blob.size() < 4) return std::nullopt;
  if (label == "lz4") return DeclaredSize{DirectDecoder::kLz4, read_u32_le(blob)};
  if (label != "zstd") return std::nullopt;
  if (starts_with_zstd_magic(blob)) {
    const std::optional<std::uint64_t> size = zstd_content_size(blob);
    if (!size) return std::nullopt;
    return DeclaredSize{DirectDecoder::kZstd, *size};
  }
  if (starts_with_zlib_header(blob)) return std::nullopt;
  return DeclaredSize{DirectDecoder::kLz4, read_u32_le(blob)};
}

void check_plausible_size(Bytes blob, const DeclaredSize& declared) {
  if (declared.decoder == DirectDecoder::kLz4) {
    if (declared.size > lz4_output_bound(blob)) {
      fail("lz4 decompression failed", "declared size " + std::to_string(declared.size) +
                                           " is more than a block of " +
                                           std::to_string(blob.size() - 4) + " bytes can produce");
    }
  } else if (declared.size > zstd_output_bound(blob)) {
    fail("zstd decompression failed", "declared content size " + std::to_string(declared.size) +
                                          " is more than " + std::to_string(blob.size()) +
                                          " bytes of frames can produce");
  } else if (declared.size > kZstdTrustedSize) {
    // zstd checks every frame against its declared size, so a lie fails this counting decode
    // with zstd's own error; what is left is more output than the frames declared together,
    // which the single-call decode into the declared size would refuse as too small a buffer.
    std::uint64_t produced = 0;
    zstd_stream(blob, [&](const std::uint8_t*, std::size_t n) { produced += n; });
    if (produced > declared.size) {
      fail("zstd decompression failed", ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall));
    }
  }
}

void decompress_direct(Bytes blob, const DeclaredSize& declared, std::span<std::uint8_t> out) {
  std::size_t produced = 0;
  if (declared.decoder == DirectDecoder::kLz4) {
    const int rc = lz4_block_into(blob, out);
    if (rc < 0)
      fail("lz4 decompression failed", "corrupt block or block larger than its size prefix");
    produced = static_cast<std::size_t>(rc);
  } else {
    std::uint8_t empty = 0;
    std::uint8_t* destination = out.empty() ? &empty : out.data();
    const std::size_t rc = ZSTD_decompress(destination, out.size(), blob.data(), blob.size());
    if (ZSTD_isError(rc)) fail("zstd decompression failed", ZSTD_getErrorName(rc));
    produced = rc;
  }
  if (produced != declared.size) {
    throw InternalFailure(
        "decompressed size disagrees with the header (left: " + std::to_string(produced) +
        ", right: " + std::to_string(declared.size) + ")");
  }
}

}  // namespace morva::store
