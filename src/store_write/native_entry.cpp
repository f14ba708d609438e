// Store-write entries of `morva._native`, under morva.write_store: the column counts of the
// check read, and the pieces of a spill file laid out and read back into column chunks, each
// with the interpreter lock released so that they run beside the compressing threads.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "module/arrays.hpp"
#include "module/held_buffer.hpp"
#include "module/functions.hpp"
#include "module/interpreter_lock.hpp"
#include "native/functions.hpp"
#include "store_write/column_pieces.hpp"

namespace morva::store_write {
namespace {

using module::HeldBuffer;

// A new bytearray of `size` bytes, left unfilled, and its bytes.
module::PyRef new_bytes(std::size_t size, std::span<std::uint8_t>& bytes) {
  // PyByteArray_FromStringAndSize with a null source makes a bytearray of `size` bytes without
  // copying anything into it, so every byte must be written before Python sees it; steal takes
  // over the one new reference.
  module::PyRef out = module::PyRef::steal(
      module::ok_or_throw(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))));
  // The span points straight into the bytearray's storage and stays usable only while `out` lives
  // and the bytearray is not resized, which is why callers keep the returned PyRef alive while the
  // span is filled.
  bytes = {reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(out.get())), size};
  return out;
}

// Wraps an error text from column_pieces or column_chunk as an invalid-input failure prefixed by
// the entry's name, e.g. "column_chunk: " followed by the text; nothing is raised when the
// optional is empty.
void raise_unless_done(const std::optional<std::string>& error, const char* name) {
  if (error) {
    module::value_or_raise(Result<Done>(Failure::invalid_input(std::string(name) + ": " + *error)));
  }
}

// Only itemsizes 1 to 16 pass, e.g. 8 for float64 values; zero is rejected here, before any piece
// sizes or buffer lengths are computed from it.
std::size_t checked_itemsize(std::uint64_t itemsize, const char* name) {
  if (itemsize == 0 || itemsize > 16) {
    module::value_or_raise(
        Result<Done>(Failure::invalid_input(std::string(name) + ": itemsize must be 1 to 16")));
  }
  return static_cast<std::size_t>(itemsize);
}

constexpr const char* kCountParams[] = {"indices", "counts"};
const module::Signature kCountSignature{"add_column_counts", kCountParams, 2};

PyObject* add_column_counts_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kCountSignature, args, nargs, kwnames);
    const auto indices = arguments.get<module::ArrayArg<std::int32_t, 1>>(0);
    const auto counts = arguments.get<module::ArrayArg<std::int64_t, 1>>(1);
    // add_column_counts writes into counts, and the const_cast further down is only reasonable
    // because this check has passed.
    if (!PyArray_ISWRITEABLE(counts.array())) {
      module::value_or_raise(
          Result<Done>(Failure::invalid_input("add_column_counts: counts must be writeable")));
    }
    const auto fixed = counts.flat();
    const std::span<std::int64_t> out(const_cast<std::int64_t*>(fixed.data()), fixed.size());
    const auto flat = indices.flat();
    // With the lock released, only the two spans are touched; the arrays they view stay alive
    // through the ArrayArg objects. A stray index means nothing was counted, and its position is
    // returned.
    const auto stray = module::with_lock_released([&] { return add_column_counts(flat, out); });
    // The result is -1 when every index lay within [0, len(counts)); otherwise it is the position
    // of the first index outside that range.
    return module::ok_or_throw(PyLong_FromLongLong(stray ? static_cast<long long>(*stray) : -1));
  });
}

constexpr const char* kPiecesParams[] = {"indptr",    "indices", "values", "itemsize",
                                         "row_start", "edges",   "out",    "scratch"};
const module::Signature kPiecesSignature{"column_pieces", kPiecesParams, 8};

PyObject* column_pieces_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kPiecesSignature, args, nargs, kwnames);
    const auto indptr = arguments.get<module::ArrayArg<std::int64_t, 1>>(0);
    const auto indices = arguments.get<module::ArrayArg<std::int32_t, 1>>(1);
    // values is read as a plain buffer rather than an array, so any bytes-like object of itemsize
    // bytes per entry is accepted.
    const HeldBuffer values(arguments.get<module::PyRef>(2).get());
    const std::size_t itemsize = checked_itemsize(arguments.get<std::uint64_t>(3), "column_pieces");
    const auto row_start = arguments.get<std::int64_t>(4);
    const auto edges = arguments.get<module::ArrayArg<std::int64_t, 1>>(5);
    // out and scratch are held with the extra flag true, unlike values and raw, because
    // column_pieces writes into both of them.
    const HeldBuffer out(arguments.get<module::PyRef>(6).get(), true);
    const HeldBuffer scratch(arguments.get<module::PyRef>(7).get(), true);
    // edges holds one more boundary than there are chunks, e.g. [0, 100, 250] gives two chunks;
    // empty edges give zero chunks rather than an unsigned underflow.
    const std::size_t n_chunks = edges.size() == 0 ? 0 : edges.size() - 1;
    // column_pieces fills one entry count and one counted flag per chunk, and the vectors are then
    // handed to numpy by wrap_vector.
    std::vector<std::int64_t> entries(n_chunks), counted(n_chunks);
    const auto error = module::with_lock_released([&] {
      return column_pieces(indptr.flat(), indices.flat(), values.bytes(), itemsize, row_start,
                           edges.flat(), out.bytes(), scratch.bytes(), entries, counted);
    });
    // The error is raised only after with_lock_released has returned, so the Python exception is
    // set while the lock is held again.
    raise_unless_done(error, "column_pieces");
    const auto shape = static_cast<npy_intp>(n_chunks);
    module::PyRef first = module::wrap_vector(std::move(entries), {shape});
    module::PyRef second = module::wrap_vector(std::move(counted), {shape});
    return module::ok_or_throw(PyTuple_Pack(2, first.get(), second.get()));
  });
}

