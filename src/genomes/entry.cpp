// Python entries of chrom_sizes and known_genomes.
#include <optional>
#include <utility>

#include "genomes/chrom_sizes.hpp"
#include "module/args.hpp"
#include "module/functions.hpp"
#include "module/released.hpp"

namespace morva::genomes {
namespace {

constexpr const char* kParams[] = {"genome"};
const module::Signature kSignature{"chrom_sizes", kParams, 1};

PyObject* chrom_sizes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return module::guarded([&] {
    module::Arguments arguments(kSignature, args, nargs, kwnames);
    const auto genome = arguments.get<std::string>(0);
    // A file is read on a thread of its own with the lock released, so that Ctrl-C ends a read
    // of an endless or slow file and a FIFO written by another thread of this process cannot
    // deadlock; a built-in name needs no thread.
    std::optional<Result<genomes::ChromList>> read;
    if (std::optional<genomes::ChromList> stored = genomes::builtin(genome)) {
      read.emplace(std::move(*stored));
    } else {
      const bool finished = module::run_released(
          "chrom_sizes", 1, [&](threads::Pool&, const std::atomic<bool>& stop) {
            read.emplace(genomes::chrom_sizes(genome, stop));
          });
      if (!finished) throw module::PythonErrorSet{};
    }
    const auto chroms = module::value_or_raise(std::move(*read));
    module::PyRef list = module::PyRef::steal(module::ok_or_throw(PyList_New(0)));
    for (const auto& chrom : chroms) {
      module::PyRef pair = module::PyRef::steal(module::ok_or_throw(
          Py_BuildValue("(s#L)", chrom.name.data(), static_cast<Py_ssize_t>(chrom.name.size()),
                        static_cast<long long>(chrom.size))));
      if (PyList_Append(list.get(), pair.get()) < 0) throw module::PythonErrorSet{};
    }
    return list.release();
  });
}

PyObject* known_genomes(PyObject*, PyObject*) {
  return module::guarded([&] {
    module::PyRef list = module::PyRef::steal(module::ok_or_throw(PyList_New(0)));
    for (const auto& name : genomes::known_genomes()) {
      module::PyRef text = module::PyRef::steal(
          module::ok_or_throw(PyUnicode_FromStringAndSize(name.data(), name.size())));
      if (PyList_Append(list.get(), text.get()) < 0) throw module::PythonErrorSet{};
    }
    return list.release();
  });
}

}  // namespace

PyMethodDef chrom_sizes_method = {
    "chrom_sizes", module::as_method(chrom_sizes), METH_FASTCALL | METH_KEYWORDS,
    "chrom_sizes(genome)\n--\n\n"
    "Chromosome sizes of a genome known by name, or of a chrom.sizes file, as\n"
    "``[(chrom, size), ...]`` in canonical order."};

PyMethodDef known_genomes_method = {"known_genomes", known_genomes, METH_NOARGS,
                                    "known_genomes()\n--\n\n"
                                    "The genomes ``chrom_sizes`` knows by name."};

}  // namespace morva::genomes
