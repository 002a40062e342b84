/*
 * Loads libpq and hands the back end a table of its functions. The first call of api() builds a
 * Client, which opens the library and fills the table one pointer after another; later calls
 * return the same table. Once that has succeeded the library stays open until the statics are
 * destroyed at exit, so callers can keep the reference.
 */
#include "store/postgres_client.h"

#include "store/shared_library.h"

namespace tavro::store::pq {
namespace {

// Read by the tests alone (see libraryName).
constexpr const char* kTestLibraryVariable = "TAVRO_TEST_PQ_LIBRARY";

class Client {
 public:
  // A name that cannot be bound throws here; library_ is complete by then, so unwinding closes it
  // and the next attempt starts from nothing.
  Client() : library_(libraryName(kTestLibraryVariable, kLibraryName), "PostgreSQL client library", kLibraryPackage) {
    library_.bind(api_.connectdb, "PQconnectdb");
    library_.bind(api_.status, "PQstatus");
    library_.bind(api_.setNoticeProcessor, "PQsetNoticeProcessor");
    library_.bind(api_.transactionStatus, "PQtransactionStatus");
    library_.bind(api_.errorMessage, "PQerrorMessage");
    library_.bind(api_.finish, "PQfinish");
    library_.bind(api_.exec, "PQexec");
    library_.bind(api_.execParams, "PQexecParams");
    library_.bind(api_.prepare, "PQprepare");
    library_.bind(api_.execPrepared, "PQexecPrepared");
    library_.bind(api_.resultStatus, "PQresultStatus");
    library_.bind(api_.resultErrorField, "PQresultErrorField");
    library_.bind(api_.ntuples, "PQntuples");
    library_.bind(api_.getvalue, "PQgetvalue");
    library_.bind(api_.getlength, "PQgetlength");
    library_.bind(api_.getisnull, "PQgetisnull");
    library_.bind(api_.cmdTuples, "PQcmdTuples");
    library_.bind(api_.unescapeBytea, "PQunescapeBytea");
    library_.bind(api_.freemem, "PQfreemem");
    library_.bind(api_.clear, "PQclear");
  }
  [[nodiscard]] const Api& api() const { return api_; }

 private:
  SharedLibrary library_;
  Api api_{};
};

}  // namespace

const Api& api() {
  // A static whose construction throws is tried again on the next call.
  static const Client client;
  return client.api();
}

}  // namespace tavro::store::pq
