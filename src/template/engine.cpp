/*
 * The template engine: it parses named templates into trees, links each one to its chain of
 * extends parents, and renders them against a JSON context. Engine::add_templates parses a whole
 * batch, resolve fills in each template's chain and root, and only a batch that passes both steps
 * is merged into Impl::templates. Engine::render builds a Renderer with one root Frame; exec walks
 * nodes and eval turns expressions into Val, which borrows from the tree, context or frames where
 * it can and owns a copy otherwise. Errors are thrown as RenderError and become an error result
 * naming the current template and line.
 */
#include "template/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "template/ast.hpp"
#include "template/parser.hpp"

namespace tmpl {

using nlohmann::json;
using ast::Expr;
using ast::Node;

struct Engine::Impl {
  // Each template is owned through a unique_ptr, so its address survives rehashing; owner,
  // parent_tpl, root and chain pointers rely on that, and the shown code only ever adds entries
  // here.
  std::unordered_map<std::string, std::unique_ptr<ast::Template>> templates;
  // Parsed filters point into this map: entries are only ever added or replaced in place.
  std::unordered_map<std::string, Filter> filters;
  // Functions are found by name at each call during a render, so one added after its templates
  // were parsed is still found.
  std::unordered_map<std::string, Function> functions;
};

namespace {

// Returned by Val::j() for kinds that hold no json, so callers can test the type without first
// checking the kind.
const json kNull;

// How deep includes and macro calls may nest before the render gives up (a template that includes
// itself would otherwise run until the stack ends).
constexpr int kMaxDepth = 64;

// Owned by exec_for on its own stack; Frame::loop and Val::Loop point at it only while that loop
// runs.
struct LoopState {
  size_t index0 = 0;
  size_t length = 0;
};

// A value during a render: a reference into the context or a frame, an owned value, or one of the
// engine's own things (undefined, the loop variable, a macro).
struct Val {
  // Ref borrows `ref`, Own holds `own`, Loop and Macro carry their pointers; `safe` marks text
  // that append_html prints without escaping.
  enum Kind : unsigned char { Undef, Ref, Own, Loop, Macro };
  Kind kind = Undef;
  bool safe = false;
  const json* ref = nullptr;
  // Engaged only for Own: most values are references, and they then skip a json destructor.
  std::optional<json> own;
  const LoopState* loop = nullptr;
  const Node* macro = nullptr;

  // Undef, Loop and Macro all read as null here, which is why callers that must tell them from a
  // real null also check `kind`.
  const json& j() const { return kind == Ref ? *ref : kind == Own ? *own : kNull; }

  // The referenced json must outlive the Val: callers pass tree literals, context members or
  // values held in live frames.
  static Val of_ref(const json& r) {
    Val v;
    v.kind = Ref;
    v.ref = &r;
    return v;
  }
  static Val of(json o, bool safe = false) {
    Val v;
    v.kind = Own;
    v.own.emplace(std::move(o));
    v.safe = safe;
    return v;
  }
};

// A scope of the render: the outermost frame for the template, one per block, include, macro call
// or for loop. Names are searched linearly, so frames are expected to stay small.
struct Frame {
  std::vector<std::pair<std::string, Val>> vars;
  const LoopState* loop = nullptr;

  // Replaces a name only within this frame; a set in an inner frame therefore shadows an outer
  // variable instead of changing it, and the shadow ends when the frame is popped.
  void set(const std::string& name, Val v) {
    for (auto& [n, val] : vars) {
      if (n == name) {
        val = std::move(v);
        return;
      }
    }
    vars.emplace_back(name, std::move(v));
  }
};

// Thrown by fail and caught only in Engine::render, which abandons the whole render; `line` is the
// template line of the failing node or expression.
struct RenderError {
  std::string what;
  int line;
};

[[noreturn]] void fail(int line, std::string what) { throw RenderError{std::move(what), line}; }

// Used only in error messages; signed and unsigned whole numbers both fall to the default case as
// "integer".
const char* type_name(const Val& v) {
  if (v.kind == Val::Undef) return "undefined";
  if (v.kind == Val::Loop) return "loop";
  if (v.kind == Val::Macro) return "macro";
  switch (v.j().type()) {
    case json::value_t::null: return "none";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "list";
    case json::value_t::object: return "map";
    case json::value_t::number_float: return "float";
    default: return "integer";
  }
}

// For example "", [], {}, 0 and 0.0 are false, while the loop variable and a macro are always
// true.
bool truthy(const Val& v) {
  switch (v.kind) {
    case Val::Undef: return false;
    case Val::Loop:
    case Val::Macro: return true;
    default: break;
  }
  const json& j = v.j();
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return false;
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !j.empty();
    case json::value_t::number_float: return j.get<double>() != 0.0;
    case json::value_t::number_unsigned: return j.get<uint64_t>() != 0;
    default: return j.get<int64_t>() != 0;
  }
}

// Null prints nothing and strings print raw; floats, arrays and objects print as their JSON dump,
// e.g. 1.5 as "1.5" and [1,"a"] as [1,"a"].
void append_text(const json& j, std::string& out) {
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return;
    case json::value_t::string: out += j.get_ref<const std::string&>(); return;
    case json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: out += std::to_string(j.get<int64_t>()); return;
    case json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); return;
    default: out += j.dump(); return;
  }
}

