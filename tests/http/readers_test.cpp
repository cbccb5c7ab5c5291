/*
 * Exercises the request readers: URL-encoded decoding and encoding, strict and free form reading,
 * typed query and path reads, multipart streaming, and signed cookies. The helpers form_request
 * and multipart_request build an in-memory Request with the body and Content-Type the readers
 * consume. run_sync drives each awaitable reader to completion so its result can be checked
 * directly. Refusals are checked by HTTP status, and sometimes by reason text, which pins down the
 * status each kind of bad input earns.
 */
#include <gtest/gtest.h>

#include "http/cookies.hpp"
#include "http/extract.hpp"
#include "http/multipart.hpp"
#include "support/support.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each case is decoded and compared in order. Plus becomes a space and %XX escapes are decoded. A
// key with no '=' gets an empty value, empty segments between '&' are skipped, and only the first
// '=' splits. Malformed escapes such as %zz or a trailing %4 are kept as literal text, repeated
// keys stay as separate pairs, and the empty string gives no pairs.
TEST(Urlencoded, DecodesPairsInOrder) {
  struct C {
    const char* in;
    Pairs out;
  };
  const C cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=x+y&b=%2B%26%3D", {{"a", "x y"}, {"b", "+&="}}},
      {"a&&b=", {{"a", ""}, {"b", ""}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"n=%zz%4", {{"n", "%zz%4"}}},
      {"name=caf%C3%A9", {{"name", "caf\xC3\xA9"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = http::parse_urlencoded(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // Unlike malformed escapes, well-formed escapes that decode to bytes which are not valid UTF-8
  // fail the whole parse; both a lone 0xFF byte and an overlong two-byte form count.
  EXPECT_FALSE(http::parse_urlencoded("a=%FF"));
  EXPECT_FALSE(http::parse_urlencoded("a=%C0%AF"));  // overlong
}

// percent_encode must escape space, '&', '=', '/' and '?' so the result can sit inside a query or
// form value, and percent_decode(enc, true) must give back the raw text, including the multi-byte
// é.
TEST(Urlencoded, EncodeRoundTrips) {
  std::string raw = "a b&c=d/é?";
  auto enc = http::percent_encode(raw);
  EXPECT_EQ(enc.find_first_of(" &=/?"), std::string::npos);
  EXPECT_EQ(http::percent_decode(enc, true).value(), raw);
}

// With an empty ct the Content-Type header is left out altogether, which the refusal table uses to
// test a request with no type at all.
http::Request form_request(std::string body, std::string ct = "application/x-www-form-urlencoded") {
  http::Request r;
  r.method = "POST";
  r.path = r.target = "/x";
  if (!ct.empty()) r.headers.push_back({"Content-Type", ct});
  r.body = std::move(body);
  return r;
}

// required and i64 return either a value or a rejection, and both give 422 for a missing field or
// one that does not parse as the asked type. opt_i64 gives an empty optional for an absent field
// instead of failing. A name that appears twice refuses the whole form with 422.
TEST(Forms, StrictFormRefusesRepeatsAndMistypedFields) {
  auto req = form_request("name=a&port=80");
  auto f = testsupport::run_sync(http::read_form(req));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->required("name").value(), "a");
  EXPECT_EQ(f->i64("port").value(), 80);
  EXPECT_EQ(f->required("missing").rejection().status, 422);
  EXPECT_EQ(f->i64("name").rejection().status, 422);
  EXPECT_FALSE(f->opt_i64("missing").value().has_value());

  auto dup = form_request("name=a&name=b");
  auto d = testsupport::run_sync(http::read_form(dup));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.rejection().status, 422);
}

// The repeat of f0 comes after all 100000 distinct names, so the duplicate check has to cover
// every earlier name, not only recent ones. The reason text names the repeated field in backticks.
TEST(Forms, StrictFormChecksRepeatsAcrossAWholeLargeBody) {
  // Within the 2 MiB default: many distinct names, then the first one again at the very end.
  std::string distinct;
  // Each entry ends in '&', so the body ends with an empty segment; as in the a&&b= case it is
  // skipped, and exactly 100000 pairs come back.
  for (int i = 0; i < 100000; ++i) distinct += "f" + std::to_string(i) + "=&";
  auto ok_req = form_request(distinct);
  auto ok = testsupport::run_sync(http::read_form(ok_req));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->pairs().size(), 100000u);
  auto dup_req = form_request(distinct + "f0=again");
  auto dup = testsupport::run_sync(http::read_form(dup_req));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.rejection().status, 422);
  EXPECT_EQ(dup.rejection().reason, "Form body names a field twice: `f0`");
}

// read_free_form collapses pairs into a std::map in which a later value overwrites an earlier one,
// so a=1 then a=3 leaves 3. It does not refuse repeats.
TEST(Forms, FreeFormKeepsTheLastValue) {
  auto req = form_request("a=1&b=2&a=3");
  auto f = testsupport::run_sync(http::read_free_form(req));
  ASSERT_TRUE(f);
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}), *f);
}

