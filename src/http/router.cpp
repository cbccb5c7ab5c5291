/*
 * Maps a method and path to a handler through a trie of segments. route inserts literal, {name}
 * and trailing {*name} segments into Nodes. find walks a request path, preferring a literal, then
 * a parameter, then the rest, and backs out of branches that dead-end. handle runs the layers with
 * the last added outermost, and then dispatch matches the path. dispatch either answers 404, 400
 * or 405 itself, or sets params and body_limit on the request and calls the route's handler.
 */
#include "http/router.hpp"

#include <map>
#include <stdexcept>

#include "http/extract.hpp"

namespace http {
namespace {

struct Endpoint {
  Handler handler;
  std::optional<BodyLimit> limit;
};

struct Entry {
  std::string pattern;
  std::map<std::string, Endpoint> by_method;  // "GET", "POST"
};

// Each node has at most one parameter child, whose name is shared by all patterns through it. The
// transparent comparator lets literals be looked up with string_view segments.
struct Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Entry> rest;  // a `{*name}` ending here
  std::string rest_name;
  std::unique_ptr<Entry> entry;  // a pattern ending here
};

// "/a/b/" -> {"a", "b", ""}; "/" -> {}.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  // The leading '/' is dropped without a check, so callers must pass a path that starts with one.
  // A trailing '/' yields a final empty segment.
  path.remove_prefix(1);
  if (path.empty()) return out;
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(pos));
      break;
    }
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

struct Found {
  const Entry* entry = nullptr;
  std::map<std::string, std::string> params;
  bool bad = false;  // a parameter that is not UTF-8 once decoded
};

void add_param(Found& f, const std::string& name, std::string_view raw) {
  auto v = percent_decode(raw, false);
  if (!v) {
    f.bad = true;
    f.params[name] = std::string(raw);
  } else {
    f.params[name] = std::move(*v);
  }
}

bool find(const Node& n, const std::vector<std::string_view>& segs, size_t i, std::string_view path, Found& f) {
  if (i == segs.size()) {
    if (!n.entry) return false;
    f.entry = n.entry.get();
    return true;
  }
  const auto& seg = segs[i];
  if (auto it = n.literals.find(seg); it != n.literals.end()) {
    // Each branch works on a copy, so parameters added down a failed branch do not leak into the
    // next branch tried. With /users/new and /users/{id} both routed, /users/new takes the
    // literal.
    Found sub = f;
    if (find(*it->second, segs, i + 1, path, sub)) {
      f = std::move(sub);
      return true;
    }
  }
  // A parameter matches only a non-empty segment, so /users/ does not match /users/{id}.
  if (n.param && !seg.empty()) {
    Found sub = f;
    add_param(sub, n.param_name, seg);
    if (find(*n.param, segs, i + 1, path, sub)) {
      f = std::move(sub);
      return true;
    }
  }
  if (n.rest) {
    // The rest of the path from this segment on, which must not be empty.
    size_t start = static_cast<size_t>(seg.data() - path.data());
    std::string_view rest = path.substr(start);
    if (!rest.empty()) {
      add_param(f, n.rest_name, rest);
      f.entry = n.rest.get();
      return true;
    }
  }
  return false;
}

}  // namespace

struct Router::Impl {
  Node root;
  Handler fallback;
  std::vector<Layer> layers;  // innermost first

  boost::asio::awaitable<Response> dispatch(Request& req) const {
    Found f;
    std::string_view path = req.path;
    if (!path.empty() && path.front() == '/') {
      auto segs = split(path);
      find(root, segs, 0, path, f);
    }
    if (!f.entry) {
      if (fallback) co_return co_await fallback(req);
      Response r;
      r.status = 404;
      co_return r;
    }
    // Bad percent-encoding is reported only once the path has matched a route. An unmatched path
    // gets the fallback instead.
    if (f.bad) co_return text(400, "Invalid percent-encoding in the path");
    std::string method = req.method == "HEAD" ? "GET" : req.method;
    auto it = f.entry->by_method.find(method);
    if (it == f.entry->by_method.end() || (method != "GET" && method != "POST")) {
      // Allow is built from the registered methods, so a POST to a GET-only route gets 405 with
      // "GET,HEAD".
      std::string allow;
      if (f.entry->by_method.count("GET")) allow = "GET,HEAD";
      if (f.entry->by_method.count("POST")) allow += allow.empty() ? "POST" : ",POST";
      Response r;
      r.status = 405;
      r.set("allow", allow);
      co_return r;
    }
    req.params = std::move(f.params);
    // Each dispatch overwrites the limit, so a route without its own limit gets the 2 MiB default
    // whatever a layer set.
    req.body_limit = it->second.limit ? it->second.limit->bytes : std::optional<size_t>(kDefaultBodyLimit);
    co_return co_await it->second.handler(req);
  }

