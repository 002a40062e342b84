// The tool's enrolment store commands (enroll, remove, store-info, identify --store), run as a
// process against an SQLite file and, when TAVRO_TEST_POSTGRES_URL names a server, against
// PostgreSQL (each test in a schema of its own, dropped afterwards).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "store/sha256.h"
#include "store/store.h"
#include "support/data.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct Outcome {
  int exitCode;
  std::string output;
};

// A shell command line's standard output, and its standard error unless `outputOnly`.
Outcome run(const std::string& line, bool outputOnly = false) {
  std::FILE* pipe = popen((line + (outputOnly ? " 2>/dev/null" : " 2>&1")).c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Single quotes for the shell.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Outcome tool(const std::string& args, bool outputOnly = false) {
  return run(std::string(TAVRO_CLI_PATH) + " " + args, outputOnly);
}

json toolJson(const std::string& args) {
  const Outcome o = tool(args + " --json", true);
  return json::parse(o.output, nullptr, false);
}

std::string sample(const std::string& name) { return std::string(TAVRO_EXAMPLES_DIR) + "/" + name + ".pgm"; }

std::vector<std::uint8_t> bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char* postgresServer() {
  const char* url = std::getenv("TAVRO_TEST_POSTGRES_URL");
  return url != nullptr && *url != '\0' ? url : nullptr;
}

enum class Backend { sqlite, postgres };

void PrintTo(Backend b, std::ostream* out) { *out << (b == Backend::sqlite ? "SQLite" : "PostgreSQL"); }

// A scratch folder with the sample prints' records, and an empty store of the back end.
class StoreTool : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavro-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    const Outcome o = tool("extract " + sample("101_1") + " " + sample("101_2") + " " + sample("102_1") + " -o " +
                           path("r"));
    ASSERT_EQ(o.exitCode, 0) << o.output;
    if (GetParam() == Backend::sqlite) {
      store_ = path("store.db");
      return;
    }
    // A schema of this test's own on the server, first on the search path of the tool's sessions.
    if (postgresServer() == nullptr)
      GTEST_SKIP() << "TAVRO_TEST_POSTGRES_URL is unset in this run; it was set in the run that listed the tests";
    server_ = postgresServer();
    schema_ = "tavro_test_" + std::to_string(::getpid()) + "_" + std::to_string(std::random_device()());
    ASSERT_TRUE(postgres("CREATE SCHEMA " + schema_));
    store_ = server_ + std::string(server_.find('?') == std::string::npos ? "?" : "&") +
             "options=-csearch_path%3D" + schema_;
  }
  void TearDown() override {
    if (!schema_.empty()) postgres("DROP SCHEMA " + schema_ + " CASCADE");
    fs::remove_all(dir_);
  }
  bool postgres(const std::string& sql) {
    PGconn* conn = PQconnectdb(server_.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
      PGresult* r = PQexec(conn, sql.c_str());
      ok = PQresultStatus(r) == PGRES_COMMAND_OK;
      if (!ok) ADD_FAILURE() << PQresultErrorMessage(r);
      PQclear(r);
    } else {
      ADD_FAILURE() << PQerrorMessage(conn);
    }
    PQfinish(conn);
    return ok;
  }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string record(const std::string& name) const { return path("r/" + name + ".iso"); }
  std::string store() const { return quoted(store_); }

  fs::path dir_;
  std::string store_, server_, schema_;
};

