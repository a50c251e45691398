// Reading the XML that devices send (ONVIF replies, WS-Discovery answers).
//
// Elements are found by local name, whatever namespace prefix a device
// chose. Documents are parsed without DTD, processing instructions or
// comments; pugixml never loads external entities and expands only the
// predefined and numeric references, so untrusted text cannot make it read
// files or grow without bound. Pure functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "errors.h"

namespace nb::onvif {

// "s:Envelope" -> "Envelope".
std::string_view localName(const char* name);
// The first child element of `parent` with this local name, or a null node.
pugi::xml_node xmlChild(pugi::xml_node parent, std::string_view local);
// Down a path of local names; a null node when any step is missing.
pugi::xml_node xmlPath(pugi::xml_node n, std::initializer_list<std::string_view> names);
// Character data directly inside an element (text and CDATA children).
std::string charData(pugi::xml_node n);
// Parses `text` into `doc` and gives its root element; fails with
// "XML syntax error: <what> at offset <n>" or "XML syntax error: no root element".
Result<pugi::xml_node> loadXML(pugi::xml_document& doc, std::string_view text);

}  // namespace nb::onvif