// Both readers run on their own request for each case and must agree, with 0 standing for success.
// A missing or non-form type gives 415, and a charset parameter is accepted. The 3 MiB body (3u <<
// 20) is 413 under the 2 MiB default but passes with no limit. Bad UTF-8 in the body gives 422.
TEST(Forms, RefusalStatuses) {
  struct C {
    std::string body;
    std::string ct;
    std::optional<size_t> limit;
    int status;
  };
  const C cases[] = {
      {"a=1", "text/plain", http::kDefaultBodyLimit, 415},
      {"a=1", "", http::kDefaultBodyLimit, 415},
      {"a=1", "application/x-www-form-urlencoded; charset=UTF-8", http::kDefaultBodyLimit, 0},
      {std::string(3u << 20, 'a'), "application/x-www-form-urlencoded", http::kDefaultBodyLimit, 413},
      {std::string(3u << 20, 'a'), "application/x-www-form-urlencoded", std::nullopt, 0},
      {"a=%FF", "application/x-www-form-urlencoded", http::kDefaultBodyLimit, 422},
  };
  for (const auto& c : cases) {
    auto req = form_request(c.body, c.ct);
    req.body_limit = c.limit;
    auto strict = testsupport::run_sync(http::read_form(req));
    auto req2 = form_request(c.body, c.ct);
    req2.body_limit = c.limit;
    auto free = testsupport::run_sync(http::read_free_form(req2));
    EXPECT_EQ(strict ? 0 : strict.rejection().status, c.status) << c.ct << " " << c.body.size();
    EXPECT_EQ(free ? 0 : free.rejection().status, c.status) << c.ct << " " << c.body.size();
  }
}

// Query values are decoded like form values (plus to space). A non-numeric query i64 is refused
// with 400, where a form field gets 422. path_i64 accepts only an optional minus sign and digits
// within int64: empty, fractional and plus-signed values, and INT64_MAX + 1, all give 400.
TEST(QueryAndPath, TypedReads) {
  http::Request r;
  r.query = "page=2&q=a+b&bad=x";
  auto q = http::query(r);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->i64("page").value(), 2);
  EXPECT_EQ(q->get("q").value(), "a b");
  EXPECT_EQ(q->i64("bad").rejection().status, 400);

  struct C {
    const char* v;
    std::optional<int64_t> want;
  };
  const C cases[] = {{"42", 42}, {"-7", -7}, {"abc", {}}, {"", {}}, {"1.5", {}}, {"+3", {}},
                     {"9223372036854775807", INT64_MAX}, {"9223372036854775808", {}}};
  for (const auto& c : cases) {
    // The same request is reused, and each case overwrites its id parameter before the read.
    r.params["id"] = c.v;
    auto got = http::path_i64(r, "id");
    if (c.want) {
      ASSERT_TRUE(got) << c.v;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.v;
      EXPECT_EQ(got.rejection().status, 400);
    }
  }
}

// The boundary is fixed to XyZ in the Content-Type and the limit is set per call; std::nullopt
// means no limit, as the 20 MiB case below shows.
http::Request multipart_request(const std::string& body, std::optional<size_t> limit) {
  http::Request r;
  r.method = "POST";
  r.headers.push_back({"Content-Type", "multipart/form-data; boundary=XyZ"});
  r.body = body;
  r.body_limit = limit;
  return r;
}

// Pulls parts one at a time until next yields an empty optional, which marks a clean end, or an
// error. On error the message goes to *error and the parts read so far are returned. Success
// leaves *error untouched, so callers clear it between uses.
std::vector<http::Part> read_all(http::Request& r, std::string* error) {
  auto m = http::Multipart::open(r);
  EXPECT_TRUE(m);
  std::vector<http::Part> parts;
  for (;;) {
    auto p = testsupport::run_sync(m->next());
    if (!p) {
      *error = p.error();
      return parts;
    }
    if (!*p) return parts;
    parts.push_back(std::move(**p));
  }
}

TEST(Multipart, ReadsPartsWithNamesFilenamesAndBinaryData) {
  // The 13-byte payload holds CR LF, a partial boundary --Xy and an embedded NUL. The reader must
  // end a part only at the full CR LF --XyZ delimiter and must keep binary bytes intact. The
  // explicit length is needed because of the NUL.
  std::string data("bin\r\n--Xy\0end", 13);
  // The preamble before the first delimiter is dropped, the quoted filename keeps its space, and
  // the closing --XyZ-- ends the stream.
  std::string body = "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"kind\"\r\n\r\nrules\r\n"
                     "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.toml\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     data + "\r\n--XyZ--\r\n";
  auto r = multipart_request(body, http::kDefaultBodyLimit);
  std::string error;
  auto parts = read_all(r, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "kind");
  EXPECT_EQ(parts[0].data, "rules");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename.value_or(""), "a b.toml");
  EXPECT_EQ(parts[1].content_type, "application/octet-stream");
  EXPECT_EQ(parts[1].data, data);

  // The boundary text inside a preamble line is no delimiter; the one at the start of a line is.
  auto quoted = multipart_request("see --XyZ below\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1"
                                  "\r\n--XyZ--\r\n",
                                  http::kDefaultBodyLimit);
  error.clear();
  auto after_preamble = read_all(quoted, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(after_preamble.size(), 1u);
  EXPECT_EQ(after_preamble[0].name, "a");
  EXPECT_EQ(after_preamble[0].data, "1");
}

