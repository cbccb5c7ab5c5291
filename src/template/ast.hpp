// The parsed form of a template. Internal to the engine.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "template/engine.hpp"

namespace tmpl::ast {

struct Template;

struct Expr {
  enum Kind {
    Literal,   // lit
    Name,      // str
    Attr,      // a[0] . str
    Index,     // a[0] [ a[1] ]
    Call,      // str ( a... )
    Filter,    // a[0] | str ( a[1..] ); builtin or custom
    Test,      // a[0] is [not] str
    Not,       // not a[0]
    Neg,       // - a[0]
    Binary,    // a[0] op a[1]
    And,
    Or,
    Cond,      // a[0] if a[1] else a[2] (a[2] may be absent)
    List,      // [ a... ]
  };
  enum Op { Add, Sub, Mul, Div, Mod, Concat, Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

  Kind kind;
  int line = 0;
  Op op = Add;
  bool negate = false;          // Test: "is not"
  int builtin = -1;             // Filter: index of a built-in filter, or -1 for a custom one
  const tmpl::Filter* custom = nullptr;  // Filter: the registered filter
  std::string str;
  nlohmann::json lit;
  std::vector<std::unique_ptr<Expr>> a;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Node;
using Body = std::vector<std::unique_ptr<Node>>;

struct Node {
  enum Kind { Text, Print, If, For, Set, Block, Include, Macro, Extends };
  Kind kind;
  int line = 0;
  std::string text;                 // Text: the text; Set/Block/Macro: the name; Include/Extends: target
  ExprPtr expr;                     // Print, Set, For (iterable)
  std::vector<std::string> names;   // For: loop names; Macro: parameters
  std::vector<std::pair<ExprPtr, Body>> branches;  // If: condition and body per if/elif
  Body body;                        // For, Block, Macro body; If: else body
  const Template* owner = nullptr;
};

struct Template {
  std::string name;
  Body body;
  bool autoescape = true;                   // names ending in .html, .htm or .xml print escaped
  std::string parent;                       // name given to extends, "" when none
  int extends_line = 0;
  const Template* parent_tpl = nullptr;     // resolved parent
  const Template* root = nullptr;           // the top of the chain (itself when no extends)
  std::vector<const Template*> chain;       // itself first, then each ancestor up to the root
  std::unordered_map<std::string, const Node*> blocks;  // own block definitions, nested ones too
  // The size of the last page rendered from this template, to reserve the next one's output at once.
  // A cache only: rendering reads the tree and nothing else.
  mutable std::atomic<size_t> size_hint{0};
};

}  // namespace tmpl::ast
