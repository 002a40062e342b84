// The PostgreSQL back end, over libpq (opened at run time: postgres_client.h): parameters bound
// (the template as binary BYTEA), a lock timeout for "store is busy", and id order by bytes
// (COLLATE "C") as SQLite gives it.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "store/backends.h"
#include "store/postgres_client.h"

namespace tavro::store {
namespace {

constexpr double kMillisecondsPerSecond = 1000.0;
constexpr int kTextFormat = 0;
constexpr int kBinaryFormat = 1;
// The checksum's place among kEntryColumns.
constexpr int kChecksumColumn = 8;

// Lock waits that end in "busy": a lock not had within lock_timeout, a deadlock, a
// serialisation failure.
constexpr const char* kBusyStates[] = {"55P03", "40P01", "40001"};

// The statements of put, prepared on a connection at its first entry.
constexpr const char* kInsertStatement = "tavro_insert";
constexpr const char* kUpdateStatement = "tavro_update";

// The rows a scan fetches at a time.
constexpr const char* kFetchRows = "FETCH FORWARD 1024 FROM tavro_scan";

// The column types whose values are the schema version's integers.
constexpr std::string_view kIntegerTypes[] = {"smallint", "integer", "bigint"};

// Taken while the tables are made, so that two processes opening a new store make them once.
constexpr const char* kSchemaLockKey = "7410229301";

struct ClearResult {
  void operator()(pq::Result* r) const { pq::api().clear(r); }
};
using Result = std::unique_ptr<pq::Result, ClearResult>;

struct Finish {
  void operator()(pq::Conn* c) const { pq::api().finish(c); }
};

struct FreeMemory {
  void operator()(unsigned char* p) const { pq::api().freemem(p); }
};

void ignoreNotice(void*, const char*) {}

// A statement's parameters: text values (which libpq reads up to their NUL, so each is kept
// here as its own string) or NULL, and binary values (read by their length).
class Parameters {
 public:
  void text(const std::string& value) {
    owned_.push_back(std::make_unique<std::string>(value));
    add(owned_.back()->c_str(), 0, kTextFormat);
  }
  void binary(const std::vector<std::uint8_t>& value) {
    add(reinterpret_cast<const char*>(value.data()), static_cast<int>(value.size()), kBinaryFormat);
  }
  void integer(std::int64_t value) { text(std::to_string(value)); }
  void null() { add(nullptr, 0, kTextFormat); }
  [[nodiscard]] int count() const { return static_cast<int>(values_.size()); }
  [[nodiscard]] const char* const* values() const { return values_.data(); }
  [[nodiscard]] const int* lengths() const { return lengths_.data(); }
  [[nodiscard]] const int* formats() const { return formats_.data(); }

 private:
  void add(const char* value, int length, int format) {
    values_.push_back(value);
    lengths_.push_back(length);
    formats_.push_back(format);
  }
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
  std::vector<std::unique_ptr<std::string>> owned_;  // stable addresses as the vector grows
};

class PostgresStore final : public Store {
 public:
  PostgresStore(const Location& where, const OpenOptions& options) : Store(where), busySeconds_(options.busySeconds) {
    try {
      pq_ = &pq::api();
    } catch (const std::runtime_error& e) {
      fail(e.what());
    }
    conn_.reset(pq_->connectdb(where.target.c_str()));
    if (!conn_) fail("out of memory");
    if (pq_->status(conn_.get()) != pq::kConnectionOk) fail(connectionReason());
    pq_->setNoticeProcessor(conn_.get(), ignoreNotice, nullptr);
    const long long ms = std::llround(busySeconds_ * kMillisecondsPerSecond);
    Parameters p;
    p.text(std::to_string(ms) + "ms");
    run("SELECT set_config('lock_timeout', $1, false)", p);
    ensureSchema();
  }

  void begin() override { run("BEGIN"); }
  void commit() override { run("COMMIT"); }
  void rollback() noexcept override {
    if (pq_->transactionStatus(conn_.get()) != pq::kTransactionIdle) pq_->clear(pq_->exec(conn_.get(), "ROLLBACK"));
  }

