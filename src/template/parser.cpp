/*
 * Turns template source into an ast::Template tree in three stages. split cuts the source into
 * text, print and statement chunks, applies "-" white-space trimming, drops comments and tracks
 * line numbers. tokenize turns the inside of each tag into name, string, number and operator
 * tokens. ExprParser builds expression trees by recursive descent, and StmtParser walks the chunks
 * in order, recursing for each nested body until its closing tag. Any problem throws ParseError,
 * which parse turns into one error naming the template and line, so parsing stops at the first
 * one.
 */
#include "template/parser.hpp"

#include <fmt/format.h>

#include <cctype>
#include <stdexcept>

namespace tmpl::parser {
namespace {

using ast::Body;
using ast::Expr;
using ast::ExprPtr;
using ast::Node;

// Each name's position here is what builtin_filter returns and what Filter nodes store in builtin,
// so reordering or inserting entries changes those numbers.
const char* const kBuiltins[] = {"default", "length", "join",   "lower", "upper",
                                 "urlencode", "abs",  "tojson", "safe",  "escapejs"};

// Carries the line and message of the first syntax problem; thrown by fail and caught only in
// parse.
struct ParseError {
  int line;
  std::string what;
};

[[noreturn]] void fail(int line, std::string what) { throw ParseError{line, std::move(what)}; }

// One piece of the source: plain text, or the inside of a {{ }} or {% %} tag.
struct Chunk {
  enum Kind { Text, Print, Stmt } kind;
  std::string text;
  int line;  // line where the chunk starts
};

// Only these six ASCII characters count as white space, both for tag trimming and between tokens,
// regardless of the C locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int count_lines(std::string_view s) {
  int n = 0;
  for (char c : s)
    if (c == '\n') ++n;
  return n;
}

// pos is where the next text starts and line is the line at pos. Comments yield no chunk but still
// trim and advance line. Example: "a {%- if x -%}\n  b" gives Text "a", Stmt " if x " and Text
// "b".
std::vector<Chunk> split(const std::string& src) {
  std::vector<Chunk> out;
  size_t pos = 0;
  int line = 1;
  bool strip_next = false;  // the previous tag ended with "-": drop leading white space
  while (pos < src.size()) {
    size_t open = src.find('{', pos);
    // A "{" not followed by "{", "%" or "#" is skipped, so a lone brace stays in the text.
    while (open != std::string::npos && open + 1 < src.size() && src[open + 1] != '{' &&
           src[open + 1] != '%' && src[open + 1] != '#')
      open = src.find('{', open + 1);
    // A "{" as the very last character cannot open a tag, so the rest is all text.
    if (open + 1 >= src.size()) open = std::string::npos;
    std::string text = src.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
    int text_line = line;
    line += count_lines(text);
    // After a closing "-%}", "-}}" or "-#}", leading white space is dropped, and text_line moves
    // past the removed newlines so the chunk reports the line of its first kept character.
    if (strip_next) {
      size_t i = 0;
      while (i < text.size() && is_space(text[i])) ++i;
      text_line += count_lines(std::string_view(text).substr(0, i));
      text.erase(0, i);
      strip_next = false;
    }
    if (open == std::string::npos) {
      if (!text.empty()) out.push_back({Chunk::Text, std::move(text), text_line});
      break;
    }
    char kind = src[open + 1];
    size_t inner = open + 2;
    // An opening "{%-", "{{-" or "{#-" trims the end of the preceding text; that text's start line
    // is unaffected.
    if (inner < src.size() && src[inner] == '-') {
      while (!text.empty() && is_space(text.back())) text.pop_back();
      ++inner;
    }
    if (!text.empty()) out.push_back({Chunk::Text, std::move(text), text_line});
    const char* closer = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    size_t close = src.find(closer, inner);
    // An unclosed tag is reported at the line where it opens.
    if (close == std::string::npos)
      fail(line, kind == '{' ? "unclosed '{{'" : kind == '%' ? "unclosed '{%'" : "unclosed comment");
    size_t end = close;
    // The end > inner check keeps the single "-" of "{{-}}" from counting as both the left and the
    // right marker.
    if (end > inner && src[end - 1] == '-') {
      strip_next = true;
      --end;
    }
    std::string body = src.substr(inner, end - inner);
    if (kind != '#') out.push_back({kind == '{' ? Chunk::Print : Chunk::Stmt, body, line});
    // line advances over the whole tag, delimiters included, so the following text starts on the
    // right line.
    line += count_lines(src.substr(open, close + 2 - open));
    pos = close + 2;
  }
  return out;
}

// ---------------------------------------------------------------- expression tokens

struct Tok {
  enum Kind { Name, Str, Int, Float, Op, End } kind;
  std::string text;
  int line;
};

// Each token keeps the line it starts on. line begins at the chunk's line and grows at each
// newline in white space or inside strings. A final End token is always appended.
std::vector<Tok> tokenize(const std::string& s, int line) {
  std::vector<Tok> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (is_space(c)) {
      if (c == '\n') ++line;
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({Tok::Name, s.substr(i, j - i), line});
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      bool is_float = false;
      // A float needs a digit after the dot, so in "items.0.name" the 0 stays an Int followed by a
      // "." operator, and "1." gives Int then ".".
      if (j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
        is_float = true;
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      out.push_back({is_float ? Tok::Float : Tok::Int, s.substr(i, j - i), line});
      i = j;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string v;
      size_t j = i + 1;
      int start_line = line;
      while (true) {
        if (j >= s.size()) fail(start_line, "unterminated string");
        char d = s[j];
        if (d == c) break;
        if (d == '\n') ++line;
        if (d == '\\' && j + 1 < s.size()) {
          char e = s[++j];
          switch (e) {
            case 'n': v += '\n'; break;
            case 't': v += '\t'; break;
            case 'r': v += '\r'; break;
            default: v += e; break;
          }
        } else {
          v += d;
        }
        ++j;
      }
      out.push_back({Tok::Str, std::move(v), start_line});
      i = j + 1;
      continue;
    }
    // Two-character operators are tried first so "<=" is not read as "<" then "=".
    static const char* const two[] = {"==", "!=", "<=", ">="};
    bool matched = false;
    for (const char* t : two) {
      if (s.compare(i, 2, t) == 0) {
        out.push_back({Tok::Op, t, line});
        i += 2;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    // Any other character, a lone "!" among them, is an error.
    if (std::string_view("+-*/%~|.,()[]=:<>").find(c) != std::string_view::npos) {
      out.push_back({Tok::Op, std::string(1, c), line});
      ++i;
      continue;
    }
    fail(line, fmt::format("unexpected character '{}'", c));
  }
  out.push_back({Tok::End, "", line});
  return out;
}

// ---------------------------------------------------------------- expressions

class ExprParser {
 public:
  // Has one method per precedence level, from loosest to tightest: conditional, or, and, not,
  // comparisons, + and -, ~, * / %, unary signs, then postfix and primary. filters_ is held by
  // reference.
  ExprParser(std::vector<Tok> toks, const FilterLookup& filters) : t_(std::move(toks)), filters_(filters) {}

  // peek clamps to the final End token and next never moves past it, so reading beyond the tag
  // yields End instead of running out of range.
  const Tok& peek(size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  bool at_end() const { return peek().kind == Tok::End; }
  bool is_op(const char* op, size_t k = 0) const { return peek(k).kind == Tok::Op && peek(k).text == op; }
  bool is_name(const char* n, size_t k = 0) const { return peek(k).kind == Tok::Name && peek(k).text == n; }
  Tok next() { return t_[p_ < t_.size() - 1 ? p_++ : p_]; }
  int line() const { return peek().line; }

  void expect_op(const char* op) {
    if (!is_op(op)) fail(line(), fmt::format("expected '{}', found {}", op, describe(peek())));
    next();
  }
  std::string expect_name(const char* what) {
    if (peek().kind != Tok::Name) fail(line(), fmt::format("expected {}, found {}", what, describe(peek())));
    return next().text;
  }
  // Each tag must be fully consumed; "{{ a b }}" fails here with "unexpected 'b'".
  void expect_end() {
    if (!at_end()) fail(line(), fmt::format("unexpected {}", describe(peek())));
  }

  static std::string describe(const Tok& t) {
    switch (t.kind) {
      case Tok::End: return "end of tag";
      case Tok::Str: return "a string";
      default: return "'" + t.text + "'";
    }
  }

  // "x if c else y" becomes Cond with children x and c, plus y only when else is present. The
  // condition is an or_expr and the else part recurses, so "a if p else b if q else c" nests to
  // the right.
  ExprPtr expression() {
    ExprPtr e = or_expr();
    if (is_name("if")) {
      int ln = next().line;
      auto c = mk(Expr::Cond, ln);
      c->a.push_back(std::move(e));
      c->a.push_back(or_expr());
      if (is_name("else")) {
        next();
        c->a.push_back(expression());
      }
      return c;
    }
    return e;
  }

 private:
  static ExprPtr mk(Expr::Kind k, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->line = line;
    return e;
  }
  static ExprPtr bin(Expr::Op op, ExprPtr l, ExprPtr r, int line) {
    auto e = mk(Expr::Binary, line);
    e->op = op;
    e->a.push_back(std::move(l));
    e->a.push_back(std::move(r));
    return e;
  }

  // or and and fold to the left: "a or b or c" becomes Or(Or(a, b), c).
  ExprPtr or_expr() {
    ExprPtr e = and_expr();
    while (is_name("or")) {
      int ln = next().line;
      auto o = mk(Expr::Or, ln);
      o->a.push_back(std::move(e));
      o->a.push_back(and_expr());
      e = std::move(o);
    }
    return e;
  }
  ExprPtr and_expr() {
    ExprPtr e = not_expr();
    while (is_name("and")) {
      int ln = next().line;
      auto o = mk(Expr::And, ln);
      o->a.push_back(std::move(e));
      o->a.push_back(not_expr());
      e = std::move(o);
    }
    return e;
  }
  // not binds looser than comparisons, so "not a == b" is Not(a == b); it may repeat.
  ExprPtr not_expr() {
    if (is_name("not")) {
      int ln = next().line;
      auto n = mk(Expr::Not, ln);
      n->a.push_back(not_expr());
      return n;
    }
    return compare();
  }
  // Comparisons chain to the left, so "a < b < c" is (a < b) < c. For "not in", the not is
  // consumed in its branch and the in by the shared next below.
  ExprPtr compare() {
    ExprPtr e = add();
    while (true) {
      int ln = line();
      Expr::Op op;
      if (is_op("==")) op = Expr::Eq;
      else if (is_op("!=")) op = Expr::Ne;
      else if (is_op("<")) op = Expr::Lt;
      else if (is_op("<=")) op = Expr::Le;
      else if (is_op(">")) op = Expr::Gt;
      else if (is_op(">=")) op = Expr::Ge;
      else if (is_name("in")) op = Expr::In;
      else if (is_name("not") && is_name("in", 1)) {
        next();
        op = Expr::NotIn;
      } else {
        return e;
      }
      next();
      e = bin(op, std::move(e), add(), ln);
    }
  }
  // Operands come from concat, so "~" binds tighter than + and -: "1 + 2 ~ 3" becomes Add(1,
  // Concat(2, 3)).
  ExprPtr add() {
    ExprPtr e = concat();
    while (is_op("+") || is_op("-")) {
      Tok t = next();
      e = bin(t.text == "+" ? Expr::Add : Expr::Sub, std::move(e), concat(), t.line);
    }
    return e;
  }
  ExprPtr concat() {
    ExprPtr e = mul();
    while (is_op("~")) {
      int ln = next().line;
      e = bin(Expr::Concat, std::move(e), mul(), ln);
    }
    return e;
  }
  ExprPtr mul() {
    ExprPtr e = unary();
    while (is_op("*") || is_op("/") || is_op("%")) {
      Tok t = next();
      Expr::Op op = t.text == "*" ? Expr::Mul : t.text == "/" ? Expr::Div : Expr::Mod;
      e = bin(op, std::move(e), unary(), t.line);
    }
    return e;
  }
  // Unary minus covers the whole postfix chain, so "-3|abs" is Neg(abs(3)) rather than abs(-3); a
  // unary plus leaves no node.
  ExprPtr unary() {
    if (is_op("-")) {
      int ln = next().line;
      auto n = mk(Expr::Neg, ln);
      n->a.push_back(unary());
      return n;
    }
    if (is_op("+")) {
      next();
      return unary();
    }
    return postfix(primary());
  }

  // Arguments are comma-separated full expressions; a trailing comma fails because no expression
  // follows it.
  std::vector<ExprPtr> call_args() {
    std::vector<ExprPtr> args;
    expect_op("(");
    if (!is_op(")")) {
      while (true) {
        args.push_back(expression());
        if (is_op(",")) {
          next();
          continue;
        }
        break;
      }
    }
    expect_op(")");
    return args;
  }

  // Postfix forms apply left to right in any mix: "x.a[0]|lower" wraps Attr, then Index, then
  // Filter, each holding the previous tree as child a[0].
  ExprPtr postfix(ExprPtr e) {
    while (true) {
      int ln = line();
      if (is_op(".")) {
        next();
        Tok t = next();
        // ".0" after a value becomes an Index with an integer literal, the same as "[0]".
        if (t.kind != Tok::Name && t.kind != Tok::Int) fail(ln, "expected an attribute name after '.'");
        if (t.kind == Tok::Int) {
          auto ix = mk(Expr::Index, ln);
          ix->a.push_back(std::move(e));
          auto lit = mk(Expr::Literal, ln);
          lit->lit = std::stoll(t.text);
          ix->a.push_back(std::move(lit));
          e = std::move(ix);
          continue;
        }
        auto at = mk(Expr::Attr, ln);
        at->str = t.text;
        at->a.push_back(std::move(e));
        e = std::move(at);
      } else if (is_op("[")) {
        next();
        auto ix = mk(Expr::Index, ln);
        ix->a.push_back(std::move(e));
        ix->a.push_back(expression());
        expect_op("]");
        e = std::move(ix);
      } else if (is_op("(")) {
        // Call nodes come only from a bare name followed by "(" in primary, so "a.b()" or "(f)()"
        // fails here.
        fail(ln, "only macros and functions can be called, by name");
      } else if (is_op("|")) {
        next();
        std::string name = expect_name("a filter name");
        auto f = mk(Expr::Filter, ln);
        f->str = name;
        // Filter names are resolved at parse time: a built-in gets its table index, any other name
        // must be found through filters_, and otherwise the template fails. Filter arguments
        // follow the input as a[1] onward.
        f->builtin = builtin_filter(name);
        if (f->builtin < 0) {
          f->custom = filters_ ? filters_(name) : nullptr;
          if (!f->custom) fail(ln, fmt::format("unknown filter '{}'", name));
        }
        f->a.push_back(std::move(e));
        if (is_op("("))
          for (auto& arg : call_args()) f->a.push_back(std::move(arg));
        e = std::move(f);
      } else if (is_name("is")) {
        next();
        auto t = mk(Expr::Test, ln);
        if (is_name("not")) {
          next();
          t->negate = true;
        }
        std::string name = expect_name("a test name");
        // Only the tests defined and none exist; "is not" sets negate instead of adding a Not
        // node.
        if (name != "defined" && name != "none") fail(ln, fmt::format("unknown test '{}'", name));
        t->str = name;
        t->a.push_back(std::move(e));
        e = std::move(t);
      } else {
        return e;
      }
    }
  }

  ExprPtr primary() {
    Tok t = next();
    switch (t.kind) {
      case Tok::Str: {
        auto e = mk(Expr::Literal, t.line);
        e->lit = t.text;
        return e;
      }
      case Tok::Int: {
        auto e = mk(Expr::Literal, t.line);
        try {
          // Integer literals beyond the range of long long fail here rather than wrapping.
          e->lit = std::stoll(t.text);
        } catch (const std::out_of_range&) {
          fail(t.line, "number too large");
        }
        return e;
      }
      case Tok::Float: {
        auto e = mk(Expr::Literal, t.line);
        e->lit = std::stod(t.text);
        return e;
      }
      case Tok::Name: {
        // These words are checked before calls, so "true(1)" is the literal true followed by a
        // failing "(". none and None give a Literal whose lit is left as constructed.
        if (t.text == "true" || t.text == "True" || t.text == "false" || t.text == "False") {
          auto e = mk(Expr::Literal, t.line);
          e->lit = (t.text == "true" || t.text == "True");
          return e;
        }
        if (t.text == "none" || t.text == "None") return mk(Expr::Literal, t.line);
        if (is_op("(")) {
          auto c = mk(Expr::Call, t.line);
          c->str = t.text;
          c->a = call_args();
          return c;
        }
        auto e = mk(Expr::Name, t.line);
        e->str = t.text;
        return e;
      }
      case Tok::Op:
        if (t.text == "(") {
          ExprPtr e = expression();
          expect_op(")");
          return e;
        }
        // List literals allow one trailing comma: "[1, 2,]" has two items, and "[]" is empty.
        if (t.text == "[") {
          auto l = mk(Expr::List, t.line);
          if (!is_op("]")) {
            while (true) {
              l->a.push_back(expression());
              if (is_op(",")) {
                next();
                if (is_op("]")) break;
                continue;
              }
              break;
            }
          }
          expect_op("]");
          return l;
        }
        break;
      case Tok::End:
        fail(t.line, "expected an expression, found end of tag");
    }
    // Other operator tokens, such as ")" or ",", cannot start an expression.
    fail(t.line, fmt::format("unexpected {}", describe(t)));
  }

  std::vector<Tok> t_;
  size_t p_ = 0;
  const FilterLookup& filters_;
};

// ---------------------------------------------------------------- statements

class StmtParser {
 public:
  // i_ is the next chunk to read. Each nested body is parsed by a recursive parse_body call that
  // returns at its closing tag, and every node gets tpl_ as its owner.
  StmtParser(std::vector<Chunk> chunks, ast::Template& tpl, const FilterLookup& filters)
      : c_(std::move(chunks)), tpl_(tpl), filters_(filters) {}

  void run() {
    // The top level has no stop tags, so parsing ends only at the end of the chunks and the result
    // is always empty.
    std::string stop = parse_body(tpl_.body, {});
    (void)stop;
  }

 private:
  std::unique_ptr<Node> node(Node::Kind k, int line) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->line = line;
    n->owner = &tpl_;
    return n;
  }

  // Parses nodes into `body` until one of the `stops` tags (returned, its chunk consumed and kept in
  // last_) or the end of the template (returns "").
  std::string parse_body(Body& body, std::vector<std::string> stops, int opened_line = 0,
                         const std::string& opened = "") {
    while (i_ < c_.size()) {
      const Chunk& ch = c_[i_++];
      if (ch.kind == Chunk::Text) {
        auto n = node(Node::Text, ch.line);
        n->text = ch.text;
        body.push_back(std::move(n));
        continue;
      }
      if (ch.kind == Chunk::Print) {
        ExprParser p(tokenize(ch.text, ch.line), filters_);
        auto n = node(Node::Print, ch.line);
        n->expr = p.expression();
        p.expect_end();
        body.push_back(std::move(n));
        continue;
      }
      ExprParser p(tokenize(ch.text, ch.line), filters_);
      if (p.at_end()) fail(ch.line, "empty tag");
      std::string tag = p.expect_name("a tag name");
      // Stop tags are checked before any other tag. So "else" ends an if body, but inside a for
      // within that if it is not a stop and fails as "unexpected 'else' inside 'for' from line N".
      for (const auto& s : stops) {
        if (tag == s) {
          // last_ points into c_, which is never resized, so it stays valid. The moved parser sits
          // just after the tag name, so the caller can read what follows it. Each later parse_body
          // replaces both, so callers must read them right after the call returns.
          last_ = &ch;
          last_parser_ = std::make_unique<ExprParser>(std::move(p));
          return tag;
        }
      }
      if (tag == "if") {
        body.push_back(parse_if(ch, p));
      } else if (tag == "for") {
        body.push_back(parse_for(ch, p));
      } else if (tag == "set") {
        auto n = node(Node::Set, ch.line);
        n->text = p.expect_name("a variable name");
        p.expect_op("=");
        n->expr = p.expression();
        p.expect_end();
        body.push_back(std::move(n));
      } else if (tag == "block") {
        auto n = node(Node::Block, ch.line);
        n->text = p.expect_name("a block name");
        p.expect_end();
        // Block names must be unique across the whole template, nested blocks included, because
        // tpl_.blocks is shared. The raw pointer stays valid while the tree owns the node.
        if (tpl_.blocks.count(n->text)) fail(ch.line, fmt::format("block '{}' defined twice", n->text));
        tpl_.blocks[n->text] = n.get();
        close(n->body, "endblock", ch.line, "block");
        // The name after endblock is optional, but when given it must match.
        if (last_parser_->peek().kind == Tok::Name) {
          std::string end_name = last_parser_->next().text;
          if (end_name != n->text)
            fail(last_->line, fmt::format("'endblock {}' closes block '{}'", end_name, n->text));
        }
        last_parser_->expect_end();
        body.push_back(std::move(n));
      } else if (tag == "include") {
        auto n = node(Node::Include, ch.line);
        if (p.peek().kind != Tok::Str) fail(ch.line, "include needs a template name in quotes");
        n->text = p.next().text;
        p.expect_end();
        body.push_back(std::move(n));
      } else if (tag == "extends") {
        // extends adds no node; it records the parent and its line. It must sit in the outermost
        // body, which is checked by comparing body with tpl_.body.
        if (p.peek().kind != Tok::Str) fail(ch.line, "extends needs a template name in quotes");
        if (!tpl_.parent.empty()) fail(ch.line, "extends given twice");
        if (&body != &tpl_.body) fail(ch.line, "extends must stand at the top level");
        tpl_.parent = p.next().text;
        tpl_.extends_line = ch.line;
        p.expect_end();
      } else if (tag == "macro") {
        body.push_back(parse_macro(ch, p));
      } else if (tag.rfind("end", 0) == 0 || tag == "elif" || tag == "else") {
        if (opened.empty()) fail(ch.line, fmt::format("unexpected '{}'", tag));
        fail(ch.line, fmt::format("unexpected '{}' inside '{}' from line {}", tag, opened, opened_line));
      } else {
        fail(ch.line, fmt::format("unknown tag '{}'", tag));
      }
    }
    // Running out of chunks while a construct is open is reported at the line where it opened.
    if (!opened.empty()) fail(opened_line, fmt::format("'{}' is never closed", opened));
    return "";
  }

  std::string close(Body& body, const char* end_tag, int line, const char* opened) {
    return parse_body(body, {end_tag}, line, opened);
  }

  // Each if or elif becomes a (condition, body) pair in branches, and an else body goes to
  // n->body. Example: "{% if a %}x{% elif b %}y{% else %}z{% endif %}" gives two branches and body
  // "z".
  std::unique_ptr<Node> parse_if(const Chunk& ch, ExprParser& p) {
    auto n = node(Node::If, ch.line);
    ExprPtr cond = p.expression();
    p.expect_end();
    while (true) {
      Body b;
      std::string stop = parse_body(b, {"elif", "else", "endif"}, ch.line, "if");
      n->branches.emplace_back(std::move(cond), std::move(b));
      if (stop == "elif") {
        // The elif condition is read from last_parser_ before the next parse_body call replaces
        // it.
        cond = last_parser_->expression();
        last_parser_->expect_end();
        continue;
      }
      last_parser_->expect_end();
      if (stop == "else") {
        // After else, only endif is a stop, so a later elif fails as unexpected inside 'if'.
        parse_body(n->body, {"endif"}, ch.line, "if");
        last_parser_->expect_end();
      }
      return n;
    }
  }

  // Takes one loop name, or two separated by a comma, then "in" and the iterable expression; the
  // body runs to endfor and has no else part.
  std::unique_ptr<Node> parse_for(const Chunk& ch, ExprParser& p) {
    auto n = node(Node::For, ch.line);
    n->names.push_back(p.expect_name("a loop variable"));
    if (p.is_op(",")) {
      p.next();
      n->names.push_back(p.expect_name("a second loop variable"));
    }
    if (!p.is_name("in")) fail(ch.line, "expected 'in' in for");
    p.next();
    n->expr = p.expression();
    p.expect_end();
    close(n->body, "endfor", ch.line, "for");
    last_parser_->expect_end();
    return n;
  }

  // Parameters are plain names with no defaults, and "()" gives none. The Macro node is placed in
  // the body where it is written.
  std::unique_ptr<Node> parse_macro(const Chunk& ch, ExprParser& p) {
    auto n = node(Node::Macro, ch.line);
    n->text = p.expect_name("a macro name");
    p.expect_op("(");
    if (!p.is_op(")")) {
      while (true) {
        n->names.push_back(p.expect_name("a parameter name"));
        if (p.is_op(",")) {
          p.next();
          continue;
        }
        break;
      }
    }
    p.expect_op(")");
    p.expect_end();
    close(n->body, "endmacro", ch.line, "macro");
    // Unlike endblock, a name after endmacro is skipped without being compared to the macro's
    // name.
    if (last_parser_->peek().kind == Tok::Name) last_parser_->next();
    last_parser_->expect_end();
    return n;
  }

  std::vector<Chunk> c_;
  size_t i_ = 0;
  ast::Template& tpl_;
  const FilterLookup& filters_;
  const Chunk* last_ = nullptr;
  std::unique_ptr<ExprParser> last_parser_;
};

}  // namespace

// Linear search over kBuiltins; returns -1 when the name is not built in.
int builtin_filter(const std::string& name) {
  for (int i = 0; i < static_cast<int>(std::size(kBuiltins)); ++i)
    if (name == kBuiltins[i]) return i;
  return -1;
}

// Returns the tree, or an error "name line N: message" built from the first ParseError.
util::Result<std::unique_ptr<ast::Template>> parse(const std::string& name, const std::string& source,
                                                   const FilterLookup& filters) {
  auto tpl = std::make_unique<ast::Template>();
  tpl->name = name;
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && std::string_view(name).substr(name.size() - ext.size()) == ext;
  };
  // Autoescape depends on the name's suffix alone, compared case-sensitively, so "page.HTML" is
  // not escaped.
  tpl->autoescape = ends(".html") || ends(".htm") || ends(".xml");
  try {
    std::string src = source;
    // One final line end belongs to the file, not to the page.
    if (!src.empty() && src.back() == '\n') {
      src.pop_back();
      // A "\r" before that newline goes too, so a source ending in "\r\n" loses both characters,
      // and "x\n\n" keeps one newline.
      if (!src.empty() && src.back() == '\r') src.pop_back();
    }
    StmtParser sp(split(src), *tpl, filters);
    sp.run();
  } catch (const ParseError& e) {
    return util::err(fmt::format("{} line {}: {}", name, e.line, e.what));
  }
  return tpl;
}

}  // namespace tmpl::parser
