/*
 * Turns WebDAV request bodies into small element trees with expat in namespace mode, then reads
 * PROPFIND, PROPPATCH and LOCK requests from those trees. parse_tree drives the parser. Builder's
 * callbacks hang each new element under the element on top of its stack and append character data
 * to that element. They stop the parse on too deep nesting or on any document type declaration.
 * Each public reader checks the root's DAV: name and walks the children by namespace and local
 * name, and xml_escape serves the output side for replies.
 */
#include "core/shares/webdav/xml.h"

#include <expat.h>

#include <climits>
#include <memory>

namespace tarnel::webdav {

namespace {

// expat in namespace mode joins an element's namespace URI and local name with this character, and
// split cuts at it: "DAV:\nprop" becomes {"DAV:", "prop"}.
constexpr char kSep = '\n';  // between namespace and local name (never inside a URI after normalisation)
// The depth test runs before the push, so at most 64 elements are open at once and a 65th nested
// start stops the parse.
constexpr int kMaxDepth = 64;

// Children are owned through unique_ptr, so dropping the root frees the whole tree. text holds
// only this element's own character data, not its children's.
struct Node {
  PropName name;
  std::string text;
  std::vector<std::unique_ptr<Node>> kids;
};

// Shared by the callbacks through expat's user data. root owns the tree, and stack holds
// non-owning pointers to the elements still open, innermost last.
struct Builder {
  XML_Parser p = nullptr;
  std::unique_ptr<Node> root;
  std::vector<Node*> stack;
  std::string fault;

  // A name without a separator is in no namespace, so it yields ns "" and the whole string as the
  // local name.
  static PropName split(const XML_Char* n) {
    std::string_view s(n);
    size_t sep = s.find(kSep);
    if (sep == std::string_view::npos) return {"", std::string(s)};
    return {std::string(s.substr(0, sep)), std::string(s.substr(sep + 1))};
  }
  static void XMLCALL start(void* ud, const XML_Char* name, const XML_Char**) {
    auto* b = static_cast<Builder*>(ud);
    if (b->stack.size() >= kMaxDepth) {
      b->fault = "nested too deeply";
      // A stopped parse makes XML_Parse return an error status; parse_tree checks fault first, so
      // this message is the one reported.
      XML_StopParser(b->p, XML_FALSE);
      return;
    }
    auto n = std::make_unique<Node>();
    n->name = split(name);
    // The pointer is taken before the move, because moving empties n.
    Node* raw = n.get();
    // An empty stack means this is the outermost element, so it becomes the root; every other
    // element goes into its enclosing element's kids.
    if (b->stack.empty())
      b->root = std::move(n);
    else
      b->stack.back()->kids.push_back(std::move(n));
    b->stack.push_back(raw);
  }
  static void XMLCALL end(void* ud, const XML_Char*) { static_cast<Builder*>(ud)->stack.pop_back(); }
  static void XMLCALL chars(void* ud, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(ud);
    // expat may deliver one run of text in several calls, so pieces are appended. Whitespace
    // between child elements lands here too.
    if (!b->stack.empty()) b->stack.back()->text.append(s, static_cast<size_t>(len));
  }
  static void XMLCALL doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // Bodies of this protocol need no document type; refusing one keeps entity
    // expansion out of the server altogether.
    auto* b = static_cast<Builder*>(ud);
    b->fault = "document type declarations are not accepted";
    XML_StopParser(b->p, XML_FALSE);
  }
};

base::Result<std::unique_ptr<Node>> parse_tree(std::string_view body) {
  // XML_Parse takes an int length, so a larger body is refused before the cast below.
  if (body.size() > INT_MAX) return base::Error::make("xml: body too long");
  Builder b;
  b.p = XML_ParserCreateNS(nullptr, kSep);
  if (!b.p) return base::Error::make("xml: out of memory");
  XML_SetUserData(b.p, &b);
  XML_SetElementHandler(b.p, Builder::start, Builder::end);
  XML_SetCharacterDataHandler(b.p, Builder::chars);
  XML_SetStartDoctypeDeclHandler(b.p, Builder::doctype);
  // The whole body is parsed in one call, marked final.
  XML_Status st = XML_Parse(b.p, body.data(), static_cast<int>(body.size()), XML_TRUE);
  // The error text is read while the parser still exists; it is freed on the next line.
  std::string err = st == XML_STATUS_OK ? std::string() : XML_ErrorString(XML_GetErrorCode(b.p));
  XML_ParserFree(b.p);
  // A callback's own fault is reported ahead of expat's generic error for the same stopped parse.
  if (!b.fault.empty()) return base::Error::make("xml: " + b.fault);
  if (st != XML_STATUS_OK) return base::Error::make("xml: " + err);
  if (!b.root) return base::Error::make("xml: no root element");
  return std::move(b.root);
}

// The namespace must be exactly "DAV:"; a matching local name in any other namespace does not
// count.
bool is_dav(const Node& n, std::string_view local) { return n.name.ns == "DAV:" && n.name.local == local; }

}  // namespace