// Undefined values, the loop variable and macros print nothing.
void append_text(const Val& v, std::string& out) {
  if (v.kind == Val::Ref || v.kind == Val::Own) append_text(v.j(), out);
}

std::string text_of(const Val& v) {
  std::string s;
  append_text(v, s);
  return s;
}

// Appends `v` as HTML: unchanged when safe, escaped otherwise.
void append_html(const Val& v, std::string& out) {
  if (v.kind != Val::Ref && v.kind != Val::Own) return;
  const json& j = v.j();
  if (v.safe) {
    append_text(j, out);
  } else if (j.is_string()) {
    escape_html(j.get_ref<const std::string&>(), out);
  } else if (j.is_array() || j.is_object() || j.is_number_float()) {
    escape_html(j.dump(), out);
  } else {
    append_text(j, out);  // numbers, booleans: nothing to escape
  }
}

bool is_num(const json& j) { return j.is_number(); }
bool is_int(const json& j) { return j.is_number_integer(); }
int64_t as_int(const json& j) { return j.get<int64_t>(); }
double as_double(const json& j) { return j.get<double>(); }

// Upper-case hex digits for percent_encode, indexed by a nibble 0 to 15.
const char kHex[] = "0123456789ABCDEF";

void append_u_escape(unsigned cp, std::string& out) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04X", cp);
  out += buf;
}

