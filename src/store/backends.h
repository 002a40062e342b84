// The two back ends behind Store::open; internal to the store layer.
#pragma once

#include <memory>

#include "store/store.h"

namespace tavro::store {

[[nodiscard]] std::unique_ptr<Store> openSqlite(const Location& where, const OpenOptions& options);
[[nodiscard]] std::unique_ptr<Store> openPostgres(const Location& where, const OpenOptions& options);

// The schema's tables; the template column is BLOB on SQLite and BYTEA on PostgreSQL.
inline constexpr const char* kCreateSchemaTable = "CREATE TABLE tavro_schema (version INTEGER NOT NULL)";
[[nodiscard]] std::string createTemplatesTable(const char* blobType);

// The columns of an entry in the order the statements below bind and select them.
inline constexpr const char* kEntryColumns =
    "id, template, outcome, format, minutiae, enrolled_at, finger, label, sha256";

}  // namespace tavro::store
