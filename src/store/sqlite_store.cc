// The SQLite back end (the library opened at run time: sqlite_client.h): one file, in WAL mode
// (readers never wait for a writer), with a busy timeout for writers; the file is made with mode
// 0600 before SQLite opens it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "store/backends.h"
#include "store/sqlite_client.h"

namespace tavro::store {
namespace {

constexpr mode_t kStoreFileMode = 0600;
constexpr double kMillisecondsPerSecond = 1000.0;
constexpr std::chrono::milliseconds kBusyRetryPause{10};
// The checksum's place among kEntryColumns.
constexpr int kChecksumColumn = 8;

// A prepared statement, finalised when it goes.
class Statement {
 public:
  Statement() = default;
  // A failure leaves the statement empty and does not throw; SqliteStore::prepare() tests for that
  // and reads the reason from the connection. The -1 has SQLite read the text up to its NUL.
  Statement(sqlite3* db, const char* sql) {
    if (sq::api().prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() {
    if (stmt_ != nullptr) sq::api().finalize(stmt_);
  }
  Statement(Statement&& o) noexcept : stmt_(o.stmt_) { o.stmt_ = nullptr; }
  // The swap hands the old handle to the source, whose destructor finalises it.
  Statement& operator=(Statement&& o) noexcept {
    std::swap(stmt_, o.stmt_);
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(const Location& where, const OpenOptions& options) : Store(where), busySeconds_(options.busySeconds) {
    try {
      (void)sq::api();
    } catch (const std::runtime_error& e) {
      fail(e.what());
    }
    const std::string& path = where.target;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      if (errno != ENOENT) fail(std::strerror(errno));
      if (!options.create) throw StoreError(StoreError::Kind::noStore, scrub(location().shown + ": no such store"));
      // Made here, so that the file (and the WAL files SQLite gives the same mode) is the
      // owner's alone whatever the umask. O_EXCL makes nothing through a symbolic link.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoreFileMode);
      if (fd < 0 && errno != EEXIST) fail(std::string("cannot create the store: ") + std::strerror(errno));
      if (fd >= 0) ::close(fd);
    }
    checkIsStoreFile(path);
    sqlite3* opened = nullptr;
    const int rc = sq::api().open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    connection_.reset(opened);
    db_ = opened;
    if (rc != SQLITE_OK) fail(db_ != nullptr ? sq::api().errmsg(db_) : "out of memory");
    sq::api().extended_result_codes(db_, 1);
    sq::api().busy_timeout(db_, static_cast<int>(std::lround(busySeconds_ * kMillisecondsPerSecond)));
    retryWhileBusy([this] {
      exec("PRAGMA journal_mode=WAL");
      ensureSchema();
    });
  }
  ~SqliteStore() override = default;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  void begin() override {
    // IMMEDIATE takes the write lock now, so the wait for another writer comes here, where nothing
    // is written yet and the step can be repeated, and not at the first put().
    retryWhileBusy([this] { exec("BEGIN IMMEDIATE"); });
  }
  void commit() override { exec("COMMIT"); }
  void rollback() noexcept override {
    // Autocommit is off (0) only inside a transaction. SQLite ends the transaction itself on some
    // errors, and then there is nothing left to roll back.
    if (sq::api().get_autocommit(db_) == 0) sq::api().exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  PutResult put(const Entry& e, bool replace) override {
    if (!insert_) insert_ = prepare(std::string("INSERT INTO tavro_templates (") + kEntryColumns +
                                    ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT (id) DO NOTHING");
    bindEntry(insert_, e);
    stepToEnd(insert_);
    // An id already in the table makes the INSERT do nothing, so 0 changes means the entry exists.
    // The old row is touched only when replace is set.
    if (sq::api().changes(db_) > 0) return PutResult::stored;
    if (!replace) return PutResult::exists;
    if (!update_)
      update_ = prepare(
          "UPDATE tavro_templates SET template = ?2, outcome = ?3, format = ?4, minutiae = ?5, enrolled_at = ?6, "
          "finger = ?7, label = ?8, sha256 = ?9 WHERE id = ?1");
    bindEntry(update_, e);
    stepToEnd(update_);
    return PutResult::replaced;
  }

  bool remove(const std::string& id) override {
    Statement s = prepare("DELETE FROM tavro_templates WHERE id = ?1");
    bindText(s, 1, id);
    stepToEnd(s);
    return sq::api().changes(db_) > 0;
  }

  Summary summary() override {
    Summary out;
    // One read transaction, so that the version, the totals and the counts by format describe the
    // same state of the store even while another process writes.
    exec("BEGIN");
    try {
      out.schemaVersion = schemaVersion();
      Statement totals = prepare("SELECT count(*), coalesce(sum(length(template)), 0) FROM tavro_templates");
      if (step(totals)) {
        out.entries = static_cast<std::uint64_t>(sq::api().column_int64(totals.get(), 0));
        out.templateBytes = static_cast<std::uint64_t>(sq::api().column_int64(totals.get(), 1));
      }
      Statement formats = prepare("SELECT format, count(*) FROM tavro_templates GROUP BY format ORDER BY format");
      while (step(formats))
        out.formats[columnText(formats, 0)] = static_cast<std::uint64_t>(sq::api().column_int64(formats.get(), 1));
      exec("COMMIT");
    } catch (...) {
      // The statements are locals of the try block, so unwinding has finalised them before this
      // runs.
      rollback();
      throw;
    }
    struct stat info {};
    if (::stat(location().target.c_str(), &info) == 0) out.storageBytes = static_cast<std::uint64_t>(info.st_size);
    return out;
  }

  void scan(const std::function<void(std::uint64_t)>& start, const std::function<void(Entry&&)>& each) override {
    exec("BEGIN");
    try {
      Statement count = prepare("SELECT count(*) FROM tavro_templates");
      start(step(count) ? static_cast<std::uint64_t>(sq::api().column_int64(count.get(), 0)) : 0);
      Statement all = prepare(std::string("SELECT ") + kEntryColumns + " FROM tavro_templates ORDER BY id");
      while (step(all)) {
        sqlite3_stmt* s = all.get();
        Entry e;
        e.problem = rowProblem(s);
        e.id = idOf(all);
        const auto* blob = static_cast<const std::uint8_t*>(sq::api().column_blob(s, 1));
        if (blob != nullptr) e.templateBytes.assign(blob, blob + sq::api().column_bytes(s, 1));
        e.outcome = sq::api().column_int(s, 2);
        e.format = columnText(all, 3);
        e.minutiae = sq::api().column_int(s, 4);
        e.enrolledAt = columnText(all, 5);
        if (sq::api().column_type(s, 6) != SQLITE_NULL) e.finger = sq::api().column_int(s, 6);
        if (sq::api().column_type(s, 7) != SQLITE_NULL) e.label = columnText(all, 7);
        e.sha256 = columnText(all, 8);
        each(std::move(e));
      }
      exec("COMMIT");
    } catch (...) {
      rollback();
      throw;
    }
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const {
    throw StoreError(StoreError::Kind::failed, scrub(location().shown + ": " + reason));
  }

  // A store is a regular file, or a symbolic link to one (followed, as SQLite follows it). Told
  // before SQLite opens the path: SQLite would make its journal beside a device or a FIFO, and
  // create a dangling link's target.
  void checkIsStoreFile(const std::string& path) const {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) fail(std::strerror(errno));
    if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) fail("a symbolic link to a missing file, not a store");
      fail(std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) fail("a folder, not a store");
    if (!S_ISREG(info.st_mode)) fail("not a regular file (a device, FIFO or socket), not a store");
  }

  // The failure of the last call on the connection: busy, or the database's reason.
  [[noreturn]] void failWith(int rc) const {
    // The low byte is the primary code, the rest the detail that extended result codes add:
    // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
    if ((rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED) {
      char waited[32];
      std::snprintf(waited, sizeof waited, "%g", busySeconds_);
      throw StoreError(StoreError::Kind::busy,
                       scrub(location().shown + ": store is busy: another process kept it locked for " + waited +
                             " s (the busy timeout)"));
    }
    fail(sq::api().errmsg(db_));
  }

  // SQLite answers "busy" at once, without its busy handler, where waiting could deadlock: while
  // another connection turns a new file to WAL mode or recovers its WAL, for one. Such steps are
  // tried again until the busy timeout has passed.
  template <typename Step>
  void retryWhileBusy(const Step& step) {
    // One deadline for all tries, and time spent in SQLite's own busy handler counts towards it: a
    // step that already waited the full timeout is not tried again. With a timeout of 0 the step
    // runs once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(busySeconds_);
    for (;;) {
      try {
        step();
        return;
      } catch (const StoreError& e) {
        if (e.kind() != StoreError::Kind::busy || std::chrono::steady_clock::now() >= deadline) throw;
      }
      std::this_thread::sleep_for(kBusyRetryPause);
    }
  }

  void exec(const char* sql) {
    if (const int rc = sq::api().exec(db_, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) failWith(rc);
  }

  Statement prepare(const std::string& sql) {
    Statement s(db_, sql.c_str());
    // The constructor of Statement drops the result code, so it is asked of the connection, before
    // another call can change it.
    if (!s) failWith(sq::api().extended_errcode(db_));
    return s;
  }

  // True for a row, false at the end.
  bool step(const Statement& s) {
    const int rc = sq::api().step(s.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    failWith(rc);
  }

  void stepToEnd(const Statement& s) {
    while (step(s)) {
    }
    // Lets a kept statement be bound and run again, and stops it from holding its lock or
    // snapshot. When step() throws this is skipped, so bindEntry() resets first as well.
    sq::api().reset(s.get());
  }

  void bindText(const Statement& s, int index, const std::string& text) {
    // The length is passed, so a NUL inside the text does not cut it short; SQLITE_TRANSIENT makes
    // SQLite copy it, so the string need not outlive this call.
    if (const int rc = sq::api().bind_text(s.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        rc != SQLITE_OK)
      failWith(rc);
  }

  void bindInt(const Statement& s, int index, std::int64_t value) {
    if (const int rc = sq::api().bind_int64(s.get(), index, value); rc != SQLITE_OK) failWith(rc);
  }

  void bindEntry(const Statement& s, const Entry& e) {
    sq::api().reset(s.get());
    // Bindings survive a reset. Without this an entry with no finger would be stored with the
    // finger of the entry put before it.
    sq::api().clear_bindings(s.get());
    bindText(s, 1, e.id);
    if (const int rc = sq::api().bind_blob64(s.get(), 2, e.templateBytes.data(), e.templateBytes.size(), SQLITE_TRANSIENT);
        rc != SQLITE_OK)
      failWith(rc);
    bindInt(s, 3, e.outcome);
    bindText(s, 4, e.format);
    bindInt(s, 5, e.minutiae);
    bindText(s, 6, e.enrolledAt);
    if (e.finger) bindInt(s, 7, *e.finger);  // unbound parameters are NULL
    if (e.label) bindText(s, 8, *e.label);
    bindText(s, 9, e.sha256);
  }

  // The type of a value, as the reasons for a row left out name it.
  static const char* typeName(int type) {
    switch (type) {
      case SQLITE_INTEGER: return "an INTEGER";
      case SQLITE_FLOAT: return "a REAL";
      case SQLITE_TEXT: return "TEXT";
      case SQLITE_BLOB: return "a BLOB";
      default: return "NULL";
    }
  }

  // Why a row of a scan holds no entry to use (a row changed past the store), or empty: the id
  // must be UTF-8 text, the template a BLOB (or TEXT: its bytes) and the checksum text.
  static std::string rowProblem(sqlite3_stmt* s) {
    const int id = sq::api().column_type(s, 0);
    if (id == SQLITE_NULL) return "the id is NULL";
    if (id != SQLITE_TEXT) return std::string("the id is ") + typeName(id) + ", not text";
    const auto* text = reinterpret_cast<const char*>(sq::api().column_text(s, 0));
    if (text != nullptr && !isUtf8(std::string_view(text, static_cast<std::size_t>(sq::api().column_bytes(s, 0)))))
      return "the id is not UTF-8 text";
    const int templ = sq::api().column_type(s, 1);
    if (templ == SQLITE_NULL) return "the template is NULL";
    if (templ != SQLITE_BLOB && templ != SQLITE_TEXT) return std::string("the template is ") + typeName(templ) + ", not bytes";
    const int checksum = sq::api().column_type(s, kChecksumColumn);
    if (checksum == SQLITE_NULL) return "the checksum is NULL";
    if (checksum != SQLITE_TEXT) return std::string("the checksum is ") + typeName(checksum) + ", not text";
    return "";
  }

  // A row's id as it is named: text as it is, a BLOB as its SQL literal x'hex', a number as
  // SQLite writes it, NULL as NULL.
  static std::string idOf(const Statement& s) {
    constexpr char kHexDigits[] = "0123456789abcdef";
    const int type = sq::api().column_type(s.get(), 0);
    if (type == SQLITE_NULL) return "NULL";
    if (type != SQLITE_BLOB) return columnText(s, 0);
    const auto* blob = static_cast<const std::uint8_t*>(sq::api().column_blob(s.get(), 0));
    std::string out = "x'";
    for (int k = 0; k < sq::api().column_bytes(s.get(), 0); ++k) {
      out += kHexDigits[blob[k] >> 4];
      out += kHexDigits[blob[k] & 0xF];
    }
    return out + "'";
  }

  static std::string columnText(const Statement& s, int column) {
    // Text first, then its length: column_text may convert the value, and column_bytes then counts
    // the converted bytes. NULL becomes an empty string.
    const auto* text = reinterpret_cast<const char*>(sq::api().column_text(s.get(), column));
    return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sq::api().column_bytes(s.get(), column)));
  }

  bool hasSchemaTable() {
    Statement s = prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'tavro_schema'");
    return step(s) && sq::api().column_int(s.get(), 0) > 0;
  }

  // The version exactly as stored: an integer (SQLite keeps what the column is given, so a
  // real or a text is refused here rather than truncated), within what this code reads.
  int schemaVersion() {
    Statement s = prepare("SELECT version FROM tavro_schema");
    if (!step(s)) fail("damaged: the schema table has no version");
    // What it is named by its kind alone: the stored value is not printed.
    switch (sq::api().column_type(s.get(), 0)) {
      case SQLITE_INTEGER:
        break;
      case SQLITE_FLOAT:
        fail("damaged: the schema version is a real number, not an integer");
      case SQLITE_NULL:
        fail("damaged: the schema version is NULL, not an integer");
      default:
        fail("damaged: the schema version is text or bytes, not an integer");
    }
    const std::int64_t version = sq::api().column_int64(s.get(), 0);
    if (step(s)) fail("damaged: the schema table has more than one version");
    return readableSchemaVersion(version, location().shown);
  }

  // The tables when missing (made in one transaction, the write lock taken first so that two
  // processes opening a new store make them once), then the version checked.
  void ensureSchema() {
    if (!hasSchemaTable()) {
      exec("BEGIN IMMEDIATE");
      try {
        if (!hasSchemaTable()) {
          exec(kCreateSchemaTable);
          exec(createTemplatesTable("BLOB").c_str());
          Statement s = prepare("INSERT INTO tavro_schema (version) VALUES (?1)");
          bindInt(s, 1, kSchemaVersion);
          stepToEnd(s);
        }
        exec("COMMIT");
      } catch (...) {
        rollback();
        throw;
      }
    }
    (void)schemaVersion();
  }

  struct Close {
    void operator()(sqlite3* db) const { sq::api().close(db); }
  };
  double busySeconds_;
  std::unique_ptr<sqlite3, Close> connection_;
  // The same handle as connection_, which owns it; kept plain for the calls.
  sqlite3* db_ = nullptr;
  // After the connection, so that they are finalised before it closes.
  Statement insert_, update_;
};

}  // namespace

std::unique_ptr<Store> openSqlite(const Location& where, const OpenOptions& options) {
  return std::make_unique<SqliteStore>(where, options);
}

}  // namespace tavro::store
