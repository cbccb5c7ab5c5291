// The manifest "lists.toml" and the list files. The manifest is read line by line, not as full TOML:
// no escapes, arrays, tables or trailing comments, so what the signer wrote is what is read.
#include <fmt/format.h>

#include <charconv>

#include "iplist_feeds/iplist_feeds.hpp"
#include "util/utf8.hpp"

namespace iplist_feeds {
namespace {

// Each occurrence of this text, anywhere in the manifest, starts a block that runs to the next
// occurrence or the end; text before the first is ignored.
constexpr std::string_view kBlockMark = "[[lists]]";

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // The <= keeps the empty piece after a final newline, so "a\n" gives two lines and empty text
  // gives one empty line.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// The value of the first line "key = value" of the block, quotes stripped at both ends.
std::optional<std::string> read_key(const std::vector<std::string_view>& lines, std::string_view key) {
  for (auto raw : lines) {
    auto line = util::utf8::trim(raw);
    // The first match wins, so a repeated key later in the block is ignored; the prefix test alone
    // lets "identifier" through, which the '=' check below then rejects.
    if (line.substr(0, key.size()) != key) continue;
    auto rest = util::utf8::trim(line.substr(key.size()));
    if (rest.empty() || rest.front() != '=') continue;
    auto value = util::utf8::trim(rest.substr(1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

bool good_id(std::string_view id) {
  // Ids are 1 to 64 characters of lower-case ASCII letters, digits and hyphens; anything else
  // drops the whole block.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Any malformed or out-of-range value reads as 0: "+12" gives 12, "1e3" gives 0, and
// 9223372036854775808 overflows to 0 while its negative fits.
int64_t parse_entries(std::string_view v) {
  std::string_view digits = v;
  bool neg = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  // Read with the sign so that the most negative value fits.
  std::string text = (neg ? "-" : "") + std::string(digits);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return out;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  // Valid input is copied whole; otherwise each sequence that util::utf8::next reports as invalid
  // is replaced by one U+FFFD.
  if (util::utf8::valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t start = pos;
    bool ok = true;
    util::utf8::next(bytes, pos, &ok);
    if (ok)
      out.append(bytes.substr(start, pos - start));
    else
      out.append("\xEF\xBF\xBD");
  }
  return out;
}

}  // namespace

std::vector<OfferedList> parse_manifest(std::string_view text) {
  std::vector<OfferedList> out;
  size_t at = text.find(kBlockMark);
  while (at != std::string_view::npos) {
    size_t from = at + kBlockMark.size();
    size_t next = text.find(kBlockMark, from);
    auto block = text.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    at = next;

    auto lines = lines_of(block);
    auto id = read_key(lines, "id");
    auto file = read_key(lines, "file");
    auto sha = read_key(lines, "sha256");
    // A block missing id, file or sha256, or with a bad id, is dropped while the loop still moves
    // on to the next block.
    if (!id || !file || !sha || !good_id(*id)) continue;
    OfferedList l;
    l.id = *id;
    l.file = *file;
    l.sha256 = lower_ascii(*sha);
    // Optional keys default to empty text, name to the id and entries to 0.
    l.name = read_key(lines, "name").value_or(l.id);
    l.description = read_key(lines, "description").value_or("");
    l.licence = read_key(lines, "licence").value_or("");
    l.attribution = read_key(lines, "attribution").value_or("");
    l.version = read_key(lines, "version").value_or("");
    l.entries = parse_entries(read_key(lines, "entries").value_or(""));
    auto resp = read_key(lines, "response");
    auto trimmed = resp ? util::utf8::trim(*resp) : std::string_view();
    // The trimmed value is only compared: " block " is kept with its blanks, while an absent or
    // other value becomes "challenge".
    l.response = resp && (trimmed == "block" || trimmed == "challenge") ? *resp : "challenge";
    out.push_back(std::move(l));
  }
  return out;
}

ListFile parse_list_file(std::string_view bytes) {
  ListFile out;
  const std::string text = lossy_utf8(bytes);
  for (auto line : lines_of(text)) {
    auto cut = line.find_first_of(";#");
    if (cut != std::string_view::npos) line = line.substr(0, cut);
    line = util::utf8::trim(line);
    if (line.empty()) continue;
    if (auto c = forwarded::Cidr::parse(line))
      out.blocks.push_back(*c);
    else
      ++out.unreadable;
  }
  return out;
}

std::string quote_path(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = util::utf8::next(text, pos);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        else
          out.append(text.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace iplist_feeds
