// Opening and reading real SQLite stores written by the test through the SQLite C API.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blobs.hpp"
#include "store/connection.hpp"
#include "store/read_session.hpp"
#include "store/reads.hpp"

namespace morva::store {
namespace {

namespace fs = std::filesystem;
using namespace testing_blobs;
using namespace std::chrono_literals;

// A fresh directory (its name holds a space), removed with everything in it at the end.
class ScratchDir {
 public:
  // mkdtemp replaces the six trailing X characters in place with a unique suffix and creates the
  // directory, so the string must be writable and end in XXXXXX. A failure throws, so no test runs
  // in a directory that was never made.
  ScratchDir() {
    std::string pattern = ::testing::TempDir() + "store test XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // Deletes recursively, so it also removes the stores, text files, FIFOs and -wal files that
  // tests create inside.
  ~ScratchDir() { fs::remove_all(path_); }
  // Joins the name onto the directory; an empty name yields the directory path with a trailing
  // separator, which the directory-refusal test relies on.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A writable connection of the test (the store's writer plays no part in the module).
class Writer {
 public:
  // sqlite3_open opens read-write and creates the file if it is absent, so the first Writer on a
  // path is what brings a store file into existence.
  explicit Writer(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open writer");
  }
  // sqlite3_close_v2 defers the close while statements are still unfinalized; chunk() always
  // finalizes its own statement before returning or throwing.
  ~Writer() { sqlite3_close_v2(db_); }
  // sqlite3_exec runs every semicolon-separated statement in the string, which is how kSchema
  // creates all three tables in one call. The SQLite error text is copied, freed with
  // sqlite3_free, and thrown together with the SQL that failed.
  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(sql + ": " + text);
    }
  }
  // One chunk row; null blobs or label are stored as NULL.
  void chunk(const char* table, std::int64_t idx, std::int64_t start, std::int64_t end,
             std::optional<std::int64_t> nnz, const ByteVector* data, const ByteVector* indices,
             const ByteVector* indptr, const char* label) {
    // The table name is concatenated so that one helper fills either matrix_chunks or
    // matrix_csc_chunks, which have the same nine columns. matrix_name is fixed to 'm', and the
    // eight placeholders follow the schema order from chunk_idx to compression.
    const std::string sql =
        std::string("INSERT INTO ") + table + " VALUES ('m', ?, ?, ?, ?, ?, ?, ?, ?)";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, idx);
    sqlite3_bind_int64(st, 2, start);
    sqlite3_bind_int64(st, 3, end);
    // A parameter that is never bound is NULL in SQLite, so an empty nnz, a null blob pointer or a
    // null label each store NULL.
    if (nnz) sqlite3_bind_int64(st, 4, *nnz);
    const ByteVector* blobs[] = {data, indices, indptr};
    for (int i = 0; i < 3; ++i) {
      if (blobs[i] != nullptr) {
        // Blobs go to parameters 5, 6 and 7 (data, indices, indptr). SQLITE_TRANSIENT makes SQLite
        // copy the bytes, so the vectors need not outlive the call.
        sqlite3_bind_blob64(st, 5 + i, blobs[i]->data(), blobs[i]->size(), SQLITE_TRANSIENT);
      }
    }
    if (label != nullptr) sqlite3_bind_text(st, 8, label, -1, SQLITE_TRANSIENT);
    // A completed INSERT returns SQLITE_DONE; any other code throws, but only after the statement
    // has been finalized.
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error("insert chunk");
  }

