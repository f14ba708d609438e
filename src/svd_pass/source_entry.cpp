// Python entry of svd_pass_source: one pass over chunks handed over by a Python chunk source,
// which keeps the store open itself; no second SQLite connection touches the file.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "module/boundary.hpp"
#include "module/functions.hpp"
#include "module/interpreter_lock.hpp"
#include "store/decode.hpp"
#include "store/reads.hpp"
#include "svd_pass/pass_arguments_entry.hpp"

namespace morva::svd_pass {
namespace {

using module::PyRef;
using store::Chunk;
using store::ChunkMeta;
using svd_pass::Layout;

// Parameter names in positional order. The source comes first; the pass arguments are read from
// position 1 by read_pass_arguments.
constexpr const char* kParams[] = {
    "source",     "mode", "dense", "col_remap", "n_selected", "row_map",     "n_out_rows",
    "cell_depth", "idf",  "scale", "n_threads", "block_rows", "batch_bytes", "layout"};
// The 5 agrees with the docstring below, where only the first five parameters have no default.
const module::Signature kSignature{"svd_pass_source", kParams, 5};

// Sets a TypeError and then unwinds with PythonErrorSet, so the error already set is the one the
// caller of svd_pass_source sees.
[[noreturn]] void raise_type_error(const std::string& message) {
  module::set_message(PyExc_TypeError, message);
  throw module::PythonErrorSet{};
}

// The bytes of a bytes or bytearray blob until the batch is done. A bytes object is held and
// read in place (its content cannot change); a bytearray is copied while the lock is held,
// since another Python thread may write into it while the batch is decoded with the lock
// released, and a decoder must not see its input change under it.
class Blob {
 public:
  explicit Blob(PyObject* object) {
    if (!PyBytes_Check(object) && !PyByteArray_Check(object))
      module::throw_cast_error(object, "bytes");
    // From here on the buffer is held, and held_ tells the destructor to release it. A failed
    // acquisition throws with held_ still false.
    if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) < 0) throw module::PythonErrorSet{};
    held_ = true;
    if (PyByteArray_Check(object)) {
      const auto* first = static_cast<const std::uint8_t*>(view_.buf);
      copy_.emplace(first, first + view_.len);
    }
  }
  ~Blob() {
    // The release is skipped when lock_lost() reports true, because PyBuffer_Release is a Python
    // C-API call.
    if (held_ && !module::lock_lost()) PyBuffer_Release(&view_);
  }
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;

  // Returns the copy when there is one, else the view in place. Either pointer stays valid only
  // while this Blob lives.
  store::Bytes bytes() const {
    if (copy_) return {copy_->data(), copy_->size()};
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::optional<std::vector<std::uint8_t>> copy_;
};

// One handed-over chunk: (data, indices, indptr, compression).
struct Handed {
  // Blob can be neither copied nor moved, so holding each one through a unique_ptr is what lets
  // Handed move into and within vectors.
  std::unique_ptr<Blob> data, indices, indptr;
  std::string label;
};

// The shape is checked before any Blob is made. If a later Blob fails, the ones already made are
// released by handed's destructor.
Handed convert_tuple(PyObject* item) {
  if (!PyTuple_Check(item)) module::throw_cast_error(item, "tuple");
  if (PyTuple_GET_SIZE(item) != 4) {
    raise_type_error("a fetched chunk is a tuple of 4 items, got " +
                     std::to_string(PyTuple_GET_SIZE(item)));
  }
  Handed handed;
  handed.data = std::make_unique<Blob>(PyTuple_GET_ITEM(item, 0));
  handed.indices = std::make_unique<Blob>(PyTuple_GET_ITEM(item, 1));
  handed.indptr = std::make_unique<Blob>(PyTuple_GET_ITEM(item, 2));
  // The fourth item is the compression label, passed to the decoder as text.
  handed.label = module::Converter<std::string>::convert(PyTuple_GET_ITEM(item, 3));
  return handed;
}

// PyList_SET_ITEM steals each number. A failure part way leaves PyRef to drop the partly filled
// list.
PyObject* chunk_numbers(std::span<const ChunkMeta> chunks) {
  PyRef list =
      PyRef::steal(module::ok_or_throw(PyList_New(static_cast<Py_ssize_t>(chunks.size()))));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    PyObject* number = module::ok_or_throw(PyLong_FromLongLong(chunks[i].chunk_idx));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), number);
  }
  return list.release();
}