// The SQLite file of a store, opened by the test itself.
class Database {
 public:
  explicit Database(const std::string& file) { sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr); }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  std::vector<std::uint8_t> blob(const std::string& sql) {
    std::vector<std::uint8_t> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 0));
      out.assign(bytes, bytes + sqlite3_column_bytes(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  }
  bool setBlob(const std::string& sql, const std::vector<std::uint8_t>& bytes) {
    sqlite3_stmt* s = nullptr;
    bool ok = sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
              sqlite3_bind_blob(s, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
              sqlite3_step(s) == SQLITE_DONE;
    sqlite3_finalize(s);
    return ok;
  }
  // The first column of every row of a query with one text parameter bound (if given).
  std::vector<std::string> column(const std::string& sql, const std::string* parameter = nullptr) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return out;
    if (parameter != nullptr) sqlite3_bind_text(s, 1, parameter->data(), static_cast<int>(parameter->size()), SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      out.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<Backend> backends() {
  std::vector<Backend> all{Backend::sqlite};
  if (postgresServer() != nullptr) all.push_back(Backend::postgres);
  return all;
}

// Records and images are enrolled with their reader outcome, format and minutia count; a
// template the reader refuses is reported with the reason and stored not at all, the others are.
TEST_P(StoreTool, EnrollsTemplatesAndImagesAndRefusesWhatTheReaderRefuses) {
  fs::create_directories(dir_ / "c");
  ASSERT_EQ(tool("convert " + record("101_1") + " " + path("c/compact.bin") + " --to compact --scale").exitCode, 0);
  write("r/junk.iso", std::vector<std::uint8_t>(300, 'j'));
  write("img/print.pgm", bytesOf(sample("102_1")));
  const json doc = toolJson("enroll " + store() + " " + path("r") + " " + path("c/compact.bin") + " " +
                            path("img/print.pgm") + " --id-from-name --finger 2 --label 'left index'");
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["stored"], 5);
  EXPECT_EQ(doc["refused"], 1);
  std::map<std::string, json> byId;
  for (const json& r : doc["results"]) byId[r["id"]] = r;
  EXPECT_FALSE(byId["junk"]["ok"]);
  EXPECT_EQ(byId["junk"]["error"].get<std::string>().rfind("refused (reader outcome -1: not a template)", 0), 0u);
  EXPECT_EQ(byId["compact"]["format"], "compact");
  EXPECT_EQ(byId["compact"]["outcome"], 3);
  EXPECT_EQ(byId["print"]["format"], "iso");
  EXPECT_EQ(byId["print"]["input"], path("img/print.pgm"));
  const auto r101 = bytesOf(record("101_1"));
  EXPECT_EQ(byId["101_1"]["minutiae"], r101[27]);
  if (GetParam() == Backend::sqlite) {
    Database db(store_);
    const std::string id = "101_1";
    EXPECT_EQ(db.column("SELECT sha256 FROM tavro_templates WHERE id = ?1", &id),
              std::vector<std::string>{tavro::store::sha256Hex(r101)});
    EXPECT_EQ(db.column("SELECT DISTINCT finger || ' ' || label FROM tavro_templates"),
              std::vector<std::string>{"2 left index"});
    EXPECT_EQ(db.column("SELECT count(*) FROM tavro_templates WHERE enrolled_at GLOB "
                        "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z'"),
              std::vector<std::string>{"5"});
  }

  const json info = toolJson("store-info " + store());
  EXPECT_EQ(info["entries"], 5);
  EXPECT_EQ(info["formats"], (json{{"compact", 1}, {"iso", 4}}));
  EXPECT_EQ(info["schema_version"], 1);
  // The image's entry is the record extraction writes: the same bytes as the file of 102_1.
  const std::size_t expected = bytesOf(record("101_1")).size() + bytesOf(record("101_2")).size() +
                               2 * bytesOf(record("102_1")).size() + bytesOf(path("c/compact.bin")).size();
  EXPECT_EQ(info["template_bytes"], expected);
  EXPECT_GT(info[GetParam() == Backend::sqlite ? "file_bytes" : "relation_bytes"].get<std::uint64_t>(), 0u);
  const Outcome text = tool("store-info " + store());
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_NE(text.output.find("entries: 5 (compact 1, iso 4)"), std::string::npos) << text.output;

  const Outcome plain = tool("enroll " + store() + " " + path("r/junk.iso") + " " + path("nowhere.iso"));
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_NE(plain.output.find("tavro enroll: " + path("r/junk.iso") + ": refused (reader outcome -1"), std::string::npos)
      << plain.output;
  EXPECT_NE(plain.output.find(path("nowhere.iso") + ": no such file (nothing stored)"), std::string::npos) << plain.output;
  EXPECT_NE(plain.output.find("2 files, 0 stored, 2 refused"), std::string::npos) << plain.output;
  EXPECT_EQ(toolJson("store-info " + store())["entries"], 5);

  // `script` gives the tool a terminal for standard error: the progress line, as extract's.
  const Outcome terminal = run("script -qec " +
                               quoted(std::string(TAVRO_CLI_PATH) + " enroll " + store() + " " + record("101_1") + " " +
                                      record("101_2") + " --threads 2") +
                               " /dev/null");
  EXPECT_EQ(terminal.exitCode, 0) << terminal.output;
  EXPECT_NE(terminal.output.find("\r2 / 2 files read"), std::string::npos) << terminal.output;
  EXPECT_EQ(toolJson("store-info " + store())["entries"], 7);
}

// The schema version is read exactly: a value that is not the integer itself (a real, or an
// integer past 32 bits that would truncate to 1) is refused, and nothing is written.
TEST_P(StoreTool, ASchemaVersionIsReadExactly) {
  ASSERT_EQ(tool("enroll " + store() + " " + record("101_1") + " --id-from-name").exitCode, 0);
  const bool sqlite = GetParam() == Backend::sqlite;
  // On PostgreSQL the column takes such values once its type is changed (and a column of
  // another type than an integer one is refused whatever it holds).
  const std::string table = sqlite ? "tavro_schema" : schema_ + ".tavro_schema";
  auto sql = [&](const std::string& statement) {
    if (sqlite) return Database(store_).exec(statement) == SQLITE_OK;
    return postgres(statement);
  };
  const struct {
    const char* columnType;
    const char* value;
    const char* message;
  } cases[] = {
      {"bigint", "4294967297", "the store has schema version 4294967297, newer than this tool reads (1)"},
      {"numeric", "1.5", sqlite ? "damaged: the schema version is a real number, not an integer"
                                : "damaged: the schema version's column is not of an integer type"},
      {"integer", "0", "damaged: schema version 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (!sqlite) {
      ASSERT_TRUE(sql("ALTER TABLE " + table + " ALTER COLUMN version TYPE " + c.columnType));
    }
    ASSERT_TRUE(sql("UPDATE " + table + " SET version = " + c.value));
    for (const std::string& args : {"enroll " + store() + " " + record("101_2"), "store-info " + store()}) {
      const Outcome o = tool(args);
      EXPECT_EQ(o.exitCode, 1) << o.output;
      EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
    }
    ASSERT_TRUE(sql("UPDATE " + table + " SET version = 1"));
    if (!sqlite) {
      ASSERT_TRUE(sql("ALTER TABLE " + table + " ALTER COLUMN version TYPE integer"));
    }
    EXPECT_EQ(toolJson("store-info " + store())["entries"], 1);
  }
}

// An id that is in the store is refused, and the others of the run are stored; --replace
// replaces it. Two inputs of one id in a run are refused before anything is stored.
TEST_P(StoreTool, AnExistingIdIsRefusedUnlessReplaced) {
  ASSERT_EQ(tool("enroll " + store() + " " + record("101_1") + " --id-from-name").exitCode, 0);
  write("other/101_1.iso", bytesOf(record("102_1")));
  const Outcome again = tool("enroll " + store() + " " + path("other/101_1.iso") + " " + record("101_2") + " --id-from-name");
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_NE(again.output.find(path("other/101_1.iso") + ": id exists: 101_1; --replace replaces it (nothing stored)"),
            std::string::npos)
      << again.output;
  auto scoreOf101_1 = [&] {
    const json doc = toolJson("identify " + record("101_1") + " --store " + store());
    for (const json& c : doc["candidates"])
      if (c["template"] == "101_1") return c["score"].get<int>();
    return -1;
  };
  EXPECT_EQ(scoreOf101_1(), 100000);
  EXPECT_EQ(toolJson("store-info " + store())["entries"], 2);

  const json replaced = toolJson("enroll " + store() + " " + path("other/101_1.iso") + " --id-from-name --replace");
  EXPECT_EQ(replaced["replaced"], 1);
  EXPECT_TRUE(replaced["results"][0]["replaced"]);
  EXPECT_LT(scoreOf101_1(), 1000);

  const Outcome twice = tool("enroll " + store() + " " + record("102_1") + " " + path("other/101_1.iso") + " " +
                             record("101_1") + " --id-from-name --replace");
  EXPECT_EQ(twice.exitCode, 1);
  EXPECT_NE(twice.output.find(path("other/101_1.iso") + " and " + record("101_1") + " would both be the entry 101_1"),
            std::string::npos)
      << twice.output;
  EXPECT_EQ(toolJson("store-info " + store())["entries"], 2);
  EXPECT_LT(scoreOf101_1(), 1000);
}

TEST_P(StoreTool, RemoveTakesEachIdAndReportsTheMissing) {
  ASSERT_EQ(tool("enroll " + store() + " " + path("r") + " --id-from-name").exitCode, 0);
  const Outcome o = tool("remove " + store() + " 101_2 nothing 102_1");
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_NE(o.output.find("tavro remove: nothing: no such id"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("2 removed, 1 missing"), std::string::npos) << o.output;
  const json left = toolJson("identify " + record("101_1") + " --store " + store());
  ASSERT_EQ(left["candidates"].size(), 1u);
  EXPECT_EQ(left["candidates"][0]["template"], "101_1");
  const json all = toolJson("remove " + store() + " 101_1");
  EXPECT_EQ(all["removed"], 1);
  EXPECT_EQ(all["missing"], 0);
  const Outcome empty = tool("identify " + record("101_1") + " --store " + store());
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_NE(empty.output.find("the gallery is empty: "), std::string::npos) << empty.output;
  EXPECT_NE(empty.output.find(" holds no entries"), std::string::npos) << empty.output;
}

// The store's entries, ids as names, rank and score exactly as the same files do, at any level
// and --top, and in the score matrix.
TEST_P(StoreTool, IdentifyFromTheStoreEqualsIdentifyOverTheFiles) {
  const fs::path prints = fs::path(TAVRO_DATA_DIR) / "fvc2002-db1b" / "pgm";
  if (!fs::exists(prints)) TAVRO_DATA_MISSING(prints);
  std::string images;
  for (const char* name : {"101_3", "101_4", "102_2", "103_1", "103_2", "104_1"}) images += " " + (prints / (std::string(name) + ".pgm")).string();
  ASSERT_EQ(tool("extract --threads 4 -o " + path("r") + images).exitCode, 0);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir_ / "r")) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  std::string gallery;
  for (const std::string& f : files) gallery += " " + f;
  ASSERT_EQ(tool("enroll " + store() + gallery + " --threads 3").exitCode, 0);
  for (const char* options : {"--top 20", "--top 3 --level 1", "--top 9 --level 8 --rotations", "--top 5 --compact"}) {
    SCOPED_TRACE(options);
    const json byFiles = toolJson("identify " + record("101_1") + gallery + " " + options);
    const json byStore = toolJson("identify " + record("101_1") + " --store " + store() + " " + options);
    ASSERT_FALSE(byStore.is_discarded());
    EXPECT_EQ(byStore["candidates"], byFiles["candidates"]);
    EXPECT_EQ(byStore["gallery"], files.size());
  }
  ASSERT_EQ(tool("identify --matrix " + path("files.csv") + gallery).exitCode, 0);
  ASSERT_EQ(tool("identify --matrix " + path("store.csv") + " --store " + store()).exitCode, 0);
  const auto matrix = bytesOf(path("files.csv"));
  EXPECT_FALSE(matrix.empty());
  EXPECT_EQ(bytesOf(path("store.csv")), matrix);
}

// Ids and labels reach SQL as bound parameters: quotes and SQL in them are kept as written.
TEST_P(StoreTool, IdsWithQuotesAndSqlAreKeptVerbatim) {
  const std::vector<std::string> ids = {"x'); DROP TABLE tavro_templates; --", "\"quoted\" name", "50% _off_ \\",
                                        "B\xC3\xBC" "cher"};
  std::string inputs;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    write("odd/" + ids[k] + ".iso", bytesOf(record(k % 2 == 0 ? "101_1" : "102_1")));
    inputs += " " + quoted(path("odd/" + ids[k] + ".iso"));
  }
  const std::string label = "label'); DELETE FROM tavro_templates; --";
  ASSERT_EQ(tool("enroll " + store() + inputs + " --id-from-name --label " + quoted(label)).exitCode, 0);
  const json found = toolJson("identify " + record("101_1") + " --store " + store());
  std::vector<std::string> names;
  for (const json& c : found["candidates"]) names.push_back(c["template"]);
  std::sort(names.begin(), names.end());
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted);
  EXPECT_EQ(tool("remove " + store() + " " + quoted(ids[0]) + " " + quoted("' OR '1'='1")).exitCode, 1);
  EXPECT_EQ(toolJson("store-info " + store())["entries"], 3);
  if (GetParam() == Backend::sqlite) {
    Database db(store_);
    EXPECT_EQ(db.column("SELECT DISTINCT label FROM tavro_templates"), std::vector<std::string>{label});
    EXPECT_EQ(db.column("SELECT id FROM tavro_templates WHERE id = ?1", &ids[1]), std::vector<std::string>{ids[1]});
  }
}

