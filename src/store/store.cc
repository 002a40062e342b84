#include "store/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "store/backends.h"
#include "store/url.h"

namespace tavro::store {
namespace {

constexpr std::string_view kSqliteScheme = "sqlite://";
constexpr std::string_view kPostgresSchemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view kHidden = "***";

[[nodiscard]] bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The scheme of "scheme://...", or empty for a plain path.
std::string schemeOf(const std::string& url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return "";
  for (std::size_t k = 0; k < colon; ++k) {
    const char c = url[k];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(letter || (k > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return "";
  }
  return url.substr(0, colon);
}

}  // namespace

std::string redactUrl(const std::string& url) { return urlSecrets(url).shown; }

bool parseLocation(const std::string& url, Location& out, std::string& error) {
  out = Location{};
  UrlSecrets secrets = urlSecrets(url);
  out.shown = std::move(secrets.shown);
  out.secrets = std::move(secrets.secrets);
  if (url.empty()) {
    error = "no store given: a file path, sqlite:///PATH or postgresql://user:password@host:port/dbname";
    return false;
  }
  const std::string scheme = schemeOf(url);
  if (scheme.empty()) {
    out.backend = Backend::sqlite;
    out.target = url;
    return true;
  }
  if (startsWith(url, kSqliteScheme)) {
    // sqlite:///rel.db is the relative path rel.db, sqlite:////abs/path.db the absolute one.
    const std::string rest = url.substr(kSqliteScheme.size());
    if (rest.size() < 2 || rest[0] != '/') {
      error = out.shown + ": an SQLite URL is sqlite:///relative/path.db or sqlite:////absolute/path.db";
      return false;
    }
    out.backend = Backend::sqlite;
    out.target = rest.substr(1);
    return true;
  }
  for (std::string_view prefix : kPostgresSchemes) {
    if (startsWith(url, prefix)) {
      if (!secrets.refusal.empty()) {
        error = out.shown + ": " + secrets.refusal;
        return false;
      }
      out.backend = Backend::postgres;
      out.target = url;
      return true;
    }
  }
  error = out.shown + ": unknown store scheme \"" + scheme +
          "\" (a store is a file path, sqlite:///PATH or postgresql://user:password@host:port/dbname)";
  return false;
}

std::unique_ptr<Store> Store::open(const Location& where, const OpenOptions& options) {
  return where.backend == Backend::sqlite ? openSqlite(where, options) : openPostgres(where, options);
}

std::string Store::scrub(std::string message) const {
  // The client library's messages may quote the whole URL: it is put as shown first, so that
  // what is left of it reads as the URL does elsewhere.
  if (where_.backend == Backend::postgres && !where_.target.empty()) {
    for (std::size_t at = message.find(where_.target); at != std::string::npos;
         at = message.find(where_.target, at + where_.shown.size()))
      message.replace(at, where_.target.size(), where_.shown);
  }
  for (const std::string& secret : where_.secrets) {
    for (std::size_t at = message.find(secret); at != std::string::npos; at = message.find(secret, at + kHidden.size()))
      message.replace(at, secret.size(), kHidden);
  }
  return message;
}

std::string createTemplatesTable(const char* blobType) {
  return std::string(
             "CREATE TABLE tavro_templates ("
             "id TEXT PRIMARY KEY, "
             "template ") +
         blobType +
         " NOT NULL, "
         "outcome INTEGER NOT NULL, "
         "format TEXT NOT NULL, "
         "minutiae INTEGER NOT NULL, "
         "enrolled_at TEXT NOT NULL, "
         "finger INTEGER, "
         "label TEXT, "
         "sha256 TEXT NOT NULL)";
}

int readableSchemaVersion(std::int64_t version, const std::string& shown) {
  if (version > kSchemaVersion)
    throw StoreError(StoreError::Kind::newerSchema, shown + ": the store has schema version " + std::to_string(version) +
                                                        ", newer than this tool reads (" +
                                                        std::to_string(kSchemaVersion) + ")");
  if (version < 1) throw StoreError(StoreError::Kind::failed, shown + ": damaged: schema version " + std::to_string(version));
  return static_cast<int>(version);
}

std::string utcNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%06lldZ", static_cast<long long>(micros < 0 ? micros + 1000000 : micros));
  return text;
}

bool isStorableText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && isUtf8(text);
}

std::size_t utf8Character(std::string_view text, std::uint32_t& code) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  std::uint32_t least = 0;
  if (c < 0x80) {
    code = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    length = 2, code = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    length = 3, code = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    length = 4, code = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto d = static_cast<unsigned char>(text[k]);
    if ((d & 0xC0) != 0x80) return 0;
    code = code << 6 | (d & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
  if (code < least || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return length;
}

bool isUtf8(std::string_view text) {
  std::uint32_t code = 0;
  for (std::size_t k = 0, length = 0; k < text.size(); k += length) {
    length = utf8Character(text.substr(k), code);
    if (length == 0) return false;
  }
  return true;
}

}  // namespace tavro::store