base::Result<PropFind> parse_propfind(std::string_view body) {
  PropFind out;
  // An empty or whitespace-only body returns the default, kind kAllProp with no props, without
  // parsing.
  bool blank = true;
  for (char c : body)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') blank = false;
  if (blank) return out;
  auto t = parse_tree(body);
  if (!t) return t.error();
  const Node& root = **t;
  if (!is_dav(root, "propfind")) return base::Error::make("propfind: the root is not DAV:propfind");
  // Duplicates are counted too, so two prop children, or allprop alongside propname, give 2 and
  // are refused.
  int kinds = 0;
  for (const auto& k : root.kids) {
    if (is_dav(*k, "allprop")) {
      out.kind = PropFind::kAllProp;
      ++kinds;
    } else if (is_dav(*k, "propname")) {
      out.kind = PropFind::kPropName;
      ++kinds;
    } else if (is_dav(*k, "prop")) {
      out.kind = PropFind::kProp;
      ++kinds;
      // Each child of prop is taken by name only, in any namespace, in document order.
      for (const auto& p : k->kids) out.props.push_back(p->name);
    }
    // DAV:include (with allprop) and unknown elements are ignored.
  }
  if (kinds != 1) return base::Error::make("propfind: expected one of allprop, propname or prop");
  return out;
}

base::Result<PropPatch> parse_proppatch(std::string_view body) {
  auto t = parse_tree(body);
  if (!t) return t.error();
  const Node& root = **t;
  if (!is_dav(root, "propertyupdate")) return base::Error::make("proppatch: the root is not DAV:propertyupdate");
  PropPatch out;
  for (const auto& op : root.kids) {
    // set and remove elements are read in one pass, so ops keep their document order across both
    // kinds.
    bool set = is_dav(*op, "set"), remove = is_dav(*op, "remove");
    if (!set && !remove) continue;
    for (const auto& prop : op->kids) {
      if (!is_dav(*prop, "prop")) continue;
      // A removal carries empty text. A set carries only the property element's direct text, so
      // markup nested inside the value is lost.
      for (const auto& p : prop->kids) out.ops.push_back({remove, p->name, set ? p->text : std::string()});
    }
  }
  if (out.ops.empty()) return base::Error::make("proppatch: no property named");
  return out;
}

std::optional<std::string> dav_set_text(std::string_view body, std::string_view local) {
  auto t = parse_tree(body);
  if (!t) return std::nullopt;
  // Unlike the other readers, this one does not check the root's name, and it returns the first
  // match it finds.
  for (const auto& op : (*t)->kids) {
    if (!is_dav(*op, "set")) continue;
    for (const auto& prop : op->kids) {
      if (!is_dav(*prop, "prop")) continue;
      for (const auto& p : prop->kids)
        if (is_dav(*p, local)) return p->text;
    }
  }
  return std::nullopt;
}

base::Result<LockInfo> parse_lockinfo(std::string_view body) {
  auto t = parse_tree(body);
  if (!t) return t.error();
  const Node& root = **t;
  if (!is_dav(root, "lockinfo")) return base::Error::make("lock: the root is not DAV:lockinfo");
  LockInfo out;
  // Every exclusive or shared element in every lockscope counts, so two lockscope elements are
  // refused even when both say exclusive.
  int scopes = 0;
  bool write = false;
  for (const auto& k : root.kids) {
    if (is_dav(*k, "lockscope")) {
      for (const auto& s : k->kids) {
        if (is_dav(*s, "exclusive")) {
          out.shared = false;
          ++scopes;
        } else if (is_dav(*s, "shared")) {
          out.shared = true;
          ++scopes;
        }
      }
    } else if (is_dav(*k, "locktype")) {
      for (const auto& s : k->kids)
        if (is_dav(*s, "write")) write = true;
    } else if (is_dav(*k, "owner")) {
      // The owner's own text plus the text of each child before the first href. Finding an href
      // discards that text and keeps only the href.
      std::string text = k->text;
      for (const auto& s : k->kids) {
        if (is_dav(*s, "href")) {
          out.owner_xml = "<D:href>" + xml_escape(s->text) + "</D:href>";
          break;
        }
        text += s->text;
      }
      // Without an href, the gathered text is kept as plain escaped text:
      // <owner>Ann<x>B</x></owner> gives "AnnB".
      if (out.owner_xml.empty()) out.owner_xml = xml_escape(text);
    }
  }
  if (scopes != 1) return base::Error::make("lock: expected one lock scope");
  if (!write) return base::Error::make("lock: only write locks are kept");
  return out;
}

std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // A literal CR would become LF under XML line-end normalisation; the character reference
      // keeps it.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tarnel::webdav
