// Small text helpers the readers share: strict numbers, HTML reduced to text, line
// numbers for messages, and pugixml loading that refuses entity declarations.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "util/error.h"

namespace quorvel::import {

// The whole text as a finite number, spaces around allowed. decimalComma also takes
// "51,5" (one comma, no point).
std::optional<double> parseNumber(std::string_view text, bool decimalComma = false);

// Tags dropped, <br> and block ends as line breaks, the five XML entities and numeric
// character references decoded, runs of blanks folded, trimmed.
std::string htmlToText(std::string_view html);

// Blanks at both ends removed, inner runs of whitespace (line breaks included) as one space.
std::string foldSpace(std::string_view text);

// 1-based line of a byte offset.
size_t lineAt(std::string_view text, size_t offset);

// The element name without a namespace prefix ("gpx:wpt" -> "wpt").
std::string_view localName(const pugi::xml_node& node);
// The first child element with that local name.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name);
// Its own text and CDATA, or "".
std::string childText(const pugi::xml_node& node, std::string_view name);

// Parses text in place. A DOCTYPE that declares entities is refused: pugixml would leave
// them unexpanded anyway, but such a file is never one a GPS or map program wrote.
Status loadXml(pugi::xml_document& doc, std::string& text);

// "Zeile N" of an element, for messages.
std::string elementWhere(const pugi::xml_node& node, std::string_view text, std::string_view label);

}  // namespace quorvel::import