 private:
  sqlite3* db_ = nullptr;
};

// Three tables keyed by matrix_name. The column order of both chunk tables must match the
// placeholder order in Writer::chunk.
constexpr const char* kSchema =
    "CREATE TABLE matrix_meta (matrix_name TEXT PRIMARY KEY, n_rows INTEGER, n_cols INTEGER, "
    "dtype TEXT, n_chunks INTEGER, has_csc INTEGER);"
    "CREATE TABLE matrix_chunks (matrix_name TEXT, chunk_idx INTEGER, row_start INTEGER, "
    "row_end INTEGER, n_nonzero INTEGER, data_blob BLOB, indices_blob BLOB, indptr_blob BLOB, "
    "compression TEXT);"
    "CREATE TABLE matrix_csc_chunks (matrix_name TEXT, chunk_idx INTEGER, col_start INTEGER, "
    "col_end INTEGER, n_nonzero INTEGER, data_blob BLOB, indices_blob BLOB, indptr_blob BLOB, "
    "compression TEXT);";

// Matrix "m", 4 x 6 float32, two row chunks written out of chunk_idx order:
//   chunk 5: rows [0, 2): row 0 has (1, 1.5), (4, 2.0); row 1 is empty
//   chunk 9: rows [2, 4): row 2 has (0, -1.0); row 3 has (5, 3.0); n_nonzero NULL
struct SampleStore {
  // dir is declared before path, and members are initialized in declaration order, so the
  // directory exists before path calls dir.file.
  ScratchDir dir;
  std::string path = dir.file("my store.db");
  ByteVector data5 = zstd_frame(le_bytes(std::vector<float>{1.5f, 2.0f}));
  ByteVector indices5 = zstd_frame(le_bytes(std::vector<std::int32_t>{1, 4}));
  // Chunk 5 needs three indptr offsets for its two rows: row 0 covers entries [0, 2) and row 1
  // covers [2, 2), which is empty.
  ByteVector indptr5 = zstd_frame(le_bytes(std::vector<std::int32_t>{0, 2, 2}), false);
  // Chunk 9 stores LZ4 and zlib bodies under a "zstd" label, so decoding it succeeds only if the
  // reader detects the real format.
  ByteVector data9 = lz4_blob(le_bytes(std::vector<float>{-1.0f, 3.0f}));
  ByteVector indices9 = zlib_stream(le_bytes(std::vector<std::int32_t>{0, 5}));
  ByteVector indptr9 = zstd_frame(le_bytes(std::vector<std::int32_t>{0, 1, 2}));

  SampleStore() {
    Writer writer(path);
    writer.exec(kSchema);
    // n_chunks 2 marks row chunks as present. has_csc NULL means no column chunks.
    writer.exec("INSERT INTO matrix_meta VALUES ('m', 4, 6, 'float32', 2, NULL)");
    // zstd label over an LZ4 and a zlib body: the reader sniffs them.
    writer.chunk("matrix_chunks", 9, 2, 4, std::nullopt, &data9, &indices9, &indptr9, "zstd");
    // Chunk 9 is inserted first, so storage order differs from chunk_idx order. The list test then
    // expects 5 before 9, showing the list is sorted by chunk_idx.
    writer.chunk("matrix_chunks", 5, 0, 2, 2, &data5, &indices5, &indptr5, "zstd");
  }
};

// Converts a failed Result into an exception carrying its message, and moves the Connection out of
// the Result as an rvalue.
Connection open_or_die(const std::string& path, bool snapshot,
                       std::chrono::milliseconds timeout = kBusyTimeout) {
  auto opened = open_ro(path, snapshot, timeout);
  if (!opened) throw std::runtime_error(opened.failure().message);
  return std::move(opened).value();
}

std::int64_t pragma_value(Connection& connection, const char* sql) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(connection.handle(), sql, -1, &st, nullptr);
  sqlite3_step(st);
  const std::int64_t value = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return value;
}

// sqlite3_next_stmt walks every statement on the connection that has not been finalized, so the
// count reveals how many statements the store code keeps cached.
int statement_count(Connection& connection) {
  int n = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(connection.handle(), nullptr); st != nullptr;
       st = sqlite3_next_stmt(connection.handle(), st)) {
    ++n;
  }
  return n;
}

// A space becomes %20; letters, digits, "-._~" and "/" are kept; "%", "?", "#", ":", "+" and each
// UTF-8 byte of é are encoded in uppercase hex; immutable=1 is always appended.
TEST(SnapshotUri, PercentEncodesEverythingButUnreservedBytes) {
  EXPECT_EQ(snapshot_uri("/data/my store.db"), "file:/data/my%20store.db?immutable=1");
  EXPECT_EQ(snapshot_uri("a-._~/Z9"), "file:a-._~/Z9?immutable=1");
  EXPECT_EQ(snapshot_uri("%?#:+é"), "file:%25%3F%23%3A%2B%C3%A9?immutable=1");
}

