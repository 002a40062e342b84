#include "store/url.h"

#include <algorithm>
#include <string_view>

namespace tavro::store {
namespace {

constexpr std::string_view kHidden = "***";
constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kSqliteScheme = "sqlite";
// The connection options whose values are passwords: the server's, and the TLS client key's.
constexpr std::string_view kPasswordOptions[] = {"password", "sslpassword"};
// What the user part may not hold unescaped when it holds a password.
constexpr std::string_view kUserPartDelimiters = "/?#@";
constexpr std::size_t kHexDigits = 2;  // after each '%'

std::string_view schemeOf(std::string_view url) {
  const std::size_t end = url.find(kSchemeEnd);
  if (end == std::string_view::npos || end == 0) return {};
  for (std::size_t k = 0; k < end; ++k) {
    const char c = url[k];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(letter || (k > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return {};
  }
  return url.substr(0, end);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text percent-decoded as the client library decodes it; false for a '%' without two
// hexadecimal digits after it, or a %00 (both of which the library refuses, quoting the text).
bool decoded(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '%') {
      out += text[k];
      continue;
    }
    if (k + kHexDigits >= text.size()) return false;
    const int hi = hexValue(text[k + 1]), lo = hexValue(text[k + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return false;
    out += static_cast<char>(hi * 16 + lo);
    k += kHexDigits;
  }
  return true;
}

bool isSqlite(std::string_view scheme) {
  return scheme.size() == kSqliteScheme.size() &&
         std::equal(scheme.begin(), scheme.end(), kSqliteScheme.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

bool isOptionName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool isPasswordOption(std::string_view name) {
  return std::find(std::begin(kPasswordOptions), std::end(kPasswordOptions), name) != std::end(kPasswordOptions);
}

// Whether the hosts' square brackets pair up, none inside another: an IPv6 host's "[" the
// library would read past the end of the host list.
bool bracketsBalanced(std::string_view hosts) {
  bool open = false;
  for (char c : hosts) {
    if (c == '[') {
      if (open) return false;
      open = true;
    } else if (c == ']') {
      if (!open) return false;
      open = false;
    }
  }
  return !open;
}

class Reader {
 public:
  explicit Reader(const std::string& url) : url_(url) {}

  UrlSecrets read() {
    const std::string_view scheme = schemeOf(url_);
    out_.shown = url_;
    if (scheme.empty() || isSqlite(scheme)) return std::move(out_);
    const std::size_t start = scheme.size() + kSchemeEnd.size();
    std::size_t hosts = start;
    const std::size_t at = url_.rfind('@');
    const std::size_t colon = url_.find(':', start);
    if (at != std::string::npos && at >= start && colon != std::string::npos && colon < at) {
      if (std::string_view(url_).substr(start, at - start).find_first_of(kUserPartDelimiters) != std::string_view::npos)
        refuse("the user name and password must percent-encode / ? # @ (%2F %3F %23 %40)");
      password(colon + 1, at);
      hosts = at + 1;
    }
    const std::size_t hostsEnd = std::min(url_.find_first_of("/?", hosts), url_.size());
    if (!bracketsBalanced(std::string_view(url_).substr(hosts, hostsEnd - hosts)))
      refuse("an IPv6 host's [ ] do not pair up");
    const std::size_t query = url_.find('?', hosts);
    if (query != std::string::npos && query + 1 < url_.size()) parameters(query + 1);
    shown();
    std::sort(out_.secrets.begin(), out_.secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    out_.secrets.erase(std::unique(out_.secrets.begin(), out_.secrets.end()), out_.secrets.end());
    return std::move(out_);
  }

 private:
  struct Span {
    std::size_t begin, end;
  };

  void refuse(const char* why) {
    if (out_.refusal.empty()) out_.refusal = why;
  }

  // A password at [begin, end): hidden, and kept as written and decoded.
  void password(std::size_t begin, std::size_t end) {
    hidden_.push_back({begin, end});
    const std::string_view raw = std::string_view(url_).substr(begin, end - begin);
    if (raw.empty()) return;
    out_.secrets.emplace_back(raw);
    std::string plain;
    if (!decoded(raw, plain)) refuse("a password holds a % without two hexadecimal digits after it, or a %00");
    else if (!plain.empty()) out_.secrets.push_back(plain);
  }

  void parameters(std::size_t begin) {
    for (std::size_t k = begin;;) {
      const std::size_t end = std::min(url_.find('&', k), url_.size());
      const std::string_view parameter = std::string_view(url_).substr(k, end - k);
      const std::size_t equals = parameter.find('=');
      std::string name;
      if (equals == std::string_view::npos) {
        if (!parameter.empty()) hidden_.push_back({k, end});
        refuse("a query parameter without its name=value");
      } else if (!decoded(parameter.substr(0, equals), name) || !isOptionName(name)) {
        hidden_.push_back({k, end});
        refuse("a query parameter's name is not a connection option (lower-case letters, digits and _)");
      } else {
        if (isPasswordOption(name)) password(k + equals + 1, end);
        if (parameter.find('=', equals + 1) != std::string_view::npos)
          refuse("a query parameter's value holds an unescaped = (%3D)");
      }
      if (end == url_.size()) break;
      k = end + 1;
    }
  }

  void shown() {
    std::sort(hidden_.begin(), hidden_.end(), [](const Span& a, const Span& b) { return a.begin > b.begin; });
    for (const Span& s : hidden_) out_.shown.replace(s.begin, s.end - s.begin, kHidden);
  }

  const std::string& url_;
  UrlSecrets out_;
  std::vector<Span> hidden_;
};

}  // namespace

UrlSecrets urlSecrets(const std::string& url) { return Reader(url).read(); }

}  // namespace tavro::store