  PutResult put(const Entry& e, bool replace) override {
    const Parameters p = entryParameters(e);
    if (!prepared_) {
      // Parsed and planned once for the many entries of an enrolment.
      prepare(kInsertStatement, std::string("INSERT INTO tavro_templates (") + kEntryColumns +
                                    ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (id) DO NOTHING");
      prepare(kUpdateStatement,
              "UPDATE tavro_templates SET template = $2, outcome = $3, format = $4, minutiae = $5, enrolled_at = $6, "
              "finger = $7, label = $8, sha256 = $9 WHERE id = $1");
      prepared_ = true;
    }
    if (affected(runPrepared(kInsertStatement, p)) > 0) return PutResult::stored;
    if (!replace) return PutResult::exists;
    runPrepared(kUpdateStatement, p);
    return PutResult::replaced;
  }

  bool remove(const std::string& id) override {
    Parameters p;
    p.text(id);
    return affected(run("DELETE FROM tavro_templates WHERE id = $1", p)) > 0;
  }

  Summary summary() override {
    Summary out;
    run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    try {
      out.schemaVersion = schemaVersion();
      const Result totals = run(
          "SELECT count(*), coalesce(sum(octet_length(template)), 0), pg_total_relation_size('tavro_templates') "
          "FROM tavro_templates");
      out.entries = number(totals, 0, 0);
      out.templateBytes = number(totals, 0, 1);
      out.storageBytes = number(totals, 0, 2);
      const Result formats =
          run("SELECT format, count(*) FROM tavro_templates GROUP BY format ORDER BY format COLLATE \"C\"");
      for (int r = 0; r < pq_->ntuples(formats.get()); ++r)
        out.formats[pq_->getvalue(formats.get(), r, 0)] = number(formats, r, 1);
      run("COMMIT");
    } catch (...) {
      rollback();
      throw;
    }
    return out;
  }

  void scan(const std::function<void(std::uint64_t)>& start, const std::function<void(Entry&&)>& each) override {
    run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    try {
      start(number(run("SELECT count(*) FROM tavro_templates"), 0, 0));
      // A cursor fetched a batch of rows at a time, so that a large store is never held whole
      // in memory and the rows do not each cost a round of the protocol.
      run(std::string("DECLARE tavro_scan NO SCROLL CURSOR FOR SELECT ") + kEntryColumns +
          " FROM tavro_templates ORDER BY id COLLATE \"C\"");
      for (;;) {
        const Result rows = run(kFetchRows);
        const int n = pq_->ntuples(rows.get());
        for (int r = 0; r < n; ++r) each(rowEntry(rows.get(), r));
        if (n == 0) break;
      }
      run("COMMIT");
    } catch (...) {
      rollback();
      throw;
    }
  }

 private:
  [[noreturn]] void fail(const std::string& reason) const {
    throw StoreError(StoreError::Kind::failed, scrub(location().shown + ": " + reason));
  }

  std::string connectionReason() const {
    std::string reason = pq_->errorMessage(conn_.get());
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    return "cannot connect: " + reason;
  }

  StoreError errorOf(const pq::Result* r) const {
    const char* state = pq_->resultErrorField(r, pq::kDiagSqlState);
    for (const char* busy : kBusyStates) {
      if (state != nullptr && std::string(state) == busy) {
        char waited[32];
        std::snprintf(waited, sizeof waited, "%g", busySeconds_);
        return StoreError(StoreError::Kind::busy, scrub(location().shown + ": store is busy: another session kept it locked for " +
                                                        waited + " s (the busy timeout)"));
      }
    }
    const char* primary = pq_->resultErrorField(r, pq::kDiagMessagePrimary);
    const std::string reason = primary != nullptr ? primary : pq_->errorMessage(conn_.get());
    return StoreError(StoreError::Kind::failed, scrub(location().shown + ": " + reason));
  }

  Result run(const std::string& sql, const Parameters& p = Parameters()) {
    Result r(pq_->execParams(conn_.get(), sql.c_str(), p.count(), nullptr, p.values(), p.lengths(), p.formats(),
                             kTextFormat));
    if (!r) fail(pq_->errorMessage(conn_.get()));
    const int status = pq_->resultStatus(r.get());
    if (status != pq::kCommandOk && status != pq::kTuplesOk) throw errorOf(r.get());
    return r;
  }

  void prepare(const char* name, const std::string& sql) {
    const Result r(pq_->prepare(conn_.get(), name, sql.c_str(), 0, nullptr));
    if (!r) fail(pq_->errorMessage(conn_.get()));
    if (pq_->resultStatus(r.get()) != pq::kCommandOk) throw errorOf(r.get());
  }

  Result runPrepared(const char* name, const Parameters& p) {
    Result r(pq_->execPrepared(conn_.get(), name, p.count(), p.values(), p.lengths(), p.formats(), kTextFormat));
    if (!r) fail(pq_->errorMessage(conn_.get()));
    if (pq_->resultStatus(r.get()) != pq::kCommandOk) throw errorOf(r.get());
    return r;
  }

  std::uint64_t affected(const Result& r) const { return std::strtoull(pq_->cmdTuples(r.get()), nullptr, 10); }

  std::uint64_t number(const Result& r, int row, int column) const {
    if (pq_->ntuples(r.get()) <= row || pq_->getisnull(r.get(), row, column)) return 0;
    return std::strtoull(pq_->getvalue(r.get(), row, column), nullptr, 10);
  }

  static Parameters entryParameters(const Entry& e) {
    Parameters p;
    p.text(e.id);
    p.binary(e.templateBytes);
    p.integer(e.outcome);
    p.text(e.format);
    p.integer(e.minutiae);
    p.text(e.enrolledAt);
    if (e.finger) p.integer(*e.finger);
    else p.null();
    if (e.label) p.text(*e.label);
    else p.null();
    p.text(e.sha256);
    return p;
  }

  Entry rowEntry(const pq::Result* r, int row) const {
    auto text = [&](int column) {
      return std::string(pq_->getvalue(r, row, column), static_cast<std::size_t>(pq_->getlength(r, row, column)));
    };
    Entry e;
    e.id = text(0);
    // The schema types every column; a NOT NULL dropped past the store leaves NULLs to find.
    if (pq_->getisnull(r, row, 1)) e.problem = "the template is NULL";
    else if (pq_->getisnull(r, row, kChecksumColumn)) e.problem = "the checksum is NULL";
    std::size_t length = 0;
    const std::unique_ptr<unsigned char, FreeMemory> bytes(
        pq_->unescapeBytea(reinterpret_cast<const unsigned char*>(pq_->getvalue(r, row, 1)), &length));
    if (!bytes) fail("out of memory");
    e.templateBytes.assign(bytes.get(), bytes.get() + length);
    e.outcome = std::atoi(pq_->getvalue(r, row, 2));
    e.format = text(3);
    e.minutiae = std::atoi(pq_->getvalue(r, row, 4));
    e.enrolledAt = text(5);
    if (!pq_->getisnull(r, row, 6)) e.finger = std::atoi(pq_->getvalue(r, row, 6));
    if (!pq_->getisnull(r, row, 7)) e.label = text(7);
    e.sha256 = text(8);
    return e;
  }

  // Whether the schema table is in the schema new tables go to (the first of the search path). A
  // query of the catalog, not a name lookup, so that it sees what another session has just
  // committed.
  bool hasSchemaTable() {
    const Result r = run(
        "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE c.relname = 'tavro_schema' AND n.nspname = current_schema()");
    return number(r, 0, 0) > 0;
  }

  // The version exactly as stored: a value of an integer column, read whole, within what this
  // code reads (a table made with another column type is refused).
  int schemaVersion() {
    const Result r = run("SELECT version, pg_typeof(version)::text FROM tavro_schema");
    if (pq_->ntuples(r.get()) != 1) fail("damaged: the schema table holds " + std::to_string(pq_->ntuples(r.get())) + " versions");
    // The stored value and its type's name are not printed: only what they are not.
    const std::string_view type = pq_->getvalue(r.get(), 0, 1);
    if (std::find(std::begin(kIntegerTypes), std::end(kIntegerTypes), type) == std::end(kIntegerTypes))
      fail("damaged: the schema version's column is not of an integer type");
    if (pq_->getisnull(r.get(), 0, 0)) fail("damaged: the schema version is NULL, not an integer");
    const std::string_view value = pq_->getvalue(r.get(), 0, 0);
    std::int64_t version = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), version);
    if (error != std::errc() || end != value.data() + value.size()) fail("damaged: the schema version is not an integer");
    return readableSchemaVersion(version, location().shown);
  }

  void ensureSchema() {
    if (!hasSchemaTable()) {
      begin();
      try {
        run(std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")");
        if (!hasSchemaTable()) {
          run(kCreateSchemaTable);
          run(createTemplatesTable("BYTEA"));
          Parameters p;
          p.integer(kSchemaVersion);
          run("INSERT INTO tavro_schema (version) VALUES ($1)", p);
        }
        commit();
      } catch (...) {
        rollback();
        throw;
      }
    }
    (void)schemaVersion();
  }

  double busySeconds_;
  const pq::Api* pq_ = nullptr;  // the client library's functions
  std::unique_ptr<pq::Conn, Finish> conn_;
  bool prepared_ = false;  // the statements of put, made on the connection
};

}  // namespace

std::unique_ptr<Store> openPostgres(const Location& where, const OpenOptions& options) {
  return std::make_unique<PostgresStore>(where, options);
}

}  // namespace tavro::store