class SourceJob final : public svd_pass::JobReader {
 public:
  // Holds references to the reader's batch_ and dtype_, not copies, so a job reads whatever batch
  // the reader holds; jobs must run between fetch and release_batch.
  SourceJob(const std::vector<Handed>& batch, const std::string& dtype)
      : batch_(batch), dtype_(dtype) {}

  Result<Chunk> read(std::size_t position, const ChunkMeta& meta, svd_pass::Profile&) override {
    // checked_at rejects a position past the handed-over batch.
    const Handed& handed = checked_at(batch_, position);
    return store::decode_chunk(handed.data->bytes(), handed.indices->bytes(),
                               handed.indptr->bytes(), handed.label, dtype_, meta.start);
  }

 private:
  const std::vector<Handed>& batch_;
  const std::string& dtype_;
};

// Asks the source for each batch's blobs (lock held) and decodes them in the workers.
class SourceReader final : public svd_pass::ChunkReader {
 public:
  SourceReader(PyObject* source, Layout layout, std::string dtype)
      : source_(source), layout_(layout), dtype_(std::move(dtype)) {}

  bool handed_over() const override { return true; }

  // Clearing first means a fetch that fails leaves no blobs from the previous batch for jobs to
  // read.
  void fetch(std::span<const ChunkMeta> batch, std::optional<std::span<const ChunkMeta>> next,
             svd_pass::Profile& profile) override {
    batch_.clear();
    PyRef layout =
        PyRef::steal(module::ok_or_throw(PyUnicode_FromString(svd_pass::layout_name(layout_))));
    PyRef idx = PyRef::steal(chunk_numbers(batch));
    // None tells the source this is the last batch.
    PyRef next_idx = next ? PyRef::steal(chunk_numbers(*next)) : PyRef::borrow(Py_None);
    PyRef result;
    {
      // Only the source's fetch call is timed into fetch_ns; converting its result is not.
      svd_pass::ScopedTimer timer(profile, profile.fetch_ns);
      result = PyRef::steal(
          PyObject_CallMethod(source_, "fetch", "OOO", layout.get(), idx.get(), next_idx.get()));
    }
    // A null result means the source raised, and that exception is passed on as it is.
    if (!result) throw module::PythonErrorSet{};
    if (PyUnicode_Check(result.get())) {
      // The frame's refusal of a str where a sequence is wanted, with its own message.
      module::Converter<std::vector<double>>::convert(result.get());
    }
    if (!PySequence_Check(result.get())) module::throw_cast_error(result.get(), "Sequence");
    // PySequence_Fast yields a list or tuple, so items can be indexed by position below.
    PyRef items = PyRef::steal(module::ok_or_throw(PySequence_Fast(result.get(), "")));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    std::vector<Handed> converted;
    converted.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      converted.push_back(convert_tuple(PySequence_Fast_GET_ITEM(items.get(), i)));
    }
    // Blobs are matched to the batch's chunks by position, so the count must equal the batch size.
    // The check runs after every item has converted, so a malformed tuple reports its own error
    // first.
    if (converted.size() != batch.size()) {
      module::set_message(PyExc_ValueError, "chunk source returned " +
                                                std::to_string(converted.size()) + " chunks for " +
                                                std::to_string(batch.size()) + " asked");
      throw module::PythonErrorSet{};
    }
    // Only a fully converted batch replaces batch_, so jobs never see part of a batch.
    batch_ = std::move(converted);
  }

  // Dropping the Handed values releases each blob's buffer while the lock is held.
  void release_batch() override { batch_.clear(); }

  std::unique_ptr<svd_pass::JobReader> open_job() override {
    // Every job gets a view of the same batch_, which the jobs only read.
    return std::make_unique<SourceJob>(batch_, dtype_);
  }

 private:
  PyObject* source_;
  Layout layout_;
  std::string dtype_;
  std::vector<Handed> batch_;
};