TEST(OpenRo, ReadsMetadataChunkListAndChunksInBothModes) {
  SampleStore store;
  // Both the plain read-only open and the snapshot open must yield identical results.
  for (const bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot);
    Connection connection = open_or_die(store.path, snapshot);
    // With the default timeout, both modes report 120000 ms.
    EXPECT_EQ(pragma_value(connection, "PRAGMA busy_timeout"), 120000);

    auto meta = read_matrix_meta(connection, "m");
    ASSERT_TRUE(meta.ok()) << meta.failure().message;
    EXPECT_EQ(meta.value().n_rows, 4);
    EXPECT_EQ(meta.value().n_cols, 6);
    EXPECT_EQ(meta.value().dtype, "float32");
    EXPECT_TRUE(meta.value().has_row_chunks());
    EXPECT_FALSE(meta.value().has_column_chunks());  // has_csc NULL

    auto list = read_chunk_list(connection, "m", ChunkTable::kRows);
    ASSERT_TRUE(list.ok()) << list.failure().message;
    ASSERT_EQ(list.value().size(), 2u);
    // The two entries come back in chunk_idx order, and chunk 9's NULL n_nonzero reads as 0.
    const ChunkMeta first = list.value()[0], second = list.value()[1];
    EXPECT_EQ((std::vector<std::int64_t>{first.chunk_idx, first.start, first.end, first.n_nonzero}),
              (std::vector<std::int64_t>{5, 0, 2, 2}));
    EXPECT_EQ(
        (std::vector<std::int64_t>{second.chunk_idx, second.start, second.end, second.n_nonzero}),
        (std::vector<std::int64_t>{9, 2, 4, 0}));

    std::uint64_t fetch_ns = 0;
    // Both chunks are read inside one transaction bracketed by begin and commit.
    ASSERT_TRUE(begin(connection).ok());
    auto chunk5 = read_chunk(connection, "m", ChunkTable::kRows, "float32", first, &fetch_ns);
    auto chunk9 = read_chunk(connection, "m", ChunkTable::kRows, "float32", second, &fetch_ns);
    commit(connection);
    ASSERT_TRUE(chunk5.ok()) << chunk5.failure().message;
    ASSERT_TRUE(chunk9.ok()) << chunk9.failure().message;
    // Chunk 5 is decoded from zstd, and chunk 9 from LZ4 and zlib despite its label; dtype
    // "float32" selects the float alternative of data.
    EXPECT_EQ(std::get<std::vector<float>>(chunk5.value().data), (std::vector<float>{1.5f, 2.0f}));
    EXPECT_EQ(chunk5.value().indices, (std::vector<std::int32_t>{1, 4}));
    EXPECT_EQ(chunk5.value().indptr, (std::vector<std::int32_t>{0, 2, 2}));
    EXPECT_EQ(chunk5.value().start, 0);
    EXPECT_EQ(std::get<std::vector<float>>(chunk9.value().data), (std::vector<float>{-1.0f, 3.0f}));
    EXPECT_EQ(chunk9.value().indices, (std::vector<std::int32_t>{0, 5}));
    EXPECT_EQ(chunk9.value().start, 2);
    // The blob statement was compiled once and kept; nothing else is left open.
    EXPECT_EQ(statement_count(connection), 1);
    // A nonzero autocommit flag shows that commit ended the transaction that begin opened.
    EXPECT_FALSE(sqlite3_get_autocommit(connection.handle()) == 0);
  }
}