// Text for a JavaScript string literal that is also safe inside HTML and inline scripts.
std::string escape_js(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c == '=' ||
        c == '-' || c == ';' || c == '`' || c == 0x7F) {
      append_u_escape(c, out);
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // Line and paragraph separators end a line inside older script parsers.
      append_u_escape(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029, out);
      // The separator is three bytes long; skip the two continuation bytes already written as one
      // escape.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Defined further down, once the byte table it reads exists.
bool unreserved(unsigned char c);

// Sized for the worst case of three output bytes per input byte, then trimmed to what was written;
// "a b" becomes "a%20b".
std::string percent_encode(std::string_view s) {
  std::string out(s.size() * 3, '\0');
  char* p = out.data();
  for (unsigned char c : s) {
    if (unreserved(c)) {
      *p++ = static_cast<char>(c);
    } else {
      *p++ = '%';
      *p++ = kHex[c >> 4];
      *p++ = kHex[c & 15];
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
  return out;
}

// JSON text that can stand inside a script element or an HTML attribute.
std::string to_json_html(const json& j) {
  // Invalid UTF-8 is replaced rather than throwing, and non-ASCII text stays raw because ASCII
  // escaping is off.
  std::string raw = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default: out += c;
    }
  }
  return out;
}

// Counts every byte that is not a UTF-8 continuation byte, i.e. code points of valid UTF-8:
// "héllo" is six bytes and five characters.
size_t utf8_length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The form custom functions and filters receive; the loop variable and macros arrive as defined
// values holding null.
Value to_public(const Val& v) {
  Value out;
  out.defined = v.kind != Val::Undef;
  if (v.kind == Val::Ref || v.kind == Val::Own) out.data = v.j();
  out.safe = v.safe;
  return out;
}

// An undefined result becomes Undef again; anything else becomes an owned value keeping its safe
// flag.
Val from_public(Value v) {
  if (!v.defined) return Val{};
  return Val::of(std::move(v.data), v.safe);
}

// One Renderer per Engine::render call. It keeps references to the engine and context, which must
// outlive it, and stack_ points at Frames that live on the C++ stack of the methods that push
// them; after a throw the stack is left as is because the renderer is discarded.
class Renderer {
 public:
  Renderer(const Engine::Impl& eng, const json& ctx) : eng_(eng), ctx_(ctx) {}

  // leaf_ is saved and restored so that an include renders its blocks from its own chain and the
  // includer's blocks resolve from the includer's chain again afterwards.
  void render_template(const ast::Template& t, std::string& out) {
    const ast::Template* saved_leaf = leaf_;
    leaf_ = &t;
    // A child's top-level set and macro statements run before its ancestors render.
    for (const ast::Template* c : t.chain) {
      if (c == t.root) break;
      for (const auto& n : c->body) {
        if (n->kind == Node::Set || n->kind == Node::Macro) exec(*n, out);
      }
    }
    // Only the root's body produces output; each block in it is replaced through find_block by the
    // most derived definition.
    render_body(t.root->body, out);
    leaf_ = saved_leaf;
  }

  // Engine::render pushes the root frame before rendering, so the stack is never empty here.
  Frame& top() { return *stack_.back(); }
  std::vector<Frame*> stack_;
  // The template owning the node last executed; Engine::render names it in error messages, and
  // includes and macro calls restore it when they return.
  const ast::Template* cur_ = nullptr;

 private:
  void render_body(const ast::Body& body, std::string& out) {
    for (const auto& n : body) exec(*n, out);
  }

  void exec(const Node& n, std::string& out) {
    cur_ = n.owner;
    switch (n.kind) {
      case Node::Text: out += n.text; return;
      case Node::Print: {
        // Only a name that resolves to a macro takes this path; a function call falls through to
        // eval and prints its result like any other value.
        if (n.expr->kind == Expr::Call) {
          // A printed macro call renders straight into the output instead of into a value.
          Val callee = lookup(n.expr->str);
          if (callee.kind == Val::Macro) {
            call_macro(*callee.macro, *n.expr, out);
            return;
          }
        }
        Val v = eval(*n.expr);
        // Escaping follows the template that owns the node, so an included template keeps its own
        // setting.
        if (n.owner->autoescape) append_html(v, out);
        else append_text(v, out);
        return;
      }
      case Node::If: {
        for (const auto& [cond, body] : n.branches) {
          // The first branch whose condition holds is rendered; with none, the else body runs,
          // which may be empty.
          if (test(*cond)) {
            render_body(body, out);
            return;
          }
        }
        render_body(n.body, out);
        return;
      }
      case Node::For: exec_for(n, out); return;
      case Node::Set: {
        Val v = eval(*n.expr);
        // A reference could point into a loop item or a frame that is popped before the variable
        // is read again, e.g. a set of a loop item; copying keeps the value alive with its frame.
        if (v.kind == Val::Ref) v = Val::of(*v.ref, v.safe);  // frames own what they hold
        top().set(n.text, std::move(v));
        return;
      }
      case Node::Macro: {
        // The value only points at the macro's node, which the engine's tree keeps alive for the
        // whole render.
        Val v;
        v.kind = Val::Macro;
        v.macro = &n;
        top().set(n.text, std::move(v));
        return;
      }
      case Node::Block: {
        const Node* def = find_block(n.text);
        // A frame of its own keeps set statements inside the block local to it.
        Frame f;
        stack_.push_back(&f);
        render_body(def->body, out);
        stack_.pop_back();
        return;
      }
      case Node::Include: {
        auto it = eng_.templates.find(n.text);
        if (it == eng_.templates.end()) fail(n.line, fmt::format("include of missing template \"{}\"", n.text));
        // Includes share the nesting limit with macro calls, so an include cycle fails at depth 65
        // instead of exhausting the stack.
        enter(n.line);
        const ast::Template* saved = cur_;
        // The included template's top-level sets stay in this frame, while it can still read the
        // includer's variables because lookup searches every frame.
        Frame f;
        stack_.push_back(&f);
        render_template(*it->second, out);
        stack_.pop_back();
        cur_ = saved;
        leave();
        return;
      }
      case Node::Extends: return;
    }
  }

  // Searches the chain of the current leaf template, leaf first, so the most derived definition of
  // the block wins.
  const Node* find_block(const std::string& name) const {
    for (const ast::Template* t : leaf_->chain) {
      auto it = t->blocks.find(name);
      if (it != t->blocks.end()) return it->second;
    }
    return nullptr;  // unreachable: the block being rendered defines itself
  }

  // The 64th nested include or macro call still runs; the 65th fails.
  void enter(int line) {
    if (++depth_ > kMaxDepth) fail(line, "includes or macro calls nest too deeply");
  }
  void leave() { --depth_; }

  // An undefined iterable or null renders nothing and any other scalar fails. Over a map the first
  // name gets the key and an optional second name the value; over a list a second name requires
  // every item to be a two-item list, e.g. [[1,"a"],[2,"b"]].
  void exec_for(const Node& n, std::string& out) {
    Val iter = eval(*n.expr);
    if (iter.kind != Val::Ref && iter.kind != Val::Own) return;
    const json& seq = iter.j();
    if (seq.is_null()) return;
    if (!seq.is_array() && !seq.is_object())
      fail(n.line, fmt::format("cannot loop over a {}", type_name(iter)));
    LoopState ls;
    ls.length = seq.size();
    Frame f;
    f.loop = &ls;
    f.vars.reserve(n.names.size() + 2);
    stack_.push_back(&f);
    const bool two = n.names.size() == 2;
    if (seq.is_object()) {
      for (auto it = seq.begin(); it != seq.end(); ++it, ++ls.index0) {
        f.set(n.names[0], Val::of(it.key()));
        // The value stays a reference into `seq`, which `iter` keeps alive until the loop ends.
        if (two) f.set(n.names[1], Val::of_ref(it.value()));
        render_body(n.body, out);
      }
    } else {
      for (const json& e : seq) {
        if (two) {
          if (!e.is_array() || e.size() != 2) fail(n.line, "cannot unpack an item that is not a pair");
          f.set(n.names[0], Val::of_ref(e[0]));
          f.set(n.names[1], Val::of_ref(e[1]));
        } else {
          f.set(n.names[0], Val::of_ref(e));
        }
        render_body(n.body, out);
        // Lists advance the index after each body, maps in the loop header; either way the body
        // sees index0 of the current item.
        ++ls.index0;
      }
    }
    stack_.pop_back();
  }

  // Frames are searched innermost first, and within a frame its variables before its loop, so a
  // variable called loop shadows the loop. Block, include and macro frames have no loop, so inside
  // them loop means the nearest enclosing for loop; a name found nowhere, context included, is
  // Undef.
  Val lookup(const std::string& name) const {
    const bool maybe_loop = name.size() == 4 && name == "loop";
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      for (const auto& [n, v] : (*it)->vars) {
        if (n == name) {
          // An owned frame value is handed out as a reference to the frame's copy, avoiding
          // another copy; it stays valid while that frame is on the stack.
          if (v.kind == Val::Own) {
            Val r = Val::of_ref(*v.own);
            r.safe = v.safe;
            return r;
          }
          return v;
        }
      }
      if (maybe_loop && (*it)->loop) {
        Val l;
        l.kind = Val::Loop;
        l.loop = (*it)->loop;
        return l;
      }
    }
    if (ctx_.is_object()) {
      auto it = ctx_.find(name);
      if (it != ctx_.end()) return Val::of_ref(*it);
    }
    return Val{};
  }

  // The member `key` of `base`, kept by reference when the base is.
  static Val member(const Val& base, const json& m) {
    if (base.kind == Val::Ref) return Val::of_ref(m);
    // An owned base dies with its Val, so its member must be copied out.
    return Val::of(m);
  }

  // For the third item of five, index is 3, index0 is 2, first and last are false and length is 5.
  // On anything but a map, or for a missing key, the result is Undef.
  Val attr(const Val& base, const std::string& key) const {
    if (base.kind == Val::Loop) {
      const LoopState& l = *base.loop;
      if (key == "index") return Val::of(l.index0 + 1);
      if (key == "index0") return Val::of(l.index0);
      if (key == "first") return Val::of(l.index0 == 0);
      if (key == "last") return Val::of(l.index0 + 1 == l.length);
      if (key == "length") return Val::of(l.length);
      return Val{};
    }
    const json& j = base.j();
    if (j.is_object()) {
      auto it = j.find(key);
      if (it != j.end()) return member(base, *it);
    }
    return Val{};
  }

  // Maps take string keys and lists whole-number indexes counted from the end when negative: on
  // [a,b,c], -1 gives c and -4 gives Undef. Any other pairing is Undef.
  Val index(const Val& base, const Val& key, int line) const {
    const json& j = base.j();
    const json& k = key.j();
    if (base.kind == Val::Loop && k.is_string()) return attr(base, k.get_ref<const std::string&>());
    if (j.is_object() && k.is_string()) {
      auto it = j.find(k.get_ref<const std::string&>());
      if (it != j.end()) return member(base, *it);
      return Val{};
    }
    if (j.is_array() && is_int(k)) {
      int64_t i = as_int(k);
      int64_t n = static_cast<int64_t>(j.size());
      if (i < 0) i += n;
      if (i >= 0 && i < n) return member(base, j[static_cast<size_t>(i)]);
      return Val{};
    }
    return Val{};
  }

  // Add also joins two strings or two lists. The error message indexes names by op, which matches
  // Add to Mod in the enum. Division of whole numbers always yields a float, so 7 / 2 is 3.5,
  // while a mix of whole and float numbers is computed in double.
  Val arith(Expr::Op op, const Val& l, const Val& r, int line) const {
    const json& a = l.j();
    const json& b = r.j();
    if (op == Expr::Add) {
      if (a.is_string() && b.is_string())
        return Val::of(a.get_ref<const std::string&>() + b.get_ref<const std::string&>());
      if (a.is_array() && b.is_array()) {
        json out = a;
        for (const auto& e : b) out.push_back(e);
        return Val::of(std::move(out));
      }
    }
    static const char* const names[] = {"add", "subtract", "multiply", "divide", "take the remainder of"};
    if (!is_num(a) || !is_num(b) || l.kind == Val::Undef || r.kind == Val::Undef)
      fail(line, fmt::format("cannot {} {} and {}", names[op], type_name(l), type_name(r)));
    const bool ints = is_int(a) && is_int(b);
    if (ints && op != Expr::Div) {
      // Whole numbers stay whole; a result that does not fit is an error, not a wrapped value.
      int64_t x = as_int(a), y = as_int(b), r = 0;
      bool over = false;
      switch (op) {
        case Expr::Add: over = __builtin_add_overflow(x, y, &r); break;
        case Expr::Sub: over = __builtin_sub_overflow(x, y, &r); break;
        case Expr::Mul: over = __builtin_mul_overflow(x, y, &r); break;
        default:
          if (y == 0) fail(line, "division by zero");
          r = y == -1 ? 0 : x % y;  // x % -1 is 0, and INT64_MIN % -1 would trap
          break;
      }
      if (over) fail(line, "number too large");
      return Val::of(r);
    }
    switch (op) {
      case Expr::Add: return Val::of(as_double(a) + as_double(b));
      case Expr::Sub: return Val::of(as_double(a) - as_double(b));
      case Expr::Mul: return Val::of(as_double(a) * as_double(b));
      case Expr::Div:
        if (as_double(b) == 0.0) fail(line, "division by zero");
        return Val::of(as_double(a) / as_double(b));
      case Expr::Mod:
        if (as_double(b) == 0.0) fail(line, "division by zero");
        return Val::of(std::fmod(as_double(a), as_double(b)));
      default: break;
    }
    return Val{};
  }

  // An undefined value equals only another undefined value; otherwise json equality applies, which
  // compares numbers by value, so 1 == 1.0 holds.
  static bool equal(const Val& l, const Val& r) {
    const bool lu = l.kind == Val::Undef, ru = r.kind == Val::Undef;
    if (lu || ru) return lu && ru;
    return l.j() == r.j();
  }

  // The needle is the left operand: a substring test on strings ("ell" in "hello"), an item test
  // on lists, a key test on maps, and false for any other haystack.
  static bool contains(const Val& needle, const Val& hay) {
    const json& h = hay.j();
    const json& n = needle.j();
    if (h.is_string())
      return n.is_string() && h.get_ref<const std::string&>().find(n.get_ref<const std::string&>()) != std::string::npos;
    if (h.is_array()) {
      if (needle.kind == Val::Undef) return false;
      for (const auto& e : h)
        if (e == n) return true;
      return false;
    }
    if (h.is_object()) return n.is_string() && h.contains(n.get_ref<const std::string&>());
    return false;
  }

  // Whole numbers compare exactly, other number pairs as doubles, strings byte by byte; every
  // ordering test between unlike kinds is false.
  Val compare(Expr::Op op, const Val& l, const Val& r) const {
    switch (op) {
      case Expr::Eq: return Val::of(equal(l, r));
      case Expr::Ne: return Val::of(!equal(l, r));
      case Expr::In: return Val::of(contains(l, r));
      case Expr::NotIn: return Val::of(!contains(l, r));
      default: break;
    }
    const json& a = l.j();
    const json& b = r.j();
    int c;
    if (is_num(a) && is_num(b) && l.kind != Val::Undef && r.kind != Val::Undef) {
      if (is_int(a) && is_int(b)) {
        int64_t x = as_int(a), y = as_int(b);
        c = x < y ? -1 : x > y ? 1 : 0;
      } else {
        double x = as_double(a), y = as_double(b);
        c = x < y ? -1 : x > y ? 1 : 0;
      }
    } else if (a.is_string() && b.is_string()) {
      c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    } else {
      return Val::of(false);  // values of different kinds are not ordered
    }
    switch (op) {
      case Expr::Lt: return Val::of(c < 0);
      case Expr::Le: return Val::of(c <= 0);
      case Expr::Gt: return Val::of(c > 0);
      default: return Val::of(c >= 0);
    }
  }

  // With either side safe the result is safe, e.g. safe "<b>" joined with "x<y" gives "<b>x&lt;y";
  // with neither safe the text is joined raw and escaped only when printed.
  Val concat(const Val& l, const Val& r) const {
    if (l.safe || r.safe) {
      // Joining markup with plain text: the plain side is escaped so the result can stay safe.
      std::string s;
      if (l.safe) append_text(l, s); else append_html(l, s);
      if (r.safe) append_text(r, s); else append_html(r, s);
      return Val::of(std::move(s), true);
    }
    std::string s;
    append_text(l, s);
    append_text(r, s);
    return Val::of(std::move(s));
  }

  std::vector<Val> eval_args(const Expr& e) {
    std::vector<Val> args;
    args.reserve(e.a.size());
    for (const auto& a : e.a) args.push_back(eval(*a));
    return args;
  }

  // A macro call renders its body into a string marked safe, since its output was already escaped
  // as it rendered. Otherwise the name must be a registered function, which receives the arguments
  // as public Values; its error becomes a render error "name(): message".
  Val call(const Expr& e) {
    Val callee = lookup(e.str);
    if (callee.kind == Val::Macro) {
      std::string body;
      call_macro(*callee.macro, e, body);
      return Val::of(std::move(body), true);
    }
    std::vector<Val> args = eval_args(e);
    auto it = eng_.functions.find(e.str);
    if (it == eng_.functions.end()) fail(e.line, fmt::format("unknown function or macro '{}'", e.str));
    std::vector<Value> pub;
    pub.reserve(args.size());
    for (const auto& a : args) pub.push_back(to_public(a));
    auto r = it->second(pub);
    if (!r) fail(e.line, fmt::format("{}(): {}", e.str, r.error()));
    return from_public(std::move(r).value());
  }

  // Renders macro `m` called as `call` (whose arguments are evaluated here) into `out`.
  void call_macro(const Node& m, const Expr& call, std::string& out) {
    const int line = call.line;
    if (call.a.size() > m.names.size())
      fail(line, fmt::format("macro '{}' takes {} arguments, {} given", m.text, m.names.size(), call.a.size()));
    Frame f;
    f.vars.reserve(m.names.size());
    for (size_t i = 0; i < m.names.size(); ++i) {
      f.vars.emplace_back(m.names[i], i < call.a.size() ? eval(*call.a[i]) : Val{});
    }
    enter(line);
    const ast::Template* saved = cur_;
    stack_.push_back(&f);
    render_body(m.body, out);
    stack_.pop_back();
    cur_ = saved;
    leave();
  }

  // Custom filters get the input's json, whether it is defined and whether it is safe, plus the
  // public forms of the evaluated arguments. Built-in filters go by the index the parser stored in
  // `builtin`.
  Val filter(const Expr& e) {
    Val in = eval(*e.a[0]);
    std::vector<Val> args;
    for (size_t i = 1; i < e.a.size(); ++i) args.push_back(eval(*e.a[i]));
    if (e.custom) {
      std::vector<Value> pub;
      for (const auto& a : args) pub.push_back(to_public(a));
      auto r = (*e.custom)(Input{in.j(), in.kind != Val::Undef, in.safe}, pub);
      if (!r) fail(e.line, fmt::format("filter {}: {}", e.str, r.error()));
      return from_public(std::move(r).value());
    }
    const json& j = in.j();
    switch (e.builtin) {
      case 0: {  // default(value, boolean)
        // Undefined or null input takes the fallback; with a truthy second argument any falsy
        // input does too, so "" with default("x", true) gives "x". With no arguments the fallback
        // is "".
        bool missing = in.kind == Val::Undef || j.is_null();
        if (!missing && args.size() > 1 && truthy(args[1])) missing = !truthy(in);
        if (!missing) return in;
        if (args.empty()) return Val::of("");
        return std::move(args[0]);
      }
      case 1: {  // length
        // Strings count code points, lists and maps their items, null counts 0; any other kind
        // fails.
        if (in.kind == Val::Loop) return Val::of(in.loop->length);
        if (j.is_string()) return Val::of(utf8_length(j.get_ref<const std::string&>()));
        if (j.is_array() || j.is_object()) return Val::of(j.size());
        if (j.is_null()) return Val::of(0);
        fail(e.line, fmt::format("a {} has no length", type_name(in)));
      }
      case 2: {  // join(separator)
        // Input that is not a list returns its own text; items are joined as append_text prints
        // them, so null items add nothing.
        std::string sep = args.empty() ? "" : text_of(args[0]);
        if (!j.is_array()) return Val::of(text_of(in));
        std::string s;
        bool first = true;
        for (const auto& x : j) {
          if (!first) s += sep;
          first = false;
          append_text(x, s);
        }
        return Val::of(std::move(s));
      }
      case 3:
      case 4: {  // lower, upper (ASCII letters)
        std::string s = text_of(in);
        for (char& c : s) {
          if (e.builtin == 3 && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
          if (e.builtin == 4 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        // Only ASCII letters change, which adds no markup characters, so the safe flag is kept.
        return Val::of(std::move(s), in.safe);
      }
      case 5: {  // urlencode
        // A map becomes key=value pairs joined with '&', in the json object's key order, each side
        // percent-encoded: {"a":"x y"} gives a=x%20y.
        if (j.is_object()) {
          std::string s;
          for (auto it = j.begin(); it != j.end(); ++it) {
            if (!s.empty()) s += '&';
            std::string v;
            append_text(it.value(), v);
            s += percent_encode(it.key()) + "=" + percent_encode(v);
          }
          return Val::of(std::move(s));
        }
        return Val::of(percent_encode(text_of(in)));
      }
      case 6: {  // abs
        if (in.kind == Val::Undef || !is_num(j)) fail(e.line, fmt::format("abs of a {}", type_name(in)));
        // Unsigned values are never negative; INT64_MIN fails because its absolute value does not
        // fit in int64_t.
        if (j.is_number_unsigned()) return in;
        if (is_int(j)) {
          if (as_int(j) == INT64_MIN) fail(e.line, "number too large");
          return Val::of(std::llabs(as_int(j)));
        }
        return Val::of(std::fabs(as_double(j)));
      }
      case 7: return Val::of(to_json_html(j), true);              // tojson
      case 8: {                                                   // safe
        Val out = in;
        out.safe = true;
        return out;
      }
      case 9: return Val::of(escape_js(text_of(in)), true);        // escapejs
    }
    // Reached only for a builtin index outside 0 to 9.
    fail(e.line, "unknown filter");
  }

 public:
  // The truth of `e`, worked out without building a value where the expression is a condition.
  bool test(const Expr& e) {
    switch (e.kind) {
      case Expr::Not: return !test(*e.a[0]);
      case Expr::And: return test(*e.a[0]) && test(*e.a[1]);
      case Expr::Or: return test(*e.a[0]) || test(*e.a[1]);
      case Expr::Binary:
        switch (e.op) {
          case Expr::Eq: return equal(eval(*e.a[0]), eval(*e.a[1]));
          case Expr::Ne: return !equal(eval(*e.a[0]), eval(*e.a[1]));
          case Expr::In: return contains(eval(*e.a[0]), eval(*e.a[1]));
          case Expr::NotIn: return !contains(eval(*e.a[0]), eval(*e.a[1]));
          default: break;
        }
        break;
      default: break;
    }
    return truthy(eval(e));
  }

  Val eval(const Expr& e) {
    switch (e.kind) {
      // Literals are borrowed from the tree, which outlives the render.
      case Expr::Literal: return Val::of_ref(e.lit);
      case Expr::Name: return lookup(e.str);
      case Expr::Attr: return attr(eval(*e.a[0]), e.str);
      case Expr::Index: {
        Val base = eval(*e.a[0]);
        return index(base, eval(*e.a[1]), e.line);
      }
      case Expr::Call: return call(e);
      case Expr::Filter: return filter(e);
      case Expr::Test: {
        Val v = eval(*e.a[0]);
        // Any test other than "defined" is treated as the none test: true only for a defined value
        // holding null, which excludes the loop variable and macros although j() reads them as
        // null.
        bool r = e.str == "defined" ? v.kind != Val::Undef : (v.kind != Val::Undef && v.j().is_null() &&
                                                              v.kind != Val::Loop && v.kind != Val::Macro);
        return Val::of(e.negate ? !r : r);
      }
      case Expr::Not: return Val::of(!truthy(eval(*e.a[0])));
      case Expr::Neg: {
        Val v = eval(*e.a[0]);
        const json& j = v.j();
        if (v.kind == Val::Undef || !is_num(j)) fail(e.line, fmt::format("cannot negate a {}", type_name(v)));
        if (is_int(j)) {
          if (as_int(j) == INT64_MIN) fail(e.line, "number too large");
          return Val::of(-as_int(j));
        }
        return Val::of(-as_double(j));
      }
      case Expr::Binary: {
        Val l = eval(*e.a[0]);
        Val r = eval(*e.a[1]);
        switch (e.op) {
          case Expr::Add:
          case Expr::Sub:
          case Expr::Mul:
          case Expr::Div:
          case Expr::Mod: return arith(e.op, l, r, e.line);
          case Expr::Concat: return concat(l, r);
          default: return compare(e.op, l, r);
        }
      }
      case Expr::And: {
        Val l = eval(*e.a[0]);
        // and and or return the deciding operand itself, not a boolean: 0 or "x" gives "x", and 0
        // and "x" gives 0.
        if (!truthy(l)) return l;
        return eval(*e.a[1]);
      }
      case Expr::Or: {
        Val l = eval(*e.a[0]);
        if (truthy(l)) return l;
        return eval(*e.a[1]);
      }
      case Expr::Cond: {
        // a[1] is the condition and a[0] the chosen value; without an else part a false condition
        // gives Undef.
        if (test(*e.a[1])) return eval(*e.a[0]);
        if (e.a.size() > 2) return eval(*e.a[2]);
        return Val{};
      }
      // Items are copied into a new list; undefined items, the loop variable and macros become
      // null.
      case Expr::List: {
        json arr = json::array();
        for (const auto& x : e.a) {
          Val v = eval(*x);
          arr.push_back(v.j());
        }
        return Val::of(std::move(arr));
      }
    }
    return Val{};
  }

 private:
  const Engine::Impl& eng_;
  const json& ctx_;
  const ast::Template* leaf_ = nullptr;

 public:
  // Nesting count of includes and macro calls, checked by enter against kMaxDepth.
  int depth_ = 0;
};

// Fills in parent, root and chain of every template in `fresh`, looking parents up in `fresh` and
// then in `existing`.
util::Status resolve(std::unordered_map<std::string, std::unique_ptr<ast::Template>>& fresh,
                     const std::unordered_map<std::string, std::unique_ptr<ast::Template>>& existing,
                     const std::vector<std::pair<std::string, std::string>>& order) {
  // The batch is searched first so its templates can extend one another; earlier batches are
  // searched after.
  auto find = [&](const std::string& name) -> ast::Template* {
    auto it = fresh.find(name);
    if (it != fresh.end()) return it->second.get();
    auto jt = existing.find(name);
    if (jt != existing.end()) return jt->second.get();
    return nullptr;
  };
  // Each template follows parent names until one has none, recording every template met; `seen`
  // catches a cycle, even one not through the starting template. An error leaves `fresh` partly
  // resolved, which add_templates then discards.
  for (const auto& [name, src] : order) {
    ast::Template* t = fresh.at(name).get();
    t->chain.clear();
    std::unordered_set<const ast::Template*> seen;
    ast::Template* c = t;
    while (true) {
      if (!seen.insert(c).second)
        return util::err(fmt::format("{} line {}: extends itself through \"{}\"", t->name, t->extends_line, c->name));
      t->chain.push_back(c);
      if (c->parent.empty()) break;
      ast::Template* p = find(c->parent);
      if (!p)
        return util::err(fmt::format("{} line {}: extends missing template \"{}\"", c->name, c->extends_line, c->parent));
      c->parent_tpl = p;
      c = p;
    }
    t->root = c;
  }
  return {};
}

}  // namespace

namespace {

// Built at compile time: `escape` marks the six bytes escape_html rewrites, `unreserved` the RFC
// 3986 unreserved characters that percent_encode leaves as they are.
struct ByteTable {
  bool escape[256] = {};
  bool unreserved[256] = {};
  constexpr ByteTable() {
    for (char c : {'&', '<', '>', '"', '\'', '/'}) escape[static_cast<unsigned char>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) unreserved[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) unreserved[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) unreserved[c] = true;
    for (char c : {'-', '.', '_', '~'}) unreserved[static_cast<unsigned char>(c)] = true;
  }
};
constexpr ByteTable kBytes;

}  // namespace

// Runs of bytes needing no escape are copied with one append each; "a<b" becomes a&lt;b, and the
// default case stands for '/'.
void escape_html(std::string_view text, std::string& out) {
  size_t start = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    if (!kBytes.escape[static_cast<unsigned char>(text[i])]) continue;
    out.append(text.data() + start, i - start);
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += "&#x2F;"; break;
    }
    start = i + 1;
  }
  out.append(text.data() + start, n - start);
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escape_html(text, out);
  return out;
}

