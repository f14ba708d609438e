#include "store/decode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

namespace morva::store {
namespace {

// One element of type T from its little-endian bytes.
template <class T>
T from_le(const std::uint8_t* bytes) {
  std::uint8_t ordered[sizeof(T)];
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(ordered, bytes, sizeof(T));
  } else {
    std::reverse_copy(bytes, bytes + sizeof(T), ordered);
  }
  T value;
  std::memcpy(&value, ordered, sizeof(T));
  return value;
}

// Consecutive sizeof(T)-byte groups of `bytes`; a trailing partial group is dropped.
template <class T>
std::vector<T> split_le(Bytes bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  } else {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = from_le<T>(bytes.data() + i * sizeof(T));
  }
  return out;
}

// Decompressed bytes land in host memory as little-endian elements; turn them around on a
// big-endian host.
template <class T>
void to_host_order(std::vector<T>& values) {
  if constexpr (std::endian::native != std::endian::little && sizeof(T) > 1) {
    for (T& value : values) {
      value = from_le<T>(reinterpret_cast<const std::uint8_t*>(&value));
    }
  } else {
    (void)values;
  }
}

template <class Wide>
std::vector<float> to_float(const std::vector<Wide>& values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
  return out;
}

// 32-bit integers decoded into float storage, converted where they lie (no second array).
template <class Int32>
std::vector<float> int32_as_float(Bytes blob, std::string_view label) {
  static_assert(sizeof(Int32) == sizeof(float));
  std::vector<float> values = decode_into<float>(blob, label);
  for (float& slot : values) {
    Int32 stored;
    std::memcpy(&stored, &slot, sizeof stored);
    slot = static_cast<float>(stored);
  }
  return values;
}

// Decodes the data blob by dtype; false for an unknown dtype (the blob is not touched).
bool decode_data(Bytes blob, std::string_view label, std::string_view dtype, Data& data) {
  if (dtype == "float32") {
    data = decode_into<float>(blob, label);
  } else if (dtype == "float64") {
    data = decode_into<double>(blob, label);
  } else if (dtype == "int32") {
    data = int32_as_float<std::int32_t>(blob, label);
  } else if (dtype == "uint32") {
    data = int32_as_float<std::uint32_t>(blob, label);
  } else if (dtype == "int8") {
    data = to_float(decode_into<std::int8_t>(blob, label));
  } else if (dtype == "uint8") {
    data = to_float(decode_into<std::uint8_t>(blob, label));
  } else if (dtype == "int16") {
    data = to_float(decode_into<std::int16_t>(blob, label));
  } else if (dtype == "uint16") {
    data = to_float(decode_into<std::uint16_t>(blob, label));
  } else if (dtype == "int64") {
    data = to_float(decode_into<std::int64_t>(blob, label));
  } else {
    return false;
  }
  return true;
}

}  // namespace

template <class T>
std::vector<T> decode_into(Bytes blob, std::string_view label) {
  static_assert(std::is_trivially_copyable_v<T>);
  constexpr std::size_t width = sizeof(T);
  if (const auto declared = declared_size(blob, label); declared && declared->size % width == 0) {
    check_plausible_size(blob, *declared);
    std::vector<T> out(static_cast<std::size_t>(declared->size / width));
    decompress_direct(blob, *declared,
                      {reinterpret_cast<std::uint8_t*>(out.data()), out.size() * width});
    to_host_order(out);
    return out;
  }
  // Raw blobs are split where they lie instead of being copied first.
  if (label == "none" || label.empty()) return split_le<T>(blob);
  return split_le<T>(decompress_blob(blob, label));
}

template std::vector<std::int8_t> decode_into(Bytes, std::string_view);
template std::vector<std::uint8_t> decode_into(Bytes, std::string_view);
template std::vector<std::int16_t> decode_into(Bytes, std::string_view);
template std::vector<std::uint16_t> decode_into(Bytes, std::string_view);
template std::vector<std::int32_t> decode_into(Bytes, std::string_view);
template std::vector<std::uint32_t> decode_into(Bytes, std::string_view);
template std::vector<std::int64_t> decode_into(Bytes, std::string_view);
template std::vector<float> decode_into(Bytes, std::string_view);
template std::vector<double> decode_into(Bytes, std::string_view);

Result<Chunk> decode_chunk(Bytes data_blob, Bytes indices_blob, Bytes indptr_blob,
                           std::string_view label, std::string_view dtype, std::int64_t start) {
  Chunk chunk{};
  chunk.start = start;
  const bool known_dtype = decode_data(data_blob, label, dtype, chunk.data);
  // Indices and indptr are decoded even for an unknown dtype: their corruption is the graver
  // failure and must not hide behind the dtype message.
  chunk.indices = decode_into<std::int32_t>(indices_blob, label);
  chunk.indptr = decode_into<std::int32_t>(indptr_blob, label);
  if (!known_dtype) {
    return Failure::invalid_input("unsupported matrix dtype \"" + std::string(dtype) + "\"");
  }
  return chunk;
}

}  // namespace morva::store
