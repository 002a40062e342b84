// The enrolment store's pieces on their own: the checksum, store URLs and the text ids must be.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "store/sha256.h"
#include "store/store.h"

namespace {

using tavro::store::Backend;
using tavro::store::Location;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// The standard test vectors, each also fed in uneven pieces that cross the 64-byte blocks.
TEST(Sha256, GivesTheStandardDigests) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // One byte short of a block with room for the length, and a whole block.
      {std::string(55, 'x'), nullptr},
      {std::string(64, 'x'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.size());
    const std::vector<std::uint8_t> bytes = bytesOf(c.message);
    const std::string whole = tavro::store::sha256Hex(bytes);
    if (c.digest != nullptr) {
      EXPECT_EQ(whole, c.digest);
    }
    EXPECT_EQ(whole.size(), 64u);
    tavro::store::Sha256 pieces;
    std::size_t at = 0;
    for (std::size_t step = 1; at < bytes.size(); step = step * 3 % 97 + 1) {
      const std::size_t n = std::min(step, bytes.size() - at);
      pieces.update(std::span<const std::uint8_t>(bytes).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(pieces.digest(), tavro::store::sha256(bytes));
  }
}

TEST(StoreLocation, TellsTheBackEnd) {
  const struct {
    const char* url;
    bool ok;
    Backend backend;
    const char* target;
  } cases[] = {
      {"store.db", true, Backend::sqlite, "store.db"},
      {"/abs/dir/store.db", true, Backend::sqlite, "/abs/dir/store.db"},
      {"sqlite:///rel.db", true, Backend::sqlite, "rel.db"},
      {"sqlite:////abs/path.db", true, Backend::sqlite, "/abs/path.db"},
      {"sqlite://host/x.db", false, Backend::sqlite, ""},
      {"sqlite:///", false, Backend::sqlite, ""},
      {"postgresql://ann:pa%40ss@db.local:5432/tavro", true, Backend::postgres,
       "postgresql://ann:pa%40ss@db.local:5432/tavro"},
      {"postgres://ann@db/tavro?sslmode=require", true, Backend::postgres, "postgres://ann@db/tavro?sslmode=require"},
      {"", false, Backend::sqlite, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Location where;
    std::string error;
    EXPECT_EQ(tavro::store::parseLocation(c.url, where, error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(where.backend, c.backend);
      EXPECT_EQ(where.target, c.target);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

// The table the Python package's tests read too: each URL's shown form, its passwords, and
// whether it is refused; a refusal's reason shows no password either.
TEST(StoreLocation, HidesEveryPasswordTheClientLibraryWouldTake) {
  std::ifstream in(TAVRO_STORE_URL_CASES);
  const nlohmann::json table = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(table.is_discarded()) << TAVRO_STORE_URL_CASES;
  ASSERT_FALSE(table["cases"].empty());
  for (const nlohmann::json& c : table["cases"]) {
    const std::string url = c["url"];
    SCOPED_TRACE(url);
    Location where;
    std::string error;
    EXPECT_EQ(tavro::store::parseLocation(url, where, error), !c["refused"].get<bool>()) << error;
    EXPECT_EQ(where.shown, c["shown"].get<std::string>());
    EXPECT_EQ(tavro::store::redactUrl(url), where.shown);
    std::vector<std::string> secrets = c["secrets"], found = where.secrets;
    std::sort(secrets.begin(), secrets.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, secrets);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(where.shown.find(secret), std::string::npos) << secret;
      EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
  }
}

// What the client library says of a URL it cannot read quotes the URL: the store's error shows
// it without its passwords.
TEST(StoreLocation, TheClientLibrarysOwnMessagesAreCleaned) {
  for (const char* url : {"postgresql://ann:hunter2@[::1]x/tavro?password=hunter3",
                          "postgresql://ann:hunt%65r2@[::1]x/tavro?pass%77ord=hunter3"}) {
    SCOPED_TRACE(url);
    Location where;
    std::string error;
    ASSERT_TRUE(tavro::store::parseLocation(url, where, error)) << error;
    try {
      (void)tavro::store::Store::open(where, {});
      ADD_FAILURE() << "opened";
    } catch (const tavro::store::StoreError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("unexpected character"), std::string::npos) << message;
      EXPECT_NE(message.find(where.shown), std::string::npos) << message;
      for (const char* secret : {"hunter2", "hunt%65r2", "hunter3"})
        EXPECT_EQ(message.find(secret), std::string::npos) << message;
    }
  }
}

TEST(StoreIds, MustBeUtf8TextWithoutNul) {
  const struct {
    std::string text;
    bool utf8;
  } cases[] = {
      {"101_1", true},
      {"x'); DROP TABLE tavro_templates; --", true},
      {"B\xC3\xBC" "cher \xE2\x82\xAC \xF0\x9F\x96\x90", true},
      {"\xC3", false},              // cut short
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tavro::store::isStorableText(c.text), c.utf8) << c.text;
}

TEST(StoreTime, IsUtcWithMicroseconds) {
  const std::string now = tavro::store::utcNow();
  ASSERT_EQ(now.size(), std::string("2026-01-02T03:04:05.123456Z").size()) << now;
  for (std::size_t k : {4u, 7u}) EXPECT_EQ(now[k], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
