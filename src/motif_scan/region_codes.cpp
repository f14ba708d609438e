#include "motif_scan/region_codes.hpp"

#include <algorithm>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morva::motif_scan {
namespace {

// What one pass needs per byte value: its code (0 for a line end, so that the largest code
// ignores line ends) and whether it is a letter (1) or a line end (0).
struct ByteTables {
  std::uint8_t code[256];
  std::uint8_t letter[256];
  // The table codes A, C, G, T and N of either case as 0, 1, 2, 3 and 4: the vector path,
  // which codes those ten letters by comparison, may serve.
  bool vector_ok = false;
};

// Codes one byte: a letter goes to out[written] (false when the slot is full), a line end is
// left out.
inline bool code_byte(std::uint8_t byte, const ByteTables& t, std::uint8_t* out, std::size_t room,
                      std::size_t& written, std::uint8_t& big) {
  if (!t.letter[byte]) return true;
  if (written == room) return false;
  const std::uint8_t code = t.code[byte];
  out[written++] = code;
  big = std::max(big, code);
  return true;
}

#if defined(__SSE2__)
// Codes 16 bytes at a time while they can neither run past the region nor overrun the slot:
// each letter of A, C, G, T, N (either case) found by comparison; the 16 codes are stored
// and, when a byte is something else (a line end, an ambiguity code, a bad letter), only those
// before it are kept and that byte goes through the table. Returns where it stopped.
const std::uint8_t* code_blocks(const std::uint8_t* p, const std::uint8_t* end, const ByteTables& t,
                                std::uint8_t* out, std::size_t room, std::size_t& written,
                                std::uint8_t& big) {
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i a = _mm_set1_epi8('a'), c = _mm_set1_epi8('c'), g = _mm_set1_epi8('g');
  const __m128i tt = _mm_set1_epi8('t'), n = _mm_set1_epi8('n');
  const __m128i one = _mm_set1_epi8(1), two = _mm_set1_epi8(2), three = _mm_set1_epi8(3);
  const __m128i four = _mm_set1_epi8(4);
  __m128i most = _mm_setzero_si128();
  while (end - p >= 16 && written + 16 <= room) {
    const __m128i x = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), fold);
    const __m128i is_a = _mm_cmpeq_epi8(x, a), is_c = _mm_cmpeq_epi8(x, c);
    const __m128i is_g = _mm_cmpeq_epi8(x, g), is_t = _mm_cmpeq_epi8(x, tt);
    const __m128i is_n = _mm_cmpeq_epi8(x, n);
    const __m128i code =
        _mm_or_si128(_mm_or_si128(_mm_and_si128(is_c, one), _mm_and_si128(is_g, two)),
                     _mm_or_si128(_mm_and_si128(is_t, three), _mm_and_si128(is_n, four)));
    const auto known = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_or_si128(is_a, is_c), _mm_or_si128(is_g, is_t)), is_n)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + written), code);
    most = _mm_max_epu8(most, code);
    if (known == 0xFFFFu) {
      p += 16;
      written += 16;
      continue;
    }
    const auto k = static_cast<unsigned>(__builtin_ctz(~known));
    p += k;
    written += k;
    code_byte(*p++, t, out, room, written, big);  // written < room: the block had room for 16
  }
  alignas(16) std::uint8_t lanes[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), most);
  for (const std::uint8_t lane : lanes) big = std::max(big, lane);
  return p;
}
#endif

// Codes the letters of [p, end) into out (room for `room` codes), line ends left out; returns
// how many letters there were, or room + 1 as soon as they do not fit.
std::size_t code_letters(const std::uint8_t* p, const std::uint8_t* end, const ByteTables& t,
                         std::uint8_t* out, std::size_t room, std::uint8_t& largest) {
  std::size_t written = 0;
  std::uint8_t big = largest;
#if defined(__SSE2__)
  if (t.vector_ok) p = code_blocks(p, end, t, out, room, written, big);
#endif
  for (; p < end; ++p) {
    if (!code_byte(*p, t, out, room, written, big)) {
      largest = big;
      return room + 1;
    }
  }
  largest = big;
  return written;
}

// Regions lie anywhere in the file: the bytes of one a little ahead are asked for while the
// current one is coded, so that the memory waits overlap. The first kPrefetchBytes of it are
// enough to start the hardware's own streaming of a long one.
constexpr std::size_t kPrefetchAhead = 2;
constexpr std::int64_t kPrefetchBytes = 1024;

void prefetch(const std::uint8_t* file, std::int64_t first, std::int64_t last) {
  const std::int64_t stop = std::min(last, first + kPrefetchBytes);
  for (std::int64_t at = first - first % 64; at < stop; at += 64) __builtin_prefetch(file + at);
}

Failure refuse(const std::string& what) { return Failure::invalid_input("code_regions: " + what); }

}  // namespace

Result<RegionCodes> code_regions(std::span<const std::uint8_t> file,
                                 std::span<const std::int64_t> first,
                                 std::span<const std::int64_t> last,
                                 std::span<const std::uint64_t> offsets,
                                 std::span<const std::uint8_t> table,
                                 std::span<std::uint8_t> codes) {
  const std::size_t n = first.size();
  if (last.size() != n || offsets.size() != n + 1) {
    return refuse("first and last need one value per region, offsets one more");
  }
  if (table.size() != 256) return refuse("table must hold 256 codes");
  if (offsets[0] != 0 || offsets[n] != codes.size()) {
    return refuse("offsets must rise from 0 to the size of codes");
  }
  const auto file_size = static_cast<std::uint64_t>(file.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (offsets[i + 1] < offsets[i]) return refuse("offsets must rise from 0 to the size of codes");
    if (first[i] < 0 || last[i] < first[i] || static_cast<std::uint64_t>(last[i]) > file_size) {
      return refuse("region " + std::to_string(i) + ": bytes " + std::to_string(first[i]) + " to " +
                    std::to_string(last[i]) + " are not within the file (" +
                    std::to_string(file_size) + " bytes)");
    }
  }
  ByteTables tables;
  for (std::size_t byte = 0; byte < 256; ++byte) {
    const bool line_end = byte == '\n' || byte == '\r';
    tables.code[byte] = line_end ? 0 : table[byte];
    tables.letter[byte] = line_end ? 0 : 1;
  }
  tables.vector_ok = true;
  for (std::uint8_t code = 0; const char letter : {'a', 'c', 'g', 't', 'n'}) {
    const auto lower = static_cast<std::uint8_t>(letter);
    const auto upper = static_cast<std::uint8_t>(letter - 'a' + 'A');
    tables.vector_ok = tables.vector_ok && table[lower] == code && table[upper] == code;
    ++code;
  }
  RegionCodes result;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kPrefetchAhead < n) {
      prefetch(file.data(), first[i + kPrefetchAhead], last[i + kPrefetchAhead]);
    }
    const std::size_t room = offsets[i + 1] - offsets[i];
    const std::size_t count = code_letters(file.data() + first[i], file.data() + last[i], tables,
                                           codes.data() + offsets[i], room, result.largest);
    if (count != room) {
      result.mismatched = static_cast<std::int64_t>(i);
      break;
    }
  }
  return result;
}

}  // namespace morva::motif_scan