// Two enrolments into one new store at once: the store and its tables are made once, each
// waits for the other's transaction, and both are stored.
TEST_P(StoreTool, TwoEnrolmentsAtOnceBothStore) {
  const std::string tavro = TAVRO_CLI_PATH;
  for (const char* name : {"101_2", "102_1"}) write("img/" + std::string(name) + ".pgm", bytesOf(sample(name)));
  const Outcome o = run(tavro + " enroll " + store() + " " + record("101_1") + " " + path("img/102_1.pgm") +
                        " --id-from-name --threads 1 >/dev/null & " + tavro + " enroll " + store() + " " +
                        path("img/101_2.pgm") + " " + record("102_1") +
                        " --threads 1 >/dev/null; second=$?; wait $!; echo \"codes $? $second\"");
  EXPECT_NE(o.output.find("codes 0 0"), std::string::npos) << o.output;
  const json info = toolJson("store-info " + store());
  EXPECT_EQ(info["entries"], 4) << info.dump();
  EXPECT_EQ(info["schema_version"], 1);
}

// Another process's write transaction: the store's write lock (SQLite) or a lock on the table
// that lets readers through but no writer (PostgreSQL), held until it goes.
class WriteLock {
 public:
  WriteLock(Backend backend, const std::string& store) {
    if (backend == Backend::sqlite) {
      sqlite_ = std::make_unique<Database>(store);
      ok_ = sqlite_->exec("BEGIN IMMEDIATE") == SQLITE_OK;
      return;
    }
    pg_ = PQconnectdb(store.c_str());
    for (const char* sql : {"BEGIN", "LOCK TABLE tavro_templates IN EXCLUSIVE MODE"}) {
      PGresult* r = PQexec(pg_, sql);
      ok_ = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (!ok_) break;
    }
  }
  ~WriteLock() {
    if (pg_ != nullptr) PQfinish(pg_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  [[nodiscard]] bool held() const { return ok_; }

 private:
  std::unique_ptr<Database> sqlite_;
  PGconn* pg_ = nullptr;
  bool ok_ = false;
};

// A writer waits for another's transaction for the busy timeout, then says the store is busy and
// stores (or removes) nothing; readers go on beside the writer.
TEST_P(StoreTool, AWriterWaitsForAnotherThenSaysTheStoreIsBusy) {
  ASSERT_EQ(tool("enroll " + store() + " " + record("101_1") + " --id-from-name").exitCode, 0);
  {
    const WriteLock other(GetParam(), store_);
    ASSERT_TRUE(other.held());
    for (const std::string& args : {"enroll " + store() + " " + record("101_2"), "remove " + store() + " 101_1"}) {
      SCOPED_TRACE(args);
      const Outcome o = tool(args + " --busy-timeout 0.3");
      EXPECT_EQ(o.exitCode, 1);
      EXPECT_NE(o.output.find("store is busy"), std::string::npos) << o.output;
    }
    EXPECT_EQ(toolJson("store-info " + store() + " --busy-timeout 0.3")["entries"], 1);
    EXPECT_EQ(tool("identify " + record("101_1") + " --store " + store() + " --busy-timeout 0.3").exitCode, 0);
  }
  EXPECT_EQ(tool("enroll " + store() + " " + record("101_2") + " --busy-timeout 0.3").exitCode, 0);
  EXPECT_EQ(toolJson("store-info " + store())["entries"], 2);
}

// Whether text output holds nothing but printable UTF-8 text and its line ends: no control
// character, DEL or stray byte reaches the terminal.
bool printableText(const std::string& text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
  return tavro::store::isUtf8(text) && text.find("\xC2\x9B") == std::string::npos;
}

// File names and ids (the ids taken from the names) in every output: text shows each by the one
// escaping rule, JSON holds it as it is (bytes that are not UTF-8 replaced by U+FFFD).
TEST_P(StoreTool, NamesAndIdsAreEscapedInTextAndKeptInJson) {
  struct Case {
    std::string name, text;  // the file's stem (and the entry's id), and as text output shows it
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"tab\there", "tab\\there"},
      {"forged\n  1  line", "forged\\n  1  line"},
      {"cr\rhere", "cr\\rhere"},
      {"esc\x1B[31mred", "esc\\x1b[31mred"},
      {"bell\x07", "bell\\x07"},
      {"del\x7F", "del\\x7f"},
      {"back\\x41slash", "back\\\\x41slash"},
      {"csi\xC2\x9B" "2J", "csi\\xc2\\x9b2J"},
      {"\xC3\x89mile \xE2\x9C\x93", "\xC3\x89mile \xE2\x9C\x93"},
  };
  const Case invalid{"bad\xFF\xC3", "bad\\xff\\xc3"};  // not UTF-8: refused as an id
  std::string files;
  for (const Case& c : cases) {
    write("n/" + c.name + ".iso", bytesOf(record("101_1")));
    files += " " + quoted(path("n/" + c.name + ".iso"));
  }
  write("n/" + invalid.name + ".iso", bytesOf(record("101_1")));
  files += " " + quoted(path("n/" + invalid.name + ".iso"));
  const std::string folder = path("n/");

  const Outcome text = tool("enroll " + store() + files + " --id-from-name");
  EXPECT_EQ(text.exitCode, 1) << text.output;
  EXPECT_TRUE(printableText(text.output)) << text.output;
  for (const Case& c : cases)
    EXPECT_NE(text.output.find("\n" + folder + c.text + ".iso: stored as " + c.text + " (iso,"), std::string::npos)
        << c.text << "\n" << text.output;
  EXPECT_NE(text.output.find(folder + invalid.text + ".iso: the id is not UTF-8 text (nothing stored)"),
            std::string::npos)
      << text.output;
  const json enrolled = toolJson("enroll " + store() + files + " --id-from-name --replace");
  ASSERT_FALSE(enrolled.is_discarded());
  ASSERT_EQ(enrolled["results"].size(), cases.size() + 1);
  for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(enrolled["results"][k]["id"], cases[k].name);
  EXPECT_EQ(enrolled["results"][cases.size()]["input"], folder + "bad\xEF\xBF\xBD\xEF\xBF\xBD.iso");

  // The search names them by their ids, from the store, and by their paths, from the files.
  for (const std::string& gallery : {" --store " + store(), files}) {
    const Outcome found = tool("identify " + record("101_2") + gallery + " --top 20");
    EXPECT_TRUE(printableText(found.output)) << found.output;
    const json doc = toolJson("identify " + record("101_2") + gallery + " --top 20");
    ASSERT_FALSE(doc.is_discarded());
    std::vector<std::string> listed;
    for (const json& c : doc["candidates"]) listed.push_back(c["template"]);
    for (const Case& c : cases) {
      const std::string name = gallery == files ? folder + c.name + ".iso" : c.name;
      const std::string text = gallery == files ? folder + c.text + ".iso" : c.text;
      EXPECT_NE(found.output.find("  " + text + " "), std::string::npos) << text << "\n" << found.output;
      EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << text;
    }
  }
  std::string ids;
  for (const Case& c : cases) ids += " " + quoted(c.name);
  const Outcome removed = tool("remove " + store() + ids + " " + quoted(invalid.name));
  EXPECT_TRUE(printableText(removed.output)) << removed.output;
  for (const Case& c : cases) EXPECT_NE(removed.output.find("\n" + c.text + ": removed\n"), std::string::npos) << c.text;
  EXPECT_NE(removed.output.find(": " + invalid.text + ": no such id"), std::string::npos) << removed.output;
}

INSTANTIATE_TEST_SUITE_P(, StoreTool, ::testing::ValuesIn(backends()),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::sqlite ? "sqlite" : "postgres";
                         });