// The open must reject a schema write, and SQLite must report the main database as read-only.
TEST(OpenRo, NeverWrites) {
  SampleStore store;
  Connection connection = open_or_die(store.path, false);
  EXPECT_NE(sqlite3_exec(connection.handle(), "CREATE TABLE t (a)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_db_readonly(connection.handle(), "main"), 1);
}

// A missing file fails in both modes with kInvalidInput and the text "open <path>: <SQLite
// message>", so opening never creates the file.
TEST(OpenRo, Failures) {
  ScratchDir dir;
  const std::string missing = dir.file("absent.db");
  for (const bool snapshot : {false, true}) {
    auto opened = open_ro(missing, snapshot);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.failure().kind, FailureKind::kInvalidInput);
    EXPECT_EQ(opened.failure().message, "open " + missing + ": unable to open database file");
  }
  // A 6-byte path containing a NUL. Only the "open <path>: " prefix is checked, because the text
  // after it is not fixed here.
  const std::string with_nul = std::string("a\0b.db", 6);
  auto nul = open_ro(with_nul, false);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.failure().message.rfind("open " + with_nul + ": ", 0), 0u);

  // A file that is not SQLite opens lazily and fails at the first statement.
  const std::string text_file = dir.file("notes.txt");
  // 4096 bytes of "x" cannot carry a SQLite header. Opening still succeeds, and the error appears
  // only at the first query, prefixed "matrix m: ".
  std::ofstream(text_file) << std::string(4096, 'x');
  Connection connection = open_or_die(text_file, false);
  auto meta = read_matrix_meta(connection, "m");
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.failure().message, "matrix m: file is not a database");
}

// Each row breaks one field. Type errors name the column and the SQLite storage class actually
// found.
TEST(Metadata, MissingMatrixWrongTypesAndNullCounts) {
  ScratchDir dir;
  const std::string path = dir.file("meta.db");
  {
    Writer writer(path);
    writer.exec(kSchema);
    writer.exec("INSERT INTO matrix_meta VALUES ('null_rows', NULL, 3, 'float32', 1, 1)");
    writer.exec("INSERT INTO matrix_meta VALUES ('text_cols', 3, 'x', 'float32', 1, 1)");
    writer.exec("INSERT INTO matrix_meta VALUES ('null_dtype', 3, 3, NULL, 1, 1)");
    writer.exec("INSERT INTO matrix_meta VALUES ('null_counts', 3, 3, 'int8', NULL, NULL)");
    writer.exec("INSERT INTO matrix_meta VALUES ('negative', 3, 3, 'int8', -2, 7)");
  }
  Connection connection = open_or_die(path, true);
  const auto message = [&](const char* name) {
    auto meta = read_matrix_meta(connection, name);
    return meta.ok() ? std::string("<ok>") : meta.failure().message;
  };
  // A missing matrix gives SQLite's no-rows text prefixed with the matrix name.
  EXPECT_EQ(message("absent"), "matrix absent: Query returned no rows");
  EXPECT_EQ(message("null_rows"), "matrix null_rows: n_rows is NULL, expected an integer");
  EXPECT_EQ(message("text_cols"), "matrix text_cols: n_cols is text, expected an integer");
  EXPECT_EQ(message("null_dtype"), "matrix null_dtype: dtype is NULL, expected text");

  auto null_counts = read_matrix_meta(connection, "null_counts");
  ASSERT_TRUE(null_counts.ok());
  // NULL n_chunks and NULL has_csc both read as absent. In the next row, n_chunks -2 means no row
  // chunks, while has_csc 7 counts as present.
  EXPECT_FALSE(null_counts.value().has_row_chunks());
  EXPECT_FALSE(null_counts.value().has_column_chunks());
  auto negative = read_matrix_meta(connection, "negative");
  ASSERT_TRUE(negative.ok());
  EXPECT_FALSE(negative.value().has_row_chunks());
  EXPECT_TRUE(negative.value().has_column_chunks());

  // A store without the tables at all.
  const std::string empty_path = dir.file("empty.db");
  // The temporary Writer closes at the end of the full expression, so the table exists on disk
  // before open_ro.
  Writer(empty_path).exec("CREATE TABLE other (a)");
  Connection empty = open_or_die(empty_path, false);
  auto meta = read_matrix_meta(empty, "m");
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.failure().message, "matrix m: no such table: matrix_meta");
}