struct SourceMeta {
  std::int64_t n_rows, n_cols;
  std::string dtype;
  bool has_row_chunks, has_column_chunks;
};

// meta() must return exactly five items, and each converter raises its own error for a wrong type.
SourceMeta call_meta(PyObject* source) {
  PyRef result = PyRef::steal(module::ok_or_throw(PyObject_CallMethod(source, "meta", nullptr)));
  if (!PyTuple_Check(result.get())) module::throw_cast_error(result.get(), "tuple");
  if (PyTuple_GET_SIZE(result.get()) != 5) {
    raise_type_error("meta() must return a tuple of 5 items, got " +
                     std::to_string(PyTuple_GET_SIZE(result.get())));
  }
  PyObject* t = result.get();
  return SourceMeta{module::Converter<std::int64_t>::convert(PyTuple_GET_ITEM(t, 0)),
                    module::Converter<std::int64_t>::convert(PyTuple_GET_ITEM(t, 1)),
                    module::Converter<std::string>::convert(PyTuple_GET_ITEM(t, 2)),
                    module::Converter<bool>::convert(PyTuple_GET_ITEM(t, 3)),
                    module::Converter<bool>::convert(PyTuple_GET_ITEM(t, 4))};
}

// The source's matrix_name when it is a str; the empty name on any failure.
std::string source_name(PyObject* source) {
  // A missing attribute gives null with an error set; that error is cleared below.
  PyRef name = PyRef::steal(PyObject_GetAttrString(source, "matrix_name"));
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) {
      return std::string(text, static_cast<std::size_t>(size));
    }
  }
  // Clears an AttributeError or a failed UTF-8 conversion, so a source without a usable name is
  // not an error.
  PyErr_Clear();
  return "";
}

std::vector<ChunkMeta> call_chunks(PyObject* source, Layout layout) {
  PyRef result = PyRef::steal(module::ok_or_throw(
      PyObject_CallMethod(source, "chunks", "s", svd_pass::layout_name(layout))));
  if (!PyTuple_Check(result.get())) module::throw_cast_error(result.get(), "tuple");
  if (PyTuple_GET_SIZE(result.get()) != 4) {
    raise_type_error("chunks() must return a tuple of 4 arrays, got " +
                     std::to_string(PyTuple_GET_SIZE(result.get())));
  }
  // The converted arrays are kept in arrays because the spans taken next point into them.
  std::vector<module::ArrayArg<std::int64_t, 1>> arrays;
  for (Py_ssize_t i = 0; i < 4; ++i) {
    arrays.push_back(module::Converter<module::ArrayArg<std::int64_t, 1>>::convert(
        PyTuple_GET_ITEM(result.get(), i)));
  }
  std::vector<std::span<const std::int64_t>> columns;
  for (const auto& array : arrays) columns.push_back(array.flat());
  // The column order is chunk_idx, start, end, n_nonzero, matching the fields of ChunkMeta below.
  const std::size_t n = columns[0].size();
  if (columns[1].size() != n || columns[2].size() != n || columns[3].size() != n) {
    // A short array would leave chunks without bounds, a long one would hide chunks.
    module::set_message(PyExc_ValueError, "chunks() returned arrays of unequal length: chunk_idx " +
                                              std::to_string(n) + ", start " +
                                              std::to_string(columns[1].size()) + ", end " +
                                              std::to_string(columns[2].size()) + ", n_nonzero " +
                                              std::to_string(columns[3].size()));
    throw module::PythonErrorSet{};
  }
  std::vector<ChunkMeta> chunks(n);
  for (std::size_t i = 0; i < n; ++i) {
    chunks[i] = ChunkMeta{columns[0][i], columns[1][i], columns[2][i], columns[3][i]};
  }
  return chunks;
}