// The SQLite back end's own behaviour: the file's mode, a corrupted entry and a store of a newer
// schema.
class SqliteStoreTool : public StoreTool {};

TEST_P(SqliteStoreTool, TheFileIsTheOwnersAloneWhateverItsUrl) {
  for (const std::string& url : {path("plain.db"), "sqlite:///" + path("three.db"), std::string("sqlite:///rel.db")}) {
    SCOPED_TRACE(url);
    const Outcome o = run("cd " + quoted(dir_.string()) + " && umask 022 && " + TAVRO_CLI_PATH + " enroll " + quoted(url) +
                          " " + record("101_1"));
    EXPECT_EQ(o.exitCode, 0) << o.output;
  }
  for (const char* file : {"plain.db", "three.db", "rel.db"}) {
    struct stat info {};
    ASSERT_EQ(::stat(path(file).c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << file;
  }
}

// An entry whose bytes no longer give their checksum is named and left out of the search.
TEST_P(SqliteStoreTool, AnEntryFailingItsChecksumIsLeftOut) {
  ASSERT_EQ(tool("enroll " + store() + " " + path("r") + " --id-from-name").exitCode, 0);
  {
    Database db(store_);
    // The first minutia's x moved by a pixel: still a template the reader takes.
    std::vector<std::uint8_t> bytes = db.blob("SELECT template FROM tavro_templates WHERE id = '101_2'");
    ASSERT_GT(bytes.size(), 29u);
    bytes[29] ^= 1;
    ASSERT_TRUE(db.setBlob("UPDATE tavro_templates SET template = ?1 WHERE id = '101_2'", bytes));
  }
  const Outcome text = tool("identify " + record("101_1") + " --store " + store());
  EXPECT_EQ(text.exitCode, 1);
  EXPECT_NE(text.output.find("tavro identify: 101_2: checksum mismatch"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("2 comparisons, 1 template left out"), std::string::npos) << text.output;
  const json doc = toolJson("identify " + record("101_1") + " --store " + store());
  ASSERT_EQ(doc["left_out"].size(), 1u);
  EXPECT_EQ(doc["left_out"][0]["template"], "101_2");
  for (const json& c : doc["candidates"]) EXPECT_NE(c["template"], "101_2");
}

TEST_P(SqliteStoreTool, BadStoresAreRefusedWithTheReason) {
  ASSERT_EQ(tool("enroll " + store() + " " + record("101_1")).exitCode, 0);
  {
    Database db(store_);
    ASSERT_EQ(db.exec("UPDATE tavro_schema SET version = 2"), SQLITE_OK);
  }
  const struct {
    std::string args;
    int exitCode;
    std::string message;
  } cases[] = {
      {"store-info " + store(), 1, "the store has schema version 2, newer than this tool reads (1)"},
      {"enroll " + store() + " " + record("101_2"), 1, "the store has schema version 2"},
      {"store-info " + path("none.db"), 1, path("none.db") + ": no such store"},
      {"remove " + path("none.db") + " x", 1, "no such store"},
      {"identify " + record("101_1") + " --store " + path("none.db"), 1, "no such store"},
      {"store-info " + path("r"), 1, "a folder, not a store"},
      {"store-info " + record("101_1"), 1, "file is not a database"},
      {"store-info mysql://ann:hunter2@db/x", 2, "mysql://ann:***@db/x: unknown store scheme \"mysql\""},
      {"store-info sqlite://x.db", 2, "an SQLite URL is sqlite:///relative/path.db"},
      {"store-info postgresql://ann:hunter2@127.0.0.1:1/x", 1, "postgresql://ann:***@127.0.0.1:1/x: cannot connect"},
      {"identify " + record("101_1") + " " + record("101_2") + " --store " + store(), 2, "give no gallery files with it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = tool(c.args);
    EXPECT_EQ(o.exitCode, c.exitCode);
    EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find("hunter2"), std::string::npos) << o.output;
  }
  EXPECT_FALSE(fs::exists(path("none.db")));
}

// A store is a regular file, or a symbolic link to one (followed): a device, a FIFO or a link to
// nothing is refused before SQLite opens it, and nothing is made beside it or at the link's end.
TEST_P(SqliteStoreTool, APathThatIsNoFileIsRefusedAndNothingMadeBesideIt) {
  const fs::path folder = dir_ / "special";
  fs::create_directories(folder);
  std::vector<std::string> refused = {"fifo", "dangling"};
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  fs::create_symlink("missing.db", folder / "dangling");
  // A device like /dev/null, where the tests may make one (as root).
  if (::mknod((folder / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) refused.push_back("null");
  for (const std::string& name : refused) {
    const std::string at = quoted((folder / name).string());
    for (const std::string& args : {"enroll " + at + " " + record("101_1"), "store-info " + at, "remove " + at + " x"}) {
      SCOPED_TRACE(args);
      const Outcome o = tool(args);
      EXPECT_EQ(o.exitCode, 1) << o.output;
      EXPECT_NE(o.output.find(name == "dangling" ? "a symbolic link to a missing file, not a store"
                                                 : "not a regular file (a device, FIFO or socket), not a store"),
                std::string::npos)
          << o.output;
    }
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(left, refused);

  ASSERT_EQ(tool("enroll " + store() + " " + record("101_1")).exitCode, 0);
  fs::create_symlink(store_, path("link.db"));
  EXPECT_EQ(toolJson("store-info " + path("link.db"))["entries"], 1);
}

// The tool links neither database library: it opens each for a store of its kind, and where one
// cannot be had, stores of that kind alone are refused, with what to install.
TEST_P(SqliteStoreTool, EachDatabaseLibraryIsOpenedOnlyForItsStores) {
  const Outcome needed = run("readelf -d " + std::string(TAVRO_CLI_PATH));
  ASSERT_EQ(needed.exitCode, 0) << needed.output;
  EXPECT_NE(needed.output.find("(NEEDED)"), std::string::npos) << needed.output;
  for (const char* library : {"libpq", "libsqlite3"})
    EXPECT_EQ(needed.output.find(library), std::string::npos) << library << "\n" << needed.output;

  const std::string server = "postgresql://ann:hunter2@127.0.0.1:1/x";
  const std::string tool = " " + std::string(TAVRO_CLI_PATH) + " ";
  const std::string noPq = "env TAVRO_TEST_PQ_LIBRARY=libtavro-absent.so.5" + tool;
  const std::string noSqlite = "env TAVRO_TEST_SQLITE_LIBRARY=libtavro-absent.so.0" + tool;
  const struct {
    std::string line;
    int exitCode;
    std::string message;
  } cases[] = {
      {noPq + "store-info " + server, 1,
       "postgresql://ann:***@127.0.0.1:1/x: PostgreSQL client library libtavro-absent.so.5 not found: install libpq5"},
      {noPq + "enroll " + server + " " + record("101_1"), 1, "libtavro-absent.so.5 not found: install libpq5"},
      {noPq + "enroll " + store() + " " + record("101_1"), 0, "stored"},
      {noPq + "identify " + record("101_1") + " --store " + store(), 0, "101_1"},
      {noSqlite + "store-info " + store(), 1, ": SQLite library libtavro-absent.so.0 not found: install libsqlite3-0"},
      {noSqlite + "enroll " + path("new.db") + " " + record("101_1"), 1, "not found: install libsqlite3-0"},
      {noSqlite + "inspect " + record("101_1"), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome o = run(c.line);
    EXPECT_EQ(o.exitCode, c.exitCode) << o.output;
    EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
    EXPECT_EQ(o.output.find("hunter2"), std::string::npos) << o.output;
  }
  EXPECT_FALSE(fs::exists(path("new.db")));
}

INSTANTIATE_TEST_SUITE_P(, SqliteStoreTool, ::testing::Values(Backend::sqlite),
                         [](const ::testing::TestParamInfo<Backend>&) { return "sqlite"; });

}  // namespace
