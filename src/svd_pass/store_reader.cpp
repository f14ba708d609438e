/*
 * Works out which chunk table a pass reads, and gives each parallel job a reader over that table.
 * resolve_layout reads the matrix's metadata row and feeds its shape and chunk flags to
 * choose_layout. chunk_list and StoreReader both turn the chosen Layout into the row or column
 * chunk table through table_of. StoreReader::open_job builds one StoreJob per job from the
 * session's job connection and its shared flag. A job then calls begin_group, read for each chunk
 * of the group, and end_group.
 */
#include "svd_pass/store_reader.hpp"

#include <utility>

namespace morva::svd_pass {
namespace {

// kCsr reads the row chunk table; every other layout reads the column table.
store::ChunkTable table_of(Layout layout) {
  return layout == Layout::kCsr ? store::ChunkTable::kRows : store::ChunkTable::kColumns;
}

class StoreJob final : public JobReader {
 public:
  StoreJob(Result<store::Connection> connection, bool in_session, std::string_view matrix_name,
           store::ChunkTable table, std::string_view dtype)
      : connection_(std::move(connection)),
        in_session_(in_session),
        matrix_name_(matrix_name),
        table_(table),
        dtype_(dtype) {}

  // A connection that failed to open becomes this group's failure. In session mode no transaction
  // is begun, because the session already holds one. in_transaction_ is set only when begin
  // succeeded, so end_group commits only a transaction this job opened itself.
  Result<Done> begin_group() override {
    if (!connection_) return connection_.failure();
    if (in_session_) return Done{};  // already inside the session's read transaction
    Result<Done> begun = store::begin(connection_.value());
    in_transaction_ = begun.ok();
    return begun;
  }

  void end_group() override {
    if (in_transaction_) store::commit(connection_.value());
    in_transaction_ = false;
  }

  // Fetch time is measured only when profiling is on. It is added with a relaxed atomic, because
  // many jobs add to the same counter and only the total is read.
  Result<Chunk> read(std::size_t, const ChunkMeta& meta, Profile& profile) override {
    if (!connection_) return connection_.failure();
    std::uint64_t fetch_ns = 0;
    Result<Chunk> chunk = store::read_chunk(connection_.value(), matrix_name_, table_, dtype_, meta,
                                            profile.enabled ? &fetch_ns : nullptr);
    if (profile.enabled) profile.fetch_ns.fetch_add(fetch_ns, std::memory_order_relaxed);
    return chunk;
  }

 private:
  Result<store::Connection> connection_;
  bool in_session_;
  // matrix_name_ and dtype_ view the strings owned by the StoreReader that opened this job, so
  // that reader must outlive the job.
  std::string_view matrix_name_;
  store::ChunkTable table_;
  std::string_view dtype_;
  bool in_transaction_ = false;
};

}  // namespace

Result<ResolvedLayout> resolve_layout(store::Connection& connection, std::string_view matrix_name,
                                      std::string_view want) {
  Result<store::MatrixMeta> meta = store::read_matrix_meta(connection, matrix_name);
  if (!meta) return meta.failure();
  const store::MatrixMeta& row = meta.value();
  Result<Layout> layout = choose_layout(row.n_rows, row.n_cols, row.has_row_chunks(),
                                        row.has_column_chunks(), want, matrix_name);
  if (!layout) return layout.failure();
  return ResolvedLayout{row.dtype,  layout.value(), row.has_row_chunks(), row.has_column_chunks(),
                        row.n_rows, row.n_cols};
}

Result<std::vector<ChunkMeta>> chunk_list(store::Connection& connection,
                                          std::string_view matrix_name, Layout layout) {
  return store::read_chunk_list(connection, matrix_name, table_of(layout));
}

StoreReader::StoreReader(const store::ReadSession& session, std::string matrix_name, Layout layout,
                         std::string dtype)
    : session_(session),
      matrix_name_(std::move(matrix_name)),
      table_(table_of(layout)),
      dtype_(std::move(dtype)) {}

std::unique_ptr<JobReader> StoreReader::open_job() {
  return std::make_unique<StoreJob>(session_.job_connection(), session_.shared(), matrix_name_,
                                    table_, dtype_);
}

}  // namespace morva::svd_pass
