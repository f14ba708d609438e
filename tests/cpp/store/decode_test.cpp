// Blob decompression and typed decoding against real zstd, LZ4 and zlib streams.
#include "store/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "blobs.hpp"
#include "store/decompress.hpp"

namespace morva::store {
namespace {

using namespace testing_blobs;

Bytes view(const ByteVector& bytes) { return {bytes.data(), bytes.size()}; }

// The InternalFailure message of `call`, or a note that it did not throw one.
std::string internal_failure_of(const std::function<void()>& call) {
  // Only InternalFailure is caught; any other exception escapes and fails the test, and a normal
  // return gives a sentinel that none of the expected messages or prefixes match.
  try {
    call();
  } catch (const InternalFailure& failure) {
    return failure.what();
  }
  return "<no InternalFailure>";
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // rfind from position 0 can only match at the start, so this is a prefix test that never scans
  // the rest of the text.
  return text.rfind(prefix, 0) == 0;
}

// label is what the decoders are told and may differ from the format make writes, as with a zlib
// or LZ4 body under "zstd"; name becomes the test-name suffix.
struct Encoded {
  const char* name;
  const char* label;
  std::function<ByteVector(const ByteVector&)> make;
};

const Encoded kEncodings[] = {
    {"zstd", "zstd", [](const ByteVector& raw) { return zstd_frame(raw, true); }},
    {"zstd_nosize", "zstd", [](const ByteVector& raw) { return zstd_frame(raw, false); }},
    {"zstd_two_frames", "zstd",
     [](const ByteVector& raw) {
       // The raw bytes split in half, each half its own frame without a content size; an empty
       // input gives half 0 and two empty frames.
       const auto half = static_cast<std::ptrdiff_t>(raw.size() / 2);
       return concat(zstd_frame(ByteVector(raw.begin(), raw.begin() + half), false),
                     zstd_frame(ByteVector(raw.begin() + half, raw.end()), false));
     }},
    {"zstd_label_zlib_body", "zstd", [](const ByteVector& raw) { return zlib_stream(raw); }},
    {"zstd_label_lz4_body", "zstd", [](const ByteVector& raw) { return lz4_blob(raw); }},
    {"lz4", "lz4", [](const ByteVector& raw) { return lz4_blob(raw); }},
    {"zlib_level1", "zlib", [](const ByteVector& raw) { return zlib_stream(raw, 1); }},
    {"zlib_level6", "zlib", [](const ByteVector& raw) { return zlib_stream(raw, 6); }},
    {"zlib_level9", "zlib", [](const ByteVector& raw) { return zlib_stream(raw, 9); }},
    {"none", "none", [](const ByteVector& raw) { return raw; }},
    {"empty_label", "", [](const ByteVector& raw) { return raw; }},
};

class EveryEncoding : public ::testing::TestWithParam<Encoded> {};

TEST_P(EveryEncoding, RoundTripsThroughBothLayers) {
  // 50,000 int32 values are 200,000 bytes.
  const auto values = sample_ints(50'000);  // well past one zstd block and one zlib buffer
  const ByteVector raw = le_bytes(values);
  const ByteVector blob = GetParam().make(raw);
  // The generic decompress_blob must give the raw bytes and the typed decode_into the values, from
  // the same blob and label.
  EXPECT_EQ(decompress_blob(view(blob), GetParam().label), raw);
  EXPECT_EQ(decode_into<std::int32_t>(view(blob), GetParam().label), values);
  // Empty arrays survive every encoding too.
  const ByteVector empty_blob = GetParam().make(ByteVector{});
  EXPECT_TRUE(decode_into<std::int32_t>(view(empty_blob), GetParam().label).empty());
}

// gtest requires each parameter name to be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Store, EveryEncoding, ::testing::ValuesIn(kEncodings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeclaredSize, FollowsLabelAndFirstBytes) {
  const ByteVector raw = le_bytes(sample_ints(100));
  // A size comes back only when a header states it, the LZ4 four-byte prefix or a zstd content
  // size; LZ4 bytes under "zstd" are detected as kLz4.
  const auto lz4 = declared_size(view(lz4_blob(raw)), "lz4");
  ASSERT_TRUE(lz4);
  EXPECT_EQ(lz4->decoder, DirectDecoder::kLz4);
  EXPECT_EQ(lz4->size, raw.size());
  const auto zstd = declared_size(view(zstd_frame(raw, true)), "zstd");
  ASSERT_TRUE(zstd);
  EXPECT_EQ(zstd->decoder, DirectDecoder::kZstd);
  EXPECT_EQ(zstd->size, raw.size());
  const auto sniffed = declared_size(view(lz4_blob(raw)), "zstd");
  ASSERT_TRUE(sniffed);
  EXPECT_EQ(sniffed->decoder, DirectDecoder::kLz4);
  // No size without a zstd content size, for zlib under either label, for "none", or for an LZ4
  // blob under four bytes.
  EXPECT_FALSE(declared_size(view(zstd_frame(raw, false)), "zstd"));
  EXPECT_FALSE(declared_size(view(zlib_stream(raw)), "zstd"));
  EXPECT_FALSE(declared_size(view(zlib_stream(raw)), "zlib"));
  EXPECT_FALSE(declared_size(view(raw), "none"));
  EXPECT_FALSE(declared_size(view(ByteVector{1, 2, 3}), "lz4"));
}

TEST(Labels, UnknownOrWrongCaseIsUnsupported) {
  const ByteVector raw = le_bytes(sample_ints(8));
  // Labels match exactly: a case change or a trailing space gives the same unsupported-compression
  // text on both paths.
  for (const char* label : {"LZ4", "gzip", "Zstd", "none "}) {
    const std::string expected =
        std::string("Unsupported compression: ") + label + " (supported: lz4, zstd, zlib, none)";
    EXPECT_EQ(internal_failure_of([&] { decompress_blob(view(raw), label); }), expected);
    EXPECT_EQ(internal_failure_of([&] { decode_into<std::int32_t>(view(raw), label); }), expected);
  }
}

TEST(CorruptInput, FailsWithThePrefixOfItsPath) {
  const ByteVector raw = le_bytes(sample_ints(5000));
  const ByteVector zstd = zstd_frame(raw, true);
  const ByteVector zstd_nosize = zstd_frame(raw, false);
  const ByteVector zlib = zlib_stream(raw);
  const ByteVector lz4 = lz4_blob(raw);
  // cut drops the last seven bytes; the garbage blobs keep the LZ4 size prefix or the first two
  // zlib bytes and set every later byte to 0xFF.
  const auto cut = [](const ByteVector& b) { return ByteVector(b.begin(), b.end() - 7); };
  ByteVector garbage_lz4 = lz4;
  for (std::size_t i = 4; i < garbage_lz4.size(); ++i) garbage_lz4[i] = 0xFF;
  ByteVector garbage_zlib = zlib;
  for (std::size_t i = 2; i < garbage_zlib.size(); ++i) garbage_zlib[i] = 0xFF;

  struct Case {
    ByteVector blob;
    const char* label;
    const char* direct_prefix;   // decode_into
    const char* generic_prefix;  // decompress_blob
  };
  // Each expected prefix names the decoder the bytes reach, not the label; LZ4 reads "lz4" on the
  // direct path and "LZ4" on the generic one, but blobs under four bytes have no size prefix, so
  // both paths give "LZ4".
  const Case cases[] = {
      {cut(zstd), "zstd", "zstd decompression failed: ", "zstd decompression failed: "},
      {cut(zstd_nosize), "zstd", "zstd decompression failed: ", "zstd decompression failed: "},
      {concat(zstd_nosize, ByteVector{1, 2, 3, 4, 5, 6, 7, 8, 9}), "zstd",
       "zstd decompression failed: ", "zstd decompression failed: "},
      {cut(zlib), "zlib", "zlib decompression failed: ", "zlib decompression failed: "},
      {garbage_zlib, "zlib", "zlib decompression failed: ", "zlib decompression failed: "},
      {ByteVector{0x78, 0x9C}, "zstd",
       "zlib decompression failed: ", "zlib decompression failed: "},
      {ByteVector{0x1F, 0x8B, 0x08, 0x00}, "zlib",
       "zlib decompression failed: ", "zlib decompression failed: "},
      {garbage_lz4, "lz4", "lz4 decompression failed: ", "LZ4 decompression failed: "},
      {garbage_lz4, "zstd", "lz4 decompression failed: ", "LZ4 decompression failed: "},
      {ByteVector{}, "lz4", "LZ4 decompression failed: ", "LZ4 decompression failed: "},
      {ByteVector{0x10, 0, 0}, "zstd", "LZ4 decompression failed: ", "LZ4 decompression failed: "},
  };
  // Each case runs through both paths, since their prefixes can differ in case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string direct =
        internal_failure_of([&] { decode_into<std::int32_t>(view(c.blob), c.label); });
    EXPECT_TRUE(starts_with(direct, c.direct_prefix)) << direct;
    const std::string generic =
        internal_failure_of([&] { decompress_blob(view(c.blob), c.label); });
    EXPECT_TRUE(starts_with(generic, c.generic_prefix)) << generic;
  }
}

TEST(Lz4, ShortBlockAgainstItsPrefix) {
  const auto values = sample_ints(4);
  const ByteVector raw = le_bytes(values);  // 16 bytes
  // The prefix claims 24 bytes while the block holds 16.
  const ByteVector blob = lz4_blob(raw, 24);
  // Direct path: a size that is a multiple of the width must be produced exactly.
  EXPECT_EQ(internal_failure_of([&] { decode_into<std::int32_t>(view(blob), "lz4"); }),
            "decompressed size disagrees with the header (left: 16, right: 24)");
  // Generic path: fewer bytes than the prefix are accepted.
  EXPECT_EQ(decompress_blob(view(blob), "lz4"), raw);
  // A prefix that is not a multiple of the width takes the generic path without complaint.
  EXPECT_EQ(decode_into<std::int32_t>(view(lz4_blob(raw, 18)), "lz4"), values);
  // A block that would write past its prefix fails.
  EXPECT_TRUE(
      starts_with(internal_failure_of([&] { decompress_blob(view(lz4_blob(raw, 12)), "lz4"); }),
                  "LZ4 decompression failed: "));
}

TEST(Lz4, PartialTrailingElementIsDropped) {
  // Ten bytes hold two int32 and two stray bytes; the strays are dropped under "lz4" and under
  // "zstd" alike, since the LZ4 block is detected either way.
  const ByteVector raw = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0};  // two int32 and two stray bytes
  EXPECT_EQ(decode_into<std::int32_t>(view(lz4_blob(raw)), "lz4"),
            (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(decode_into<std::int32_t>(view(lz4_blob(raw)), "zstd"),
            (std::vector<std::int32_t>{1, 2}));
}

// A hand-made zstd frame: single segment, 8-byte content size `declared`, one raw block of
// `body`.
ByteVector zstd_frame_claiming(std::uint64_t declared, const ByteVector& body) {
  ByteVector frame = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
  // The claimed size follows as eight little-endian bytes, lowest first.
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
  // An 8-byte body gives 8 << 3 | 1 = 65, written as the three bytes 65, 0, 0.
  const std::uint32_t header = static_cast<std::uint32_t>(body.size()) << 3 | 1;  // last, raw
  for (int i = 0; i < 3; ++i) frame.push_back(static_cast<std::uint8_t>(header >> (8 * i)));
  return concat(frame, body);
}

// Claims far beyond what the frame could hold must fail with zstd's prefix rather than reserve the
// claimed memory.
TEST(DeclaredSize, AbsurdClaimsFailWithoutAllocating) {
  const ByteVector body = {1, 0, 0, 0, 2, 0, 0, 0};
  // The hand-made frame is valid when it tells the truth.
  EXPECT_EQ(decode_into<std::int32_t>(view(zstd_frame_claiming(8, body)), "zstd"),
            (std::vector<std::int32_t>{1, 2}));
  // A terabyte claimed by a 21-byte frame.
  const std::string zstd = internal_failure_of([&] {
    // 1 << 40 bytes are claimed for an 8-byte body.
    decode_into<std::int32_t>(view(zstd_frame_claiming(std::uint64_t{1} << 40, body)), "zstd");
  });
  EXPECT_TRUE(starts_with(zstd, "zstd decompression failed: ")) << zstd;
  // A plausible but false claim is zstd's own failure.
  const std::string wrong = internal_failure_of(
      [&] { decode_into<std::int32_t>(view(zstd_frame_claiming(16, body)), "zstd"); });
  // 16 bytes are claimed while the body gives 8.
  EXPECT_TRUE(starts_with(wrong, "zstd decompression failed: ")) << wrong;
  // 100 MiB claimed by a 16 KiB block: within what such a blob could hold, so it is checked by
  // decoding, and zstd itself refuses the frame.
  const std::string checked = internal_failure_of([&] {
    // 100u << 20 is 104,857,600 bytes claimed against a 16,384-byte body.
    decode_into<std::int32_t>(view(zstd_frame_claiming(100u << 20, ByteVector(16384, 7))), "zstd");
  });
  EXPECT_TRUE(starts_with(checked, "zstd decompression failed: ")) << checked;
  // Four gigabytes claimed by a small LZ4 block, on the direct and on the generic path.
  const ByteVector raw = le_bytes(sample_ints(64));
  const std::string lz4 = internal_failure_of(
      [&] { decode_into<std::int32_t>(view(lz4_blob(raw, 0xFFFFFFFCu)), "lz4"); });
  EXPECT_TRUE(starts_with(lz4, "lz4 decompression failed: ")) << lz4;
  // 0xFFFFFFFC is a multiple of 4 and takes the direct path, which fails; 0xFFFFFFFF leaves 3
  // over, so like the 18-byte prefix it takes the generic path and decodes the 256 real bytes.
  EXPECT_EQ(decode_into<std::int32_t>(view(lz4_blob(raw, 0xFFFFFFFFu)), "lz4"), sample_ints(64));
  EXPECT_EQ(decompress_blob(view(lz4_blob(raw, 0xFFFFFFFFu)), "lz4"), raw);
}

TEST(Zstd, FramesThatEachDeclareTheirSizeAddUp) {
  const ByteVector first = le_bytes(sample_ints(10));
  const ByteVector second = le_bytes(sample_ints(3));
  const ByteVector blob = concat(zstd_frame(first, true), zstd_frame(second, true));
  // 10 and 3 int32 are 40 and 12 bytes, so the two declared sizes add up to 52.
  EXPECT_EQ(zstd_content_size(view(blob)), first.size() + second.size());
  const auto declared = declared_size(view(blob), "zstd");
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->size, first.size() + second.size());
  std::vector<std::int32_t> both = sample_ints(10);
  const std::vector<std::int32_t> tail = sample_ints(3);
  both.insert(both.end(), tail.begin(), tail.end());
  EXPECT_EQ(decode_into<std::int32_t>(view(blob), "zstd"), both);
  // The generic path returns the bytes of both frames in frame order.
  EXPECT_EQ(decompress_blob(view(blob), "zstd"), concat(first, second));
  // One frame without its size leaves the total unknown: the generic path decodes them all.
  const ByteVector unsized = concat(zstd_frame(first, true), zstd_frame(second, false));
  EXPECT_FALSE(zstd_content_size(view(unsized)).has_value());
  EXPECT_EQ(decode_into<std::int32_t>(view(unsized), "zstd"), both);
  // A skippable frame between them adds nothing.
  const ByteVector skippable = {0x50, 0x2A, 0x4D, 0x18, 3, 0, 0, 0, 9, 9, 9};
  const ByteVector with_skip =
      concat(concat(zstd_frame(first, true), skippable), zstd_frame(second, true));
  // The skippable frame adds nothing to the 52.
  EXPECT_EQ(zstd_content_size(view(with_skip)), first.size() + second.size());
  EXPECT_EQ(decode_into<std::int32_t>(view(with_skip), "zstd"), both);
  // Bytes after the last whole frame are no frame: no declared size, and zstd's own failure.
  const ByteVector trailing = concat(zstd_frame(first, true), ByteVector{1, 2, 3, 4, 5});
  EXPECT_FALSE(zstd_content_size(view(trailing)).has_value());
  EXPECT_TRUE(
      starts_with(internal_failure_of([&] { decode_into<std::int32_t>(view(trailing), "zstd"); }),
                  "zstd decompression failed: "));
}

// The streaming decoder's output buffer holds 128 KiB: frames whose output ends on or next to
// a multiple of it, one frame and several, with and without declared sizes.
TEST(Zstd, OutputsOnAndAroundTheStreamingBufferSize) {
  // zstd's recommended streaming output size; pinning it to 131072 keeps the sizes below on their
  // intended edges.
  const std::size_t buffer = ZSTD_DStreamOutSize();
  ASSERT_EQ(buffer, 131072u);
  for (std::size_t blocks = 1; blocks <= 3; ++blocks) {
    // With one block the sizes are 131,068, 131,072 and 131,076 bytes; each is a multiple of 4, so
    // values covers raw exactly.
    for (const std::size_t size : {blocks * buffer - 4, blocks * buffer, blocks * buffer + 4}) {
      const std::vector<std::int32_t> values = sample_ints(size / 4);
      const ByteVector raw = le_bytes(values);
      // head holds buffer / 2 = 65,536 bytes and rest the remainder, so the two-frame blobs split
      // inside the first buffer.
      const auto third = static_cast<std::ptrdiff_t>(buffer / 2);
      const ByteVector head(raw.begin(), raw.begin() + third);
      const ByteVector rest(raw.begin() + third, raw.end());
      for (const bool sized : {false, true}) {
        const ByteVector one = zstd_frame(raw, sized);
        const ByteVector two = concat(zstd_frame(head, sized), zstd_frame(rest, sized));
        // Four blobs per size, one frame or two, sized or not, each through three decoding calls.
        for (const ByteVector* blob : {&one, &two}) {
          SCOPED_TRACE(std::to_string(size) + (sized ? " sized" : " unsized") +
                       (blob == &one ? ", one frame" : ", two frames"));
          EXPECT_EQ(zstd_decompress_frames(view(*blob)), raw);
          EXPECT_EQ(decompress_blob(view(*blob), "zstd"), raw);
          EXPECT_EQ(decode_into<std::int32_t>(view(*blob), "zstd"), values);
        }
      }
      // Two frames that each end on the boundary.
      const ByteVector whole(buffer, 0x5A);
      EXPECT_EQ(
          zstd_decompress_frames(view(concat(zstd_frame(whole, false), zstd_frame(whole, false)))),
          concat(whole, whole));
    }
  }
}

// A size-prefixed LZ4 block under the "zstd" label whose prefix begins like a zlib header
// (0x78 then 0x01, 0x5E, 0x9C or 0xDA): the zlib reading fails, the LZ4 one holds.
TEST(Zstd, LabelledLz4WhosePrefixLooksLikeZlib) {
  // Each listed size gives an LZ4 prefix that starts_with_zlib_header accepts, which the ASSERT
  // confirms before anything is decoded.
  for (const std::uint32_t size : {376u, 24184u, 40056u, 55928u, 65536u + 376u, 131072u + 40056u}) {
    SCOPED_TRACE(size);
    const std::vector<std::int32_t> values = sample_ints(size / 4);
    const ByteVector blob = lz4_blob(le_bytes(values));
    ASSERT_TRUE(starts_with_zlib_header(view(blob)));
    EXPECT_EQ(decode_into<std::int32_t>(view(blob), "zstd"), values);
    EXPECT_EQ(decompress_blob(view(blob), "zstd"), le_bytes(values));
    // Neither reading: the zlib failure, saying the LZ4 one failed too.
    ByteVector broken = blob;
    // Three bytes off the end break both readings.
    broken.resize(blob.size() - 3);
    const std::string failure =
        internal_failure_of([&] { decode_into<std::int32_t>(view(broken), "zstd"); });
    EXPECT_TRUE(starts_with(failure, "zlib decompression failed: ")) << failure;
    EXPECT_NE(failure.find("nor is it a size-prefixed LZ4 block"), std::string::npos) << failure;
    // A block that gives fewer bytes than the prefix declares is not taken as LZ4 here.
    const ByteVector short_block = lz4_blob(le_bytes(sample_ints(size / 4 - 1)), size);
    EXPECT_TRUE(
        starts_with(internal_failure_of([&] { decompress_blob(view(short_block), "zstd"); }),
                    "zlib decompression failed: "));
  }
  // A real zlib stream under the label stays zlib.
  const ByteVector raw = le_bytes(sample_ints(94));
  // 94 int32 values in a genuine zlib stream, which is not taken for LZ4.
  EXPECT_EQ(decompress_blob(view(zlib_stream(raw)), "zstd"), raw);
}

TEST(Raw, TrailingBytesAndEmptyBlobs) {
  // Ten bytes under "none" give one double and drop the two trailing bytes; empty input gives an
  // empty result for "none" and for the empty label.
  ByteVector ten(10, 0);
  const double one = 1.5;
  std::memcpy(ten.data(), &one, sizeof one);
  EXPECT_EQ(decode_into<double>(view(ten), "none"), std::vector<double>{1.5});
  EXPECT_TRUE(decode_into<std::int32_t>(Bytes{}, "none").empty());
  EXPECT_TRUE(decompress_blob(Bytes{}, "").empty());
}

// One row of three stored values: indptr {0, 3} spans indices {0, 3, 5}; each array is its own
// zstd frame, and 42 must come back as chunk.start.
Chunk decode_values(const ByteVector& raw_data, const char* dtype) {
  const ByteVector indices = le_bytes(std::vector<std::int32_t>{0, 3, 5});
  const ByteVector indptr = le_bytes(std::vector<std::int32_t>{0, 3});
  auto result = decode_chunk(view(zstd_frame(raw_data)), view(zstd_frame(indices)),
                             view(zstd_frame(indptr)), "zstd", dtype, 42);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.failure().message);
  return std::move(result).value();
}