  boost::asio::awaitable<Response> run(size_t depth, Request& req) const {
    // depth counts layers still to pass from the outside in.
    if (depth == 0) co_return co_await dispatch(req);
    // Layers are stored innermost first, so with A then B added, B runs first, its next runs A,
    // and A's next dispatches.
    const Layer& l = layers[depth - 1];
    Handler next = [this, depth](Request& r) { return run(depth - 1, r); };
    co_return co_await l(req, next);
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler,
                      std::optional<BodyLimit> limit) {
  if (method != "GET" && method != "POST") throw std::logic_error("router: unsupported method " + std::string(method));
  if (pattern.empty() || pattern.front() != '/') throw std::logic_error("router: bad pattern " + std::string(pattern));
  auto segs = split(pattern);
  Node* n = &impl_->root;
  std::unique_ptr<Entry>* slot = nullptr;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    // Only a braced segment of three or more bytes is a parameter. "{}" falls to the literal
    // branch and throws there.
    if (s.size() >= 3 && s.front() == '{' && s.back() == '}') {
      std::string name(s.substr(1, s.size() - 2));
      if (name.front() == '*') {
        if (i + 1 != segs.size()) throw std::logic_error("router: {*rest} must end " + std::string(pattern));
        name.erase(0, 1);
        if (n->rest && n->rest_name != name) throw std::logic_error("router: conflicting " + std::string(pattern));
        n->rest_name = name;
        slot = &n->rest;
        break;
      }
      // Patterns can share a parameter position only under the same name, since one node stores
      // one name.
      if (n->param && n->param_name != name) throw std::logic_error("router: conflicting " + std::string(pattern));
      if (!n->param) n->param = std::make_unique<Node>();
      n->param_name = name;
      n = n->param.get();
    } else {
      // Literal segments must be non-empty, so a pattern with a trailing '/' or with "//" throws.
      if (s.empty() || s.find_first_of("{}") != std::string_view::npos)
        throw std::logic_error("router: bad pattern " + std::string(pattern));
      auto& child = n->literals[std::string(s)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  // A rest pattern's Entry lives in the node's rest slot and all others in entry. The Entry is
  // created on first use and shared by GET and POST.
  if (!slot) slot = &n->entry;
  if (!*slot) {
    *slot = std::make_unique<Entry>();
    (*slot)->pattern = std::string(pattern);
  }
  auto& by = (*slot)->by_method;
  if (by.count(std::string(method)))
    throw std::logic_error("router: " + std::string(method) + " " + std::string(pattern) + " added twice");
  by[std::string(method)] = Endpoint{std::move(handler), limit};
  return *this;
}

Router& Router::fallback(Handler handler) {
  impl_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Layer l) {
  impl_->layers.push_back(std::move(l));
  return *this;
}

Match Router::match(std::string_view path) const {
  Match m;
  if (path.empty() || path.front() != '/') return m;
  Found f;
  auto segs = split(path);
  if (!find(impl_->root, segs, 0, path, f)) return m;
  m.found = true;
  m.pattern = f.entry->pattern;
  m.params = std::move(f.params);
  // Methods come in std::map order, GET before POST. match does not refuse bad percent-encoding;
  // its params then hold the raw text.
  for (const auto& [k, v] : f.entry->by_method) m.methods.push_back(k);
  return m;
}

boost::asio::awaitable<Response> Router::handle(Request& req) const {
  co_return co_await impl_->run(impl_->layers.size(), req);
}

Handler Router::service(std::shared_ptr<const Router> router) {
  // The handler shares ownership of the router, keeping it alive for as long as any copy of the
  // handler exists.
  return [router](Request& req) { return router->handle(req); };
}

Layer default_header(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](Request& req,
                                                            const Handler& next) -> boost::asio::awaitable<Response> {
    Response r = co_await next(req);
    // The header is added only when the inner response lacks it, so a handler's own value is kept.
    if (!r.header(name)) r.set(name, value);
    co_return r;
  };
}

}  // namespace http
