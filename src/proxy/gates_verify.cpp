// The answer post of the picture-code challenge and the small readers it and the gates use.
#include <map>

#include "challenge/challenge.hpp"
#include "proxy/gates.hpp"
#include "proxy/pages.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace proxy {
namespace {

// `bytes` as UTF-8 text, each byte that starts no well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  // Valid input comes back unchanged. Otherwise the text is rebuilt one sequence at a time, so
  // "a\xFFb" becomes "a", then U+FFFD, then "b".
  if (util::utf8::valid(bytes)) return std::string(bytes);
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    bool ok = true;
    util::utf8::next(bytes, i, &ok);
    if (ok)
      out.append(bytes.substr(start, i - start));
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

// Only spaces and tabs are stripped, from both ends; a string made only of them gives an empty
// view.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

// Only the first cookie header is searched; a later cookie header is ignored even when it holds
// the name.
std::optional<std::string> cookie_value(const std::vector<http::Header>& headers, std::string_view name) {
  const http::Header* first = nullptr;
  for (const auto& h : headers)
    if (http::iequals(h.name, "cookie")) {
      first = &h;
      break;
    }
  if (!first) return std::nullopt;
  // One control byte (other than tab) or non-ASCII byte anywhere rejects the whole header, not
  // just the pair it sits in.
  for (unsigned char c : first->value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  std::string_view v = first->value;
  while (true) {
    auto semi = v.find(';');
    std::string_view piece = trim(v.substr(0, semi));
    auto eq = piece.find('=');
    // Names compare exactly and case-sensitively, and the first match wins. For "a=1; sid=x;
    // sid=y" and the name "sid" the result is "x". A piece without "=" never matches.
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    v.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

std::string decode_component(std::string_view text) {
  std::string spaced(text);
  for (auto& c : spaced)
    if (c == '+') c = ' ';
  std::string out;
  out.reserve(spaced.size());
  for (size_t i = 0; i < spaced.size(); ++i) {
    // A "%" is decoded only when two hex digits follow it, so "%4" at the end, or "%zz", stays as
    // written.
    if (spaced[i] == '%' && i + 2 < spaced.size() && util::hex_value(spaced[i + 1]) >= 0 && util::hex_value(spaced[i + 2]) >= 0) {
      out += static_cast<char>(util::hex_value(spaced[i + 1]) * 16 + util::hex_value(spaced[i + 2]));
      i += 2;
    } else {
      out += spaced[i];
    }
  }
  // When the decoded bytes are not UTF-8, the whole component falls back to the plus-replaced text
  // with no escape decoded. For example, "a%FFb" comes back as "a%FFb".
  return util::utf8::valid(out) ? out : spaced;
}

http::Response handle_verify(const ProxyState& state, std::string_view client, std::string_view body) {
  // The body is made valid UTF-8 first, so every piece split on "&" and "=" is text. A repeated
  // field keeps its last value, and pieces with an empty name are dropped.
  const std::string text = lossy_utf8(body);
  std::map<std::string, std::string> fields;
  std::string_view rest = text;
  while (true) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    auto eq = piece.find('=');
    std::string name = decode_component(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : decode_component(piece.substr(eq + 1));
    if (!name.empty()) fields[std::move(name)] = std::move(value);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  // A missing id or answer becomes an empty string and is checked by verify like any other value.
  const std::string id = fields.count("id") ? fields["id"] : std::string();
  const std::string answer = fields.count("answer") ? fields["answer"] : std::string();

  auto& store = *state.challenges;
  // The clearance is tied to the client address and lives 1800 seconds. Secure is added only when
  // this state serves TLS. The stored destination is sent only when stays_on_site accepts it;
  // otherwise the redirect goes to "/".
  if (auto dest = store.verify(id, answer, client)) {
    std::string cookie = "morvane_clearance=" + challenge::make_clearance(state.key, client) +
                         "; Path=/; Max-Age=1800; HttpOnly; SameSite=Lax";
    if (state.tls) cookie += "; Secure";
    http::Response r;
    r.status = 303;
    r.headers.push_back({"location", challenge::stays_on_site(*dest) ? *dest : std::string("/")});
    r.headers.push_back({"set-cookie", std::move(cookie)});
    r.headers.push_back({"cache-control", "no-store"});
    return r;
  }
  // A wrong answer keeps the old challenge's destination while its id is still known, then issues
  // a fresh challenge. When issue fails, the answer is the 429 refusal.
  const std::string dest = store.dest_of(id).value_or("/");
  auto issued = store.issue(dest, client);
  if (!issued) return too_many_challenges();
  return challenge_response(issued->id, issued->image, true);
}

}  // namespace proxy