// Every integer dtype and float32 is expected to come back as float values.
template <class T>
void expect_float_values(const char* dtype, const std::vector<T>& stored,
                         const std::vector<float>& expected) {
  SCOPED_TRACE(dtype);
  const Chunk chunk = decode_values(le_bytes(stored), dtype);
  ASSERT_TRUE(std::holds_alternative<std::vector<float>>(chunk.data));
  EXPECT_EQ(std::get<std::vector<float>>(chunk.data), expected);
  EXPECT_EQ(chunk.indices, (std::vector<std::int32_t>{0, 3, 5}));
  EXPECT_EQ(chunk.indptr, (std::vector<std::int32_t>{0, 3}));
  EXPECT_EQ(chunk.start, 42);
}

TEST(DecodeChunk, EveryDtype) {
  expect_float_values<std::int8_t>("int8", {-128, 0, 127}, {-128.0f, 0.0f, 127.0f});
  expect_float_values<std::uint8_t>("uint8", {0, 200, 255}, {0.0f, 200.0f, 255.0f});
  expect_float_values<std::int16_t>("int16", {-32768, 7, 32767}, {-32768.0f, 7.0f, 32767.0f});
  expect_float_values<std::uint16_t>("uint16", {0, 1, 65535}, {0.0f, 1.0f, 65535.0f});
  // Integers past 2^24 round to the nearest float: 16777217 to 16777216, 2147483647 to 2^31,
  // 16777219 up to 16777220, 4294967295 to 2^32, and 2^53 + 1 to 2^53.
  expect_float_values<std::int32_t>("int32", {-5, 16777217, 2147483647},
                                    {-5.0f, 16777216.0f, 2147483648.0f});
  expect_float_values<std::uint32_t>("uint32", {3, 16777219u, 4294967295u},
                                     {3.0f, 16777220.0f, 4294967296.0f});
  expect_float_values<std::int64_t>("int64", {(std::int64_t{1} << 53) + 1, -9, 0},
                                    {9007199254740992.0f, -9.0f, 0.0f});
  expect_float_values<float>("float32", {0.1f, -2.5f, 1e30f}, {0.1f, -2.5f, 1e30f});

  // float64 alone stays double, so 0.1 and 1e300 keep every bit.
  const Chunk wide = decode_values(le_bytes(std::vector<double>{0.1, -2.5, 1e300}), "float64");
  ASSERT_TRUE(std::holds_alternative<std::vector<double>>(wide.data));
  EXPECT_EQ(std::get<std::vector<double>>(wide.data), (std::vector<double>{0.1, -2.5, 1e300}));
}

// An unsupported dtype is a returned kInvalidInput failure even though the data blob {9, 9} is no
// zstd frame, while a truncated indptr still throws, so index arrays are decoded before the dtype
// check and data is not decoded ahead of it.
TEST(DecodeChunk, UnknownDtypeIsAnErrorTextButCorruptIndicesStillThrow) {
  const ByteVector ints = le_bytes(sample_ints(6));
  const ByteVector blob = zstd_frame(ints);
  for (const char* dtype : {"bool", "uint64", "Float32", ""}) {
    const auto result =
        decode_chunk(view(ByteVector{9, 9}), view(blob), view(blob), "zstd", dtype, 0);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure().kind, FailureKind::kInvalidInput);
    EXPECT_EQ(result.failure().message, std::string("unsupported matrix dtype \"") + dtype + "\"");
  }
  const ByteVector cut(blob.begin(), blob.end() - 3);
  const std::string failure = internal_failure_of(
      [&] { (void)decode_chunk(view(blob), view(blob), view(cut), "zstd", "bool", 0); });
  EXPECT_TRUE(starts_with(failure, "zstd decompression failed: ")) << failure;
}

}  // namespace
}  // namespace morva::store
