// The secrets of a store URL: every password the PostgreSQL client library would take from it,
// where they lie, and the URL as messages show it. Internal to the store layer.
//
// The user part is read wider than the client library reads it (from the first ':' after the
// scheme to the last '@'), so that a password mistyped with an unescaped delimiter is hidden
// whole; such a URL is refused, since the library would take a different password, host or
// database from it. Query parameters are read as the library reads them: split at '&', each a
// name and a value at its only '=', both percent-decoded, a password where the decoded name is
// password or sslpassword. Whatever could make that reading uncertain is refused.
#pragma once

#include <string>
#include <vector>

namespace tavro::store {

struct UrlSecrets {
  std::string shown;                 // the URL with every password (and every unreadable parameter) as ***
  std::vector<std::string> secrets;  // each password as written and as decoded, longest first: never printed
  std::string refusal;               // why the URL cannot be used safely; empty when it can
};

// The secrets of a URL of any scheme but sqlite (a plain path or an sqlite:// URL has none).
[[nodiscard]] UrlSecrets urlSecrets(const std::string& url);

}  // namespace tavro::store