TEST(ChunkList, EmptyAndNullFields) {
  SampleStore store;
  {
    // The scoped block closes the writer before the reader opens.
    Writer writer(store.path);
    writer.exec(
        "INSERT INTO matrix_csc_chunks (matrix_name, chunk_idx, col_start, col_end) "
        "VALUES ('other', 0, NULL, 3)");
  }
  Connection connection = open_or_die(store.path, false);
  auto columns = read_chunk_list(connection, "m", ChunkTable::kColumns);
  ASSERT_FALSE(columns.ok());
  // "m" has no column rows and "x" has no row rows; each gets its own message. The NULL col_start
  // of "other" yields a type error with no matrix prefix.
  EXPECT_EQ(columns.failure().message, "matrix m has no column chunks");
  auto none = read_chunk_list(connection, "x", ChunkTable::kRows);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.failure().message, "matrix x has no row chunks");
  auto null_start = read_chunk_list(connection, "other", ChunkTable::kColumns);
  ASSERT_FALSE(null_start.ok());
  EXPECT_EQ(null_start.failure().message, "col_start is NULL, expected an integer");
}

TEST(ReadChunk, MissingRowNullBlobsAndUnknownDtype) {
  SampleStore store;
  // Copies a valid zstd blob to use as every blob. Chunk 22 fails on its text indices even though
  // its data is x'00', showing column types are checked before anything is decompressed.
  ByteVector some = store.indptr9;
  {
    Writer writer(store.path);
    writer.chunk("matrix_chunks", 20, 4, 5, 1, &some, &some, nullptr, "none");
    writer.chunk("matrix_chunks", 21, 5, 6, 1, &some, &some, &some, nullptr);
    writer.exec(
        "INSERT INTO matrix_chunks VALUES ('m', 22, 6, 7, 1, x'00', 'text', x'00', 'none')");
  }
  Connection connection = open_or_die(store.path, false);
  const auto message = [&](std::int64_t idx, const char* dtype) {
    // The ChunkMeta end of 1 differs from chunk 5's stored row_end of 2, yet the read below still
    // succeeds.
    auto chunk = read_chunk(connection, "m", ChunkTable::kRows, dtype, ChunkMeta{idx, 0, 1, 0});
    return chunk.ok() ? std::string("<ok>") : chunk.failure().message;
  };
  EXPECT_EQ(message(7, "float32"), "chunk 7: Query returned no rows");
  EXPECT_EQ(message(20, "float32"), "chunk 20: indptr_blob is NULL, expected a blob");
  EXPECT_EQ(message(21, "float32"), "chunk 21: compression is NULL, expected text");
  EXPECT_EQ(message(22, "float32"), "chunk 22: indices_blob is text, expected a blob");
  // The dtype is rejected by name, without the chunk prefix.
  EXPECT_EQ(message(5, "bool"), "unsupported matrix dtype \"bool\"");
  EXPECT_EQ(message(5, "float32"), "<ok>");
  // The column table is another statement in the same cache.
  EXPECT_EQ(read_chunk(connection, "m", ChunkTable::kColumns, "float32", ChunkMeta{5, 0, 1, 0})
                .failure()
                .message,
            "chunk 5: Query returned no rows");
  // One cached statement per chunk table, and the failed reads leave no extra statements behind.
  EXPECT_EQ(statement_count(connection), 2);
}

// A nested begin returns SQLite's own text with no prefix. A failing commit is swallowed, and
// begin works again afterwards.
TEST(Transactions, BeginFailureIsSqliteText) {
  SampleStore store;
  Connection connection = open_or_die(store.path, false);
  ASSERT_TRUE(begin(connection).ok());
  auto again = begin(connection);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.failure().message, "cannot start a transaction within a transaction");
  commit(connection);
  commit(connection);  // a failing COMMIT is ignored
  EXPECT_TRUE(begin(connection).ok());
  commit(connection);
}

