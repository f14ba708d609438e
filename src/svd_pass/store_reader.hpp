// The store side of a pass: the layout and chunk list read from the metadata tables, and a chunk
// reader that gives every parallel job its own read-only connection. Pure C++.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "store/read_session.hpp"
#include "store/reads.hpp"
#include "svd_pass/layout_rule.hpp"
#include "svd_pass/reader.hpp"

namespace morva::svd_pass {

// What the metadata row says about a matrix, with the layout a request takes.
struct ResolvedLayout {
  std::string dtype;
  Layout layout;
  bool has_row_chunks;
  bool has_column_chunks;
  std::int64_t n_rows;
  std::int64_t n_cols;
};

// Reads the metadata row of `matrix_name` and applies choose_layout to `want`. Failures
// (invalid input): "matrix <name>: <text>" for a failed read, then the layout rule's messages.
Result<ResolvedLayout> resolve_layout(store::Connection& connection, std::string_view matrix_name,
                                      std::string_view want);

// The chunk list of `layout`, ascending chunk_idx; "matrix <name> has no row chunks" (or
// column) when it is empty.
Result<std::vector<ChunkMeta>> chunk_list(store::Connection& connection,
                                          std::string_view matrix_name, Layout layout);

// Reads chunks from the store through a read session (store/read_session.hpp): each job reads
// through its own view of the session's connection, inside the session's one read transaction,
// or in snapshot mode opens its own immutable connection (an open failure is then every chunk's
// error in that job) and reads each task's group of chunks in one transaction. The session must
// outlive the reader.
class StoreReader final : public ChunkReader {
 public:
  StoreReader(const store::ReadSession& session, std::string matrix_name, Layout layout,
              std::string dtype);

  bool handed_over() const override { return false; }
  void fetch(std::span<const ChunkMeta>, std::optional<std::span<const ChunkMeta>>,
             Profile&) override {}
  std::unique_ptr<JobReader> open_job() override;

 private:
  const store::ReadSession& session_;
  std::string matrix_name_;
  store::ChunkTable table_;
  std::string dtype_;
};

}  // namespace morva::svd_pass
