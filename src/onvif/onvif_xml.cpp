// Reading the XML that devices send (see onvif_xml.h).
#include "onvif_xml.h"

namespace nb::onvif {

// The result points into `name` and lives only as long as that does.
std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node xmlChild(pugi::xml_node parent, std::string_view local) {
  for (auto c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == local) return c;
  }
  return {};
}

// Takes the first match at each step and never backtracks: if the first Media lacks XAddr, a
// second Media is not tried.
pugi::xml_node xmlPath(pugi::xml_node n, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!n) return {};
    n = xmlChild(n, name);
  }
  return n;
}

std::string charData(pugi::xml_node n) {
  std::string out;
  // Text split around CDATA is joined, while text inside nested elements is left out. A null node
  // gives "".
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

Result<pugi::xml_node> loadXML(pugi::xml_document& doc, std::string_view text) {
  // load_buffer copies `text`, but the returned node points into `doc`, which must outlive it.
  // Input is read as UTF-8 whatever its declaration says.
  auto res = doc.load_buffer(text.data(), text.size(),
                             pugi::parse_default & ~pugi::parse_doctype & ~pugi::parse_pi & ~pugi::parse_comments,
                             pugi::encoding_utf8);
  if (!res) return fail(errorf("XML syntax error: {} at offset {}", res.description(), res.offset));
  auto root = doc.document_element();
  if (!root) return fail(Error::msg("XML syntax error: no root element"));
  return root;
}

}  // namespace nb::onvif