constexpr const char* kChunkParams[] = {"raw",      "piece_entries", "piece_counted",
                                        "itemsize", "col_start",     "width"};
const module::Signature kChunkSignature{"column_chunk", kChunkParams, 6};

PyObject* column_chunk_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kChunkSignature, args, nargs, kwnames);
    const HeldBuffer raw(arguments.get<module::PyRef>(0).get());
    const auto piece_entries = arguments.get<module::ArrayArg<std::int64_t, 1>>(1);
    const auto piece_counted = arguments.get<module::ArrayArg<std::int64_t, 1>>(2);
    const std::size_t itemsize = checked_itemsize(arguments.get<std::uint64_t>(3), "column_chunk");
    const auto col_start = arguments.get<std::int64_t>(4);
    const auto width = arguments.get<std::uint64_t>(5);
    // Negative entry counts add nothing here; column_chunk then checks the counts against the
    // bytes of raw.
    std::size_t total = 0;  // checked against the bytes by column_chunk
    for (std::int64_t n : piece_entries.flat()) total += n > 0 ? static_cast<std::size_t>(n) : 0;
    // Each entry takes at least 5 bytes in a piece, so more entries than raw bytes cannot fit;
    // rejecting them here bounds the two allocations below by the size of raw.
    if (total > raw.bytes().size()) {
      module::value_or_raise(Result<Done>(
          Failure::invalid_input("column_chunk: the pieces do not fill the spilled bytes")));
    }
    std::span<std::uint8_t> row_bytes, value_bytes;
    // Both bytearrays are made while the lock is still held, since creating Python objects needs
    // it: 4 bytes per row and itemsize bytes per value.
    module::PyRef rows = new_bytes(total * 4, row_bytes);
    module::PyRef values = new_bytes(total * itemsize, value_bytes);
    std::vector<std::int64_t> indptr(width + 1);
    // The rows bytearray is viewed as `total` int32 values, so column_chunk writes the rows
    // directly into the object that is returned.
    const std::span<std::int32_t> row_span(reinterpret_cast<std::int32_t*>(row_bytes.data()),
                                           total);
    const auto error = module::with_lock_released([&] {
      return column_chunk(raw.bytes(), piece_entries.flat(), piece_counted.flat(), itemsize,
                          col_start, indptr, row_span, value_bytes);
    });
    raise_unless_done(error, "column_chunk");
    module::PyRef offsets =
        module::wrap_vector(std::move(indptr), {static_cast<npy_intp>(width + 1)});
    // The result is (indptr, rows, values); rows and values are returned as bytearrays rather than
    // being converted to typed arrays.
    return module::ok_or_throw(PyTuple_Pack(3, offsets.get(), rows.get(), values.get()));
  });
}

// The "--" line after the call form lets Python take the first line of the docstring as the
// function's text signature.
PyMethodDef add_column_counts_method = {
    "add_column_counts", module::as_method(add_column_counts_entry), METH_FASTCALL | METH_KEYWORDS,
    "add_column_counts(indices, counts)\n--\n\n"
    "Adds to the int64 array counts[c] the number of int32 indices equal to c. Returns -1, or\n"
    "the position of the first index outside [0, len(counts)) (nothing counted then)."};
PyMethodDef column_pieces_method = {
    "column_pieces", module::as_method(column_pieces_entry), METH_FASTCALL | METH_KEYWORDS,
    "column_pieces(indptr, indices, values, itemsize, row_start, edges, out, scratch)\n--\n\n"
    "The entries of a CSR block (int64 indptr, int32 indices, values of itemsize bytes each,\n"
    "columns ascending in every row) by column chunk, chunk j holding columns edges[j] ..\n"
    "edges[j + 1] - 1, ordered by column then row (rows with row_start added). Fills the\n"
    "writable buffer out with the pieces one after the other, each listed (rows, columns as\n"
    "int32, values) or, when the chunk has fewer columns than the piece entries, counted (the\n"
    "entries of each column as int32, rows, values). Returns (entries, counted), int64 per\n"
    "chunk. out and scratch hold at least nnz * (8 + itemsize) bytes each."};
PyMethodDef column_chunk_method = {
    "column_chunk", module::as_method(column_chunk_entry), METH_FASTCALL | METH_KEYWORDS,
    "column_chunk(raw, piece_entries, piece_counted, itemsize, col_start, width)\n--\n\n"
    "A column chunk from the pieces column_pieces made of it, one after the other in raw in\n"
    "the order of their blocks. Returns (indptr, rows, values): int64 offsets from 0, and\n"
    "bytearrays of the int32 rows and of the values, column by column, rows ascending."};

PyMethodDef* const kMethods[] = {&add_column_counts_method, &column_pieces_method,
                                 &column_chunk_method};

}  // namespace

// The three entries are exposed as one span, which the module collects along with its other method
// tables.
std::span<PyMethodDef* const> store_write_methods() { return kMethods; }

}  // namespace morva::store_write
