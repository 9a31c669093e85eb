// The XML bodies of PROPFIND and PROPPATCH, read with expat in its namespace
// mode (an undeclared prefix, a prefix bound to "" and malformed XML are all
// refused); replies are written by hand with xml_escape.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnel::webdav {

// A property's name: its namespace ("" for none) and local name.
struct PropName {
  std::string ns, local;
  bool operator==(const PropName& o) const { return ns == o.ns && local == o.local; }
};

struct PropFind {
  enum Kind { kAllProp, kPropName, kProp } kind = kAllProp;
  std::vector<PropName> props;  // kProp: the names asked for, in order
};
// An empty body asks for every property. A body that isn't a DAV: propfind
// holding exactly one of allprop, propname or prop is refused.
base::Result<PropFind> parse_propfind(std::string_view body);

struct PropPatch {
  struct Op {
    bool remove = false;
    PropName name;
    std::string text;  // the value's character data (set only)
  };
  std::vector<Op> ops;  // in document order
};
// A DAV: propertyupdate of set and remove elements, each holding a prop; no
// property at all is refused.
base::Result<PropPatch> parse_proppatch(std::string_view body);

// The text of the first property of that DAV: name set by a body of set
// elements (DAV:set, each holding a DAV:prop), whatever the root element is
// called; none when the body doesn't parse or sets no such property.
std::optional<std::string> dav_set_text(std::string_view body, std::string_view local);

// A LOCK request's DAV:lockinfo: its scope (a write lock is the only type)
// and its owner's content, written back as DAV: markup (an href, or text).
struct LockInfo {
  bool shared = false;
  std::string owner_xml;
};
base::Result<LockInfo> parse_lockinfo(std::string_view body);

// Text escaped for XML character data and double-quoted attribute values.
std::string xml_escape(std::string_view s);

}  // namespace tarnel::webdav
