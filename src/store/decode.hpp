// Typed decoding of chunk blobs: compressed little-endian elements into arrays of their element
// type, and whole chunks (data by the matrix dtype, indices and indptr as int32).
//
// Data dtypes and their in-memory type: "int8", "uint8", "int16", "uint16", "int32", "uint32",
// "int64" and "float32" become float32 (integers rounded to the nearest float32); "float64" stays
// float64.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "store/chunk.hpp"
#include "store/decompress.hpp"

namespace morva::store {

// The elements of type T (little-endian, sizeof(T) bytes each, no header) in `blob` under
// `label`. When the blob declares its size S (declared_size) and S is a multiple of sizeof(T),
// decompresses straight into the result's bytes (direct path); otherwise decompress_blob and a
// split into sizeof(T)-byte groups, dropping a trailing partial group without notice (generic
// path). Throws InternalFailure on corrupt input (see decompress.hpp). Instantiated for int8,
// uint8, int16, uint16, int32, uint32, int64, float and double.
template <class T>
std::vector<T> decode_into(Bytes blob, std::string_view label);

// Decodes a chunk: the data blob by `dtype`, then indices, then indptr (int32, same label); the
// blobs are read where they lie. An unknown dtype is an invalid-input failure with the text
// `unsupported matrix dtype "<dtype>"`, returned only after indices and indptr were decoded (a
// corrupt indices or indptr blob still throws). Corrupt blobs and unsupported labels throw
// InternalFailure.
Result<Chunk> decode_chunk(Bytes data_blob, Bytes indices_blob, Bytes indptr_blob,
                           std::string_view label, std::string_view dtype, std::int64_t start);

}  // namespace morva::store