namespace {
bool unreserved(unsigned char c) { return kBytes.unreserved[c]; }
}  // namespace

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

// Replacing an existing name assigns in place, so templates parsed earlier keep a valid pointer
// and use the new filter. Filters are resolved when templates are parsed, through the lookup built
// in add_templates.
void Engine::add_filter(std::string name, Filter filter) { impl_->filters[std::move(name)] = std::move(filter); }

void Engine::add_function(std::string name, Function function) {
  impl_->functions[std::move(name)] = std::move(function);
}

bool Engine::has(std::string_view name) const { return impl_->templates.count(std::string(name)) > 0; }

// All or nothing: a name already in the engine or repeated within the batch, a parse error or a
// failed resolve returns before any template of the batch is added.
util::Status Engine::add_templates(const std::vector<std::pair<std::string, std::string>>& templates) {
  parser::FilterLookup lookup = [this](const std::string& name) -> const Filter* {
    auto it = impl_->filters.find(name);
    return it == impl_->filters.end() ? nullptr : &it->second;
  };
  std::unordered_map<std::string, std::unique_ptr<ast::Template>> fresh;
  for (const auto& [name, src] : templates) {
    if (fresh.count(name) || impl_->templates.count(name))
      return util::err(fmt::format("template {} is given twice", name));
    auto parsed = parser::parse(name, src, lookup);
    if (!parsed) return util::err(parsed.error());
    fresh.emplace(name, std::move(parsed).value());
  }
  if (auto st = resolve(fresh, impl_->templates, templates); !st) return st;
  for (auto& [name, t] : fresh) impl_->templates.emplace(name, std::move(t));
  return {};
}

// The method is const and may run concurrently; the only shared write is the relaxed size_hint
// store. The output reserves the last size plus 1024 bytes and never less than 4096, e.g. a last
// page of 10000 bytes reserves 11024.
util::Result<std::string> Engine::render(std::string_view name, const nlohmann::json& context) const {
  auto it = impl_->templates.find(std::string(name));
  if (it == impl_->templates.end()) return util::err(fmt::format("template {} does not exist", name));
  std::string out;
  const ast::Template& t = *it->second;
  out.reserve(std::max<size_t>(t.size_hint.load(std::memory_order_relaxed) + 1024, 4096));
  Renderer r(*impl_, context);
  Frame root;
  r.stack_.push_back(&root);
  try {
    r.render_template(t, out);
    t.size_hint.store(out.size(), std::memory_order_relaxed);
  } catch (const RenderError& e) {
    return util::err(fmt::format("{} line {}: {}", r.cur_ ? r.cur_->name : std::string(name), e.line, e.what));
  } catch (const json::exception& e) {
    return util::err(fmt::format("{}: {}", r.cur_ ? r.cur_->name : std::string(name), e.what()));
  }
  return out;
}

}  // namespace tmpl