// The flow is: parse the arguments, call meta() and read the name, check the sizes, choose the
// layout, call chunks(), then build the pass input and run the pass with a SourceReader.
PyObject* svd_pass_source(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kSignature, args, nargs, kwnames);
    const PyRef source = arguments.get<PyRef>(0);
    // The pass arguments are parsed before the source is called, so bad arguments fail without any
    // call to the source.
    const svd_pass::PassArguments pass = svd_pass::read_pass_arguments(arguments, 1);

    const SourceMeta meta = call_meta(source.get());
    const std::string name = source_name(source.get());
    // The sizes are checked before the layout is chosen from them.
    module::value_or_raise(store::check_matrix_sizes(name, meta.n_rows, meta.n_cols));
    const Layout layout = module::value_or_raise(svd_pass::choose_layout(
        meta.n_rows, meta.n_cols, meta.has_row_chunks, meta.has_column_chunks, pass.layout, name));
    svd_pass::PassInput input;
    input.chunks = call_chunks(source.get(), layout);
    // A layout with no chunks raises ValueError before any pass input is built.
    if (input.chunks.empty()) {
      const char* kind = layout == Layout::kCsr ? "row" : "column";
      // The name is the source's own text: the message keeps it whole, NUL bytes included.
      module::set_message(PyExc_ValueError, "matrix " + name + " has no " + kind + " chunks");
      throw module::PythonErrorSet{};
    }
    input.layout = layout;
    input.matrix_name = name;
    input.n_rows = static_cast<std::uint64_t>(meta.n_rows);
    input.n_cols = static_cast<std::uint64_t>(meta.n_cols);
    // dense is declared in the same scope as run_pass and is given to fill_pass_input along with
    // input, so it stays alive until run_pass returns.
    svd_pass::DenseInput dense;
    svd_pass::fill_pass_input(pass, dense, input);
    // The reader borrows the source pointer, which the source PyRef keeps alive for the whole
    // call.
    SourceReader reader(source.get(), layout, meta.dtype);
    return svd_pass::run_pass(input, reader);
  });
}

}  // namespace

// Registered as fastcall with keywords. The first docstring line followed by "--" gives the
// function's text signature, and the rest is the help text.
PyMethodDef svd_pass_source_method = {
    "svd_pass_source", module::as_method(svd_pass_source), METH_FASTCALL | METH_KEYWORDS,
    "svd_pass_source(source, mode, dense, col_remap, n_selected, row_map=None, "
    "n_out_rows=None, cell_depth=None, idf=None, scale=1e4, n_threads=0, block_rows=0, "
    "batch_bytes=0, layout=\"auto\")\n--\n\n"
    "The pass of ``svd_pass`` over chunks handed over by ``source``, an object that holds the\n"
    "store open itself, so that no second SQLite connection in the process touches the file.\n"
    "The result is identical to the bit to ``svd_pass`` on the same matrix; the other\n"
    "parameters are those of ``svd_pass``.\n\n"
    "The source answers:\n"
    "  meta() -> (n_rows, n_cols, dtype, has_row_chunks, has_column_chunks), called once, first;\n"
    "  matrix_name: optional str attribute, the name used in messages;\n"
    "  chunks(layout) -> (chunk_idx, start, end, n_nonzero), four int64 1-D arrays in chunk\n"
    "      order, for layout \"csr\" or \"csc\", called once;\n"
    "  fetch(layout, idx, next_idx) -> a sequence of len(idx) tuples (data, indices, indptr,\n"
    "      compression) in idx order, blobs as bytes or bytearray and compression a str; called\n"
    "      once per batch, in order. idx lists the batch's chunk_idx values; next_idx lists the\n"
    "      next batch's (None for the last batch), so the source may read ahead.\n"
    "Each fetch runs with the interpreter lock held; the blobs are used in place while the\n"
    "batch is multiplied with the lock released."};

}  // namespace morva::svd_pass