TEST(Locking, WriterLockTimesOutNormallyAndIsIgnoredInSnapshotMode) {
  SampleStore store;
  Writer writer(store.path);
  // Rollback-journal mode makes the writer's exclusive lock block every locking reader.
  writer.exec("PRAGMA journal_mode = DELETE");
  // BEGIN EXCLUSIVE takes the exclusive lock immediately, before any write.
  writer.exec("BEGIN EXCLUSIVE");  // readers of a rollback-journal store must wait

  // A short busy timeout keeps the test quick; the wait itself is SQLite's.
  Connection normal = open_or_die(store.path, false, 20ms);
  auto blocked = read_matrix_meta(normal, "m");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.failure().message, "matrix m: database is locked");
  auto blocked_chunk = read_chunk(normal, "m", ChunkTable::kRows, "float32", ChunkMeta{5, 0, 2, 2});
  ASSERT_FALSE(blocked_chunk.ok());
  EXPECT_EQ(blocked_chunk.failure().message, "chunk 5: database is locked");

  // The immutable snapshot open takes no locks, so it reads while the writer holds the exclusive
  // lock.
  Connection snapshot = open_or_die(store.path, true, 20ms);
  auto meta = read_matrix_meta(snapshot, "m");
  ASSERT_TRUE(meta.ok()) << meta.failure().message;
  auto chunk = read_chunk(snapshot, "m", ChunkTable::kRows, "float32", ChunkMeta{9, 2, 4, 0});
  ASSERT_TRUE(chunk.ok()) << chunk.failure().message;

  // After the rollback releases the lock, the same connection that failed reads successfully.
  writer.exec("ROLLBACK");
  EXPECT_TRUE(read_matrix_meta(normal, "m").ok());
}

// A plain path is returned unchanged, and so is any argument in snapshot mode. A URI loses its
// "file:" scheme, any empty or "localhost" authority, its query and its fragment, and is
// percent-decoded. An invalid escape such as %zz is kept literally, and in-memory targets give "".
TEST(StoreFileOf, PathsAndUris) {
  EXPECT_EQ(store_file_of("/d/my store.db", false), "/d/my store.db");
  EXPECT_EQ(store_file_of("file:/d/x.db", true), "file:/d/x.db");  // snapshot: a plain path
  EXPECT_EQ(store_file_of("file:/d/my%20store.db?mode=ro", false), "/d/my store.db");
  EXPECT_EQ(store_file_of("file:///d/x.db#frag", false), "/d/x.db");
  EXPECT_EQ(store_file_of("file://localhost/d/x.db", false), "/d/x.db");
  EXPECT_EQ(store_file_of("file:rel.db?vfs=unix", false), "rel.db");
  EXPECT_EQ(store_file_of("file:%zz.db", false), "%zz.db");
  EXPECT_EQ(store_file_of("file::memory:", false), "");
  EXPECT_EQ(store_file_of("file:x.db?cache=shared&mode=memory", false), "");
}

// The store code checks the path's file type itself and reports "not a regular file" instead of
// handing a FIFO to SQLite, in both modes and through open_shared_ro.
TEST(OpenRo, RefusesWhatIsNotARegularFileBeforeSqliteOpensIt) {
  ScratchDir dir;
  const std::string fifo = dir.file("fifo.db");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const bool snapshot : {false, true}) {
    auto opened = open_ro(fifo, snapshot);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.failure().message, "open " + fifo + ": not a regular file");
    EXPECT_FALSE(open_shared_ro(fifo, snapshot).ok());
  }
  // A URI argument is checked as well, and the message echoes the URI exactly as given.
  auto uri = open_ro("file:" + fifo + "?mode=ro", false);
  ASSERT_FALSE(uri.ok());
  EXPECT_EQ(uri.failure().message, "open file:" + fifo + "?mode=ro: not a regular file");
  auto directory = open_ro(dir.file(""), false);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.failure().message, "open " + dir.file("") + ": not a regular file");

  // A FIFO in place of the write-ahead log: refused unless the open is immutable.
  SampleStore store;
  // In locking mode a FIFO at the -wal path is refused, and the message names that file. The
  // immutable open ignores it and reads normally.
  ASSERT_EQ(::mkfifo((store.path + "-wal").c_str(), 0600), 0);
  auto locking = open_ro(store.path, false);
  ASSERT_FALSE(locking.ok());
  EXPECT_EQ(locking.failure().message,
            "open " + store.path + ": " + store.path + "-wal is not a regular file");
  Connection immutable = open_or_die(store.path, true);
  EXPECT_TRUE(read_matrix_meta(immutable, "m").ok());
}