// 20 MiB of part data exceeds the 16 MiB limit and fails with the fixed text, while the same body
// with no limit is read whole. A body that stops before any closing delimiter gives an error
// containing Malformed rather than a clean end.
TEST(Multipart, FailsOverItsLimitOrWhenTruncated) {
  std::string big(20u << 20, 'x');
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + big + "\r\n--XyZ--\r\n";
  std::string error;
  auto limited = multipart_request(body, 16u << 20);
  read_all(limited, &error);
  EXPECT_EQ(error, "Request body too large");
  error.clear();
  auto unlimited = multipart_request(body, std::nullopt);
  auto parts = read_all(unlimited, &error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data.size(), big.size());

  auto truncated = multipart_request("--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nabc", std::nullopt);
  error.clear();
  read_all(truncated, &error);
  EXPECT_NE(error.find("Malformed"), std::string::npos);
}

// open checks the Content-Type before reading anything. A non-multipart type and a multipart type
// with no boundary parameter are both refused with 400.
TEST(Multipart, OpenRefusesOtherContentTypes) {
  http::Request r;
  r.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  EXPECT_EQ(http::Multipart::open(r).rejection().status, 400);
  http::Request nob;
  nob.headers.push_back({"Content-Type", "multipart/form-data"});
  EXPECT_EQ(http::Multipart::open(nob).rejection().status, 400);
}

// add_signed writes a Set-Cookie with HttpOnly and with the value percent-encoded after a '.',
// which the test finds by searching the header text. A signed value verifies only with the key
// that signed it and only under the cookie name it was signed for. get returns unsigned cookies as
// they are, and get_signed refuses a cookie that carries no signature.
TEST(Cookies, SignedValuesCannotBeAlteredOrMoved) {
  http::CookieKey key{};
  key.fill('k');
  http::CookieKey other{};
  other.fill('o');
  http::Request empty;
  http::CookieJar jar(empty, key);
  http::Response res;
  ASSERT_TRUE(jar.add_signed(res, {.name = "morvane_session", .value = "user=1; role=admin"}));
  std::string set = std::string(res.header("set-cookie").value());
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(set.find(".user=1%3B%20role=admin"), std::string::npos);  // separators are encoded

  // Cutting at the first ';' yields exactly the name=value pair only because the value's own ';'
  // was encoded as %3B.
  std::string sent = set.substr(0, set.find(';'));
  http::Request req;
  req.headers.push_back({"Cookie", "other=1; " + sent});
  EXPECT_EQ(http::CookieJar(req, key).get_signed("morvane_session").value_or("<none>"), "user=1; role=admin");
  EXPECT_FALSE(http::CookieJar(req, other).get_signed("morvane_session"));
  EXPECT_EQ(http::CookieJar(req, key).get("other").value_or(""), "1");
  EXPECT_FALSE(http::CookieJar(req, key).get_signed("other"));

  // The same signed value under another cookie name, and an altered value, are refused.
  std::string value = sent.substr(sent.find('=') + 1);
  http::Request moved;
  moved.headers.push_back({"Cookie", "morvane_clearance=" + value});
  EXPECT_FALSE(http::CookieJar(moved, key).get_signed("morvane_clearance"));
  http::Request altered;
  // Replacing the last three characters alters the signed cookie text, so verification must fail.
  altered.headers.push_back({"Cookie", sent.substr(0, sent.size() - 3) + "AAA"});
  EXPECT_FALSE(http::CookieJar(altered, key).get_signed("morvane_session"));
}

// CR LF in the name or path makes set_cookie_value refuse the cookie, while CR LF in the value is
// percent-encoded. The expected text also shows the defaults: Path=/, HttpOnly, Secure and
// SameSite=Strict. A max_age of 0 is written as Max-Age=0.
TEST(Cookies, HeaderTextIsNeverInjected) {
  EXPECT_FALSE(http::set_cookie_value({.name = "a\r\nX-Evil: 1", .value = "v"}));
  EXPECT_FALSE(http::set_cookie_value({.name = "a", .value = "v", .path = "/\r\nX: 1"}));
  auto ok = http::set_cookie_value({.name = "a", .value = "x\r\ny", .max_age = 0});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "a=x%0D%0Ay; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace
