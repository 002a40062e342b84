// The enrolment store: templates kept in a database between runs, with their reader outcome,
// format, minutia count, enrolment time, optional finger and label, and a SHA-256 of the bytes.
// One schema over two back ends, chosen by the store's URL: a file path or sqlite:///PATH (an
// embedded SQLite file), or postgresql://user:password@host:port/dbname (a PostgreSQL server).
//
// The store keeps bytes and their description; what the bytes are is the caller's business (the
// tool reads each template before it enrols it, and checks each checksum when it loads them).
// Every value reaches SQL as a bound parameter. Failures throw StoreError, whose message never
// holds the URL's password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::store {

// The schema version this code writes and reads; a store of a newer one is refused.
inline constexpr int kSchemaVersion = 1;

enum class Backend : std::uint8_t { sqlite, postgres };

// Where a store lies, as a URL names it.
struct Location {
  Backend backend = Backend::sqlite;
  std::string target;  // the SQLite file's path, or the PostgreSQL connection URI
  std::string shown;   // the URL as messages show it: a password replaced by ***
  std::vector<std::string> secrets;  // each password as written and decoded, longest first: never printed
};

// The store a URL names; false with the reason (which shows the URL without its password) for an
// empty URL, an sqlite:// URL without its path, a scheme that is neither sqlite nor postgresql,
// or a postgresql:// URL whose passwords cannot all be told for certain (see store/url.h).
bool parseLocation(const std::string& url, Location& out, std::string& error);

// The URL with every password the PostgreSQL client library would take from it (the user part's,
// and each password or sslpassword parameter, its name percent-encoded or not) replaced by ***.
[[nodiscard]] std::string redactUrl(const std::string& url);

class StoreError : public std::runtime_error {
 public:
  enum class Kind : std::uint8_t {
    busy,         // another process held the store past the busy timeout
    noStore,      // nothing at the path (only writes create a store)
    newerSchema,  // written by a newer version
    failed,       // anything else: the database's own reason
  };
  StoreError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  [[nodiscard]] Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct Entry {
  std::string id;                         // unique, non-empty, any UTF-8 text
  std::vector<std::uint8_t> templateBytes;  // exactly as given
  int outcome = 0;                        // the reader's outcome for the bytes (accepted only)
  std::string format;                     // "iso", "ansi", "compact" ...
  int minutiae = 0;                       // the minutiae the reader found
  std::string enrolledAt;                 // UTC, YYYY-MM-DDTHH:MM:SS.ffffffZ
  std::optional<int> finger;              // finger position 0..10
  std::optional<std::string> label;
  std::string sha256;                     // of templateBytes, 64 lowercase hexadecimal digits
  // Read back from a row changed past the store: why the row holds no entry to use (an id that
  // is not UTF-8 text, a template or checksum that is NULL or of another type), empty when it
  // holds one. The id is then the row's id as it is named: a BLOB as its SQL literal x'hex', a
  // number as the database writes it, NULL as NULL, text as it is.
  std::string problem;
};

// What store-info shows.
struct Summary {
  std::uint64_t entries = 0;
  std::map<std::string, std::uint64_t> formats;  // entries per format
  std::uint64_t templateBytes = 0;               // the templates' bytes added up
  std::uint64_t storageBytes = 0;                // SQLite: the file; PostgreSQL: the table's relation
  int schemaVersion = 0;
};

enum class PutResult : std::uint8_t { stored, replaced, exists };

struct OpenOptions {
  bool create = false;      // make the store (SQLite file, tables) when it is missing
  double busySeconds = 5;   // how long a write waits for another process's before "store is busy"
};

class Store {
 public:
  // Opens (and with `create`, makes) the store, creating its tables when missing and checking
  // the schema version. An SQLite file is created with mode 0600 and put in WAL mode.
  [[nodiscard]] static std::unique_ptr<Store> open(const Location& where, const OpenOptions& options);

  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] const Location& location() const { return where_; }

  // A write transaction (Transaction below keeps them paired); SQLite takes its write lock at
  // begin, so a busy store is found before any work is stored.
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;

  // Stores the entry; an entry of that id is kept (`exists`) unless `replace`.
  virtual PutResult put(const Entry& entry, bool replace) = 0;
  // False when there is no entry of that id.
  virtual bool remove(const std::string& id) = 0;

  [[nodiscard]] virtual Summary summary() = 0;

  // Every entry in id order (bytewise), from one snapshot of the store: `start` gets their count
  // first, then `each` every entry in turn.
  virtual void scan(const std::function<void(std::uint64_t)>& start, const std::function<void(Entry&&)>& each) = 0;

 protected:
  explicit Store(Location where) : where_(std::move(where)) {}
  // The message with every form of the URL's password replaced by ***.
  [[nodiscard]] std::string scrub(std::string message) const;

 private:
  Location where_;
};

// A write transaction, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Store& store) : store_(store) { store_.begin(); }
  ~Transaction() {
    if (!done_) store_.rollback();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    store_.commit();
    done_ = true;
  }

 private:
  Store& store_;
  bool done_ = false;
};

// The time now as the store writes it: UTC, YYYY-MM-DDTHH:MM:SS.ffffffZ.
[[nodiscard]] std::string utcNow();

// Whether the bytes are UTF-8 text without NUL characters: what ids and labels must be, for
// every back end to keep them as they are.
[[nodiscard]] bool isStorableText(std::string_view text);

// Whether the bytes are UTF-8 text (NUL characters allowed): what an id read back must be.
[[nodiscard]] bool isUtf8(std::string_view text);

// The length (1 to 4) of the UTF-8 character that `text` starts with, its code point in `code`;
// 0 when the first byte starts none: a stray continuation byte, a truncated sequence, an
// overlong form, a UTF-16 surrogate or a code point past U+10FFFF.
[[nodiscard]] std::size_t utf8Character(std::string_view text, std::uint32_t& code);

}  // namespace tavro::store
