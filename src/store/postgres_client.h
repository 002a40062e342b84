// The PostgreSQL client library, opened at run time on the first PostgreSQL store, so that the
// tool does not map it (and the TLS, Kerberos and LDAP libraries it pulls in) on every run. The
// few types, codes and functions the back end uses are declared here from the library's stable
// C interface; internal to the store layer.
#pragma once

#include <cstddef>

namespace tavro::store::pq {

struct Conn;    // a connection (opaque)
struct Result;  // a statement's result (opaque)
using Oid = unsigned int;
using NoticeProcessor = void (*)(void* arg, const char* message);

// The enumerations' values the back end compares against (the library returns them as int).
inline constexpr int kConnectionOk = 0;
inline constexpr int kCommandOk = 1;
inline constexpr int kTuplesOk = 2;
inline constexpr int kTransactionIdle = 0;

// The error fields read from a failed result.
inline constexpr int kDiagSqlState = 'C';
inline constexpr int kDiagMessagePrimary = 'M';

// The library's soname, and the Debian package that ships it.
inline constexpr const char* kLibraryName = "libpq.so.5";
inline constexpr const char* kLibraryPackage = "libpq5";

// The functions the back end calls, each bound from the library by its exported name.
struct Api {
  Conn* (*connectdb)(const char* conninfo);
  int (*status)(const Conn* conn);
  NoticeProcessor (*setNoticeProcessor)(Conn* conn, NoticeProcessor proc, void* arg);
  int (*transactionStatus)(const Conn* conn);
  char* (*errorMessage)(const Conn* conn);
  void (*finish)(Conn* conn);
  Result* (*exec)(Conn* conn, const char* query);
  Result* (*execParams)(Conn* conn, const char* command, int nParams, const Oid* paramTypes,
                        const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                        int resultFormat);
  Result* (*prepare)(Conn* conn, const char* stmtName, const char* query, int nParams, const Oid* paramTypes);
  Result* (*execPrepared)(Conn* conn, const char* stmtName, int nParams, const char* const* paramValues,
                          const int* paramLengths, const int* paramFormats, int resultFormat);
  int (*resultStatus)(const Result* res);
  char* (*resultErrorField)(const Result* res, int fieldcode);
  int (*ntuples)(const Result* res);
  char* (*getvalue)(const Result* res, int tup_num, int field_num);
  int (*getlength)(const Result* res, int tup_num, int field_num);
  int (*getisnull)(const Result* res, int tup_num, int field_num);
  char* (*cmdTuples)(Result* res);
  unsigned char* (*unescapeBytea)(const unsigned char* strtext, std::size_t* retbuflen);
  void (*freemem)(void* ptr);
  void (*clear)(Result* res);
};

// The library's functions, loaded on the first call and kept until exit. Throws
// std::runtime_error with a message to show ("... not found: install libpq5") when the library
// or one of its functions cannot be had; a later call tries again.
[[nodiscard]] const Api& api();

}  // namespace tavro::store::pq
