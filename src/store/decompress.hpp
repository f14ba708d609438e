// Blob decompression by compression label: "lz4" (4-byte little-endian size prefix and one LZ4
// block), "zstd" (zstd frames; other blobs under this label are sniffed as zlib or LZ4), "zlib"
// (RFC 1950 stream), "none" and "" (raw bytes). Real libraries do the work: libzstd, liblz4,
// zlib.
//
// Every failure here is an InternalFailure (thrown): corrupt input ends the whole call. Messages
// start with a fixed prefix ("LZ4 decompression failed", "zlib decompression failed", "zstd
// decompression failed", "Unsupported compression: ") followed by ": " and the library's own
// description where there is one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace morva::store {

// A blob where it lies (an SQLite row, a Python bytes object); never owned.
using Bytes = std::span<const std::uint8_t>;

// The zstd frame magic 28 B5 2F FD, read as a little-endian 32-bit value.
inline constexpr std::uint32_t kZstdMagic = 0xFD2FB528u;

// True when the blob has at least 4 bytes and starts with the zstd frame magic.
bool starts_with_zstd_magic(Bytes blob);

// True when the blob has at least 2 bytes and starts with a zlib header: 0x78 followed by one
// of 0x01, 0x5E, 0x9C, 0xDA.
bool starts_with_zlib_header(Bytes blob);

// The plain bytes of `blob` under `label`:
//   "lz4"          lz4_decompress;
//   "zlib"         zlib_decompress;
//   "zstd"         every frame with zstd's streaming decoder when the blob starts with the zstd
//                  magic, else zlib_or_sized_lz4 when it starts with a zlib header, else
//                  lz4_decompress;
//   "none", ""     a copy of the blob;
//   anything else  InternalFailure "Unsupported compression: <label> (supported: lz4, zstd,
//                  zlib, none)". Labels are compared byte for byte ("LZ4" is unsupported).
std::vector<std::uint8_t> decompress_blob(Bytes blob, std::string_view label);

// Size-prefixed LZ4 block: bytes 0-3 give the size N, the block from byte 4 may write at most N
// bytes; the result is what it produced (fewer than N is accepted). Blobs shorter than 4 bytes
// and corrupt blocks fail with "LZ4 decompression failed: ...". The buffer is never larger than
// what the block could possibly produce, so an absurd prefix allocates nothing absurd.
std::vector<std::uint8_t> lz4_decompress(Bytes blob);

// A zlib stream with header checking, read to its end through a 32768-byte buffer; bytes after
// the end of the stream are ignored. Failure: "zlib decompression failed: ...", including a
// stream that stops before its end.
std::vector<std::uint8_t> zlib_decompress(Bytes blob);

// Every zstd frame of the blob through the streaming decoder, outputs concatenated. Failure:
// "zstd decompression failed: ...", including a truncated last frame.
std::vector<std::uint8_t> zstd_decompress_frames(Bytes blob);

// A "zstd"-labelled blob that starts with a zlib header, which a size-prefixed LZ4 block can do
// too: zlib_decompress, and when that fails, the LZ4 reading if its block gives exactly the
// size its prefix declares. When neither reading holds, the zlib failure ("zlib decompression
// failed: ...") with a note that the LZ4 reading failed too.
std::vector<std::uint8_t> zlib_or_sized_lz4(Bytes blob);

// The decompressed size that the zstd frames of `blob` declare together: the sum of every
// frame's content size (skippable frames count 0). Nothing when a frame does not declare its
// size or the blob is not a sequence of whole frames.
std::optional<std::uint64_t> zstd_content_size(Bytes blob);

// How a blob can be decoded straight into its final buffer: which decoder, and the size the blob
// declares without being decompressed.
enum class DirectDecoder { kLz4, kZstd };
struct DeclaredSize {
  DirectDecoder decoder;
  std::uint64_t size;
};

// The declared decompressed size, when the label and the blob's first bytes state one:
//   "lz4", at least 4 bytes                          the size prefix (LZ4);
//   "zstd", zstd magic, every frame with a size      the frames' content sizes, added
//                                                    (zstd_content_size; zstd);
//   "zstd", at least 4 bytes, neither zstd magic nor zlib header
//                                                    the LZ4 size prefix (LZ4);
// otherwise nothing.
std::optional<DeclaredSize> declared_size(Bytes blob, std::string_view label);

// Decompresses `blob` into exactly `out.size()` bytes that the blob declared (see
// declared_size). Failures: "zstd decompression failed: ..." or "lz4 decompression failed: ..."
// (lower case: the direct path), and, when the decoder produced a length other than the declared
// one, "decompressed size disagrees with the header" with both lengths. A declared size that the
// blob cannot possibly hold is refused before the caller allocates: see plausible_size.
void decompress_direct(Bytes blob, const DeclaredSize& declared, std::span<std::uint8_t> out);

// Throws the failure the direct path would end with when `declared.size` is more than the blob
// could ever decompress to (LZ4 at most 255 bytes out per byte in; zstd at most one 128 KiB block
// per 4 bytes in), so that no buffer of that size is allocated for it. A zstd size that passes
// that bound but is above 64 MiB is confirmed by decoding the blob once without keeping the
// output: a lying header must not make the caller zero-fill gigabytes.
void check_plausible_size(Bytes blob, const DeclaredSize& declared);

}  // namespace morva::store