TEST(ReadSession, EveryJobReadsTheVersionOfTheFirstRead) {
  SampleStore store;
  Writer writer(store.path);
  // WAL mode lets the writer commit while a reader keeps an older snapshot.
  writer.exec("PRAGMA journal_mode = WAL");
  auto opened = ReadSession::open(store.path, false);
  ASSERT_TRUE(opened.ok()) << opened.failure().message;
  ReadSession& session = opened.value();
  EXPECT_TRUE(session.shared());
  // This first read fixes the version the session sees. The later UPDATE and DELETE are invisible
  // to it.
  ASSERT_EQ(read_matrix_meta(session.connection(), "m").value().n_rows, 4);

  // Committed after the session's first read: the session does not see it.
  writer.exec("UPDATE matrix_meta SET n_rows = 40");
  writer.exec("DELETE FROM matrix_chunks WHERE chunk_idx = 9");
  EXPECT_EQ(read_matrix_meta(session.connection(), "m").value().n_rows, 4);
  std::vector<std::string> answers(8);
  std::vector<std::thread> jobs;
  for (std::size_t t = 0; t < answers.size(); ++t) {
    jobs.emplace_back([&, t] {
      // Eight threads each take a job connection and alternate between chunks 5 and 9 for 50
      // rounds. Chunk 9 was deleted after the first read, so any job that sees the new version
      // records a failure.
      Result<Connection> job = session.job_connection();
      for (int round = 0; round < 50 && job; ++round) {
        auto chunk = read_chunk(job.value(), "m", ChunkTable::kRows, "float32",
                                ChunkMeta{round % 2 ? 9 : 5, round % 2 ? 2 : 0, 4, 0});
        if (!chunk) answers[t] = chunk.failure().message;
      }
    });
  }
  // Each thread writes only its own slot in answers, and all threads are joined before the slots
  // are checked.
  for (std::thread& job : jobs) job.join();
  for (const std::string& answer : answers) EXPECT_EQ(answer, "");

  // A new session sees the commit.
  auto later = ReadSession::open(store.path, false);
  ASSERT_TRUE(later.ok());
  // A session opened after the commit sees n_rows 40, and chunk 9 is gone.
  EXPECT_EQ(read_matrix_meta(later.value().connection(), "m").value().n_rows, 40);
  EXPECT_EQ(read_chunk(later.value().connection(), "m", ChunkTable::kRows, "float32",
                       ChunkMeta{9, 2, 4, 0})
                .failure()
                .message,
            "chunk 9: Query returned no rows");
}

TEST(ReadSession, SnapshotJobsOpenTheirOwnConnections) {
  SampleStore store;
  auto opened = ReadSession::open(store.path, true);
  ASSERT_TRUE(opened.ok());
  // A snapshot session is not shared: each job gets a connection with its own handle.
  EXPECT_FALSE(opened.value().shared());
  Result<Connection> job = opened.value().job_connection();
  ASSERT_TRUE(job.ok());
  EXPECT_NE(job.value().handle(), opened.value().connection().handle());
  EXPECT_TRUE(read_chunk(job.value(), "m", ChunkTable::kRows, "float32", ChunkMeta{5, 0, 2, 2}));
  // Opening a session on a missing file fails with the same "open <path>: " prefix as open_ro.
  auto missing = ReadSession::open(store.dir.file("absent.db"), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.failure().message.rfind("open " + store.dir.file("absent.db") + ": ", 0), 0u);
}

TEST(ReadMatrixMeta, NegativeSizesAreRefused) {
  SampleStore store;
  Writer writer(store.path);
  writer.exec("UPDATE matrix_meta SET n_cols = -3");
  Connection connection = open_or_die(store.path, false);
  EXPECT_EQ(read_matrix_meta(connection, "m").failure().message,
            "matrix m: n_cols is -3, expected 0 or more");
  // When both sizes are negative, n_rows is reported first. Zero is accepted for both.
  EXPECT_EQ(check_matrix_sizes("x", -1, -1).failure().message,
            "matrix x: n_rows is -1, expected 0 or more");
  EXPECT_TRUE(check_matrix_sizes("x", 0, 0).ok());
}

}  // namespace
}  // namespace morva::store
