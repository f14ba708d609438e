// The method records of `morva._native`, the package's second extension module: native code
// of the `morva` package that is not one of `_morva`'s eleven functions. Each family lists its
// own records in its `*native_entry.cpp`; the module registers them in the order given here.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace morva::motif_scan {
// Motif sites (positions of the windows at or above a cut-off).
std::span<PyMethodDef* const> sites_methods();
}  // namespace morva::motif_scan

namespace morva::dense {
// Dense kernels under the randomised SVD (QR, products, small SVD, Gaussian test matrix).
std::span<PyMethodDef* const> dense_methods();
}  // namespace morva::dense

namespace morva::svd_pass {
// Held entries of a PCA normalised and log1p-transformed once, with a pass's own arithmetic.
std::span<PyMethodDef* const> transform_methods();
}  // namespace morva::svd_pass

namespace morva::scoring {
// Scoring helpers under morva.score_genes (per-gene sums, score_complete over float32).
std::span<PyMethodDef* const> scoring_methods();
}  // namespace morva::scoring

namespace morva::store_write {
// Column counts and column-chunk spill pieces of morva.write_store.
std::span<PyMethodDef* const> store_write_methods();
}  // namespace morva::store_write
