// The two back ends behind Store::open; internal to the store layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store/store.h"

namespace tavro::store {

[[nodiscard]] std::unique_ptr<Store> openSqlite(const Location& where, const OpenOptions& options);
[[nodiscard]] std::unique_ptr<Store> openPostgres(const Location& where, const OpenOptions& options);

// The schema's tables; the template column is BLOB on SQLite and BYTEA on PostgreSQL.
inline constexpr const char* kCreateSchemaTable = "CREATE TABLE tavro_schema (version INTEGER NOT NULL)";
[[nodiscard]] std::string createTemplatesTable(const char* blobType);

// The schema version read from a store, when this code reads it: the integer itself, exactly
// (a back end refuses a value of another type before it gets here). Throws StoreError
// (newerSchema) for a newer version and (failed) for one below 1; `shown` is the store's URL as
// messages show it.
[[nodiscard]] int readableSchemaVersion(std::int64_t version, const std::string& shown);

// The columns of an entry in the order the statements below bind and select them.
inline constexpr const char* kEntryColumns =
    "id, template, outcome, format, minutiae, enrolled_at, finger, label, sha256";

}  // namespace tavro::store
