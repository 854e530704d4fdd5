/*
 * Text and XML helpers for the readers: number parsing, clean-up of blanks and HTML, prefix-free
 * element lookup and line numbers for messages. An XML reader calls loadXml first, walks the tree
 * with localName, child and childText, and uses elementWhere to lead a bad node back to its line.
 * loadXml parses inside the caller's string, so that string has to outlive the document. The
 * clean-up functions leave their input alone and return new strings.
 */
#include "services/import/import_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace quorvel::import {
namespace {

// A fixed ASCII set, independent of the locale; the bytes of a UTF-8 no-break space are not in it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into s, so it is valid only as long as the text behind s.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

void appendUtf8(std::string& out, unsigned long cp) {
  // NUL, surrogates and values above U+10FFFF become the replacement character U+FFFD, so a
  // numeric reference cannot bring in invalid UTF-8.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Six bits go into each following byte: U+20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one "&...;" at text[i]; returns the length used, 0 when it is no reference.
size_t decodeEntity(std::string_view text, size_t i, std::string& out) {
  size_t end = text.find(';', i);
  // The limit keeps a lone "&" from pairing with a semicolon much further on. The longest code
  // point, "&#x10FFFF;", has its semicolon at distance 9 and fits.
  if (end == std::string_view::npos || end - i > 10) return 0;
  std::string_view name = text.substr(i + 1, end - i - 1);
  static constexpr std::pair<std::string_view, std::string_view> named[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}};
  for (auto [n, v] : named) {
    if (name == n) {
      out += v;
      return end - i + 1;
    }
  }
  if (name.size() >= 2 && name[0] == '#') {
    unsigned long cp = 0;
    std::from_chars_result r{};
    if (name[1] == 'x' || name[1] == 'X')
      r = std::from_chars(name.data() + 2, name.data() + name.size(), cp, 16);
    else
      r = std::from_chars(name.data() + 1, name.data() + name.size(), cp, 10);
    // The digits must fill the whole reference: "&#12a;", "&#x;" and a number too large for cp
    // return 0, and the text stays as written.
    if (r.ec != std::errc() || r.ptr != name.data() + name.size()) return 0;
    appendUtf8(out, cp);
    return end - i + 1;
  }
  return 0;
}

}  // namespace

// Accepts only a text that is a number from end to end, apart from blanks around it; "12abc" gives
// nullopt.
std::optional<double> parseNumber(std::string_view text, bool decimalComma) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::string buf;
  // The comma counts as a decimal sign only when it is the only one and there is no dot: "52,5"
  // becomes 52.5, while "1,234.5" keeps its comma and is refused.
  if (decimalComma && text.find('.') == std::string_view::npos &&
      std::count(text.begin(), text.end(), ',') == 1) {
    buf.assign(text);
    std::replace(buf.begin(), buf.end(), ',', '.');
    // text now points into buf, which is why buf is declared outside this block.
    text = buf;
  }
  // std::from_chars does not accept a leading plus sign.
  if (text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also reads "inf" and "nan", hence the isfinite test.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Works in two passes: tags become line breaks or vanish while references are decoded, then the
// lines are tidied. "a<br>b &amp; c" gives "a" and "b & c" on two lines.
std::string htmlToText(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (size_t i = 0; i < html.size();) {
    char c = html[i];
    if (c == '<') {
      size_t end = html.find('>', i);
      if (end == std::string_view::npos) break;  // an unclosed tag: the rest is markup
      std::string tag(html.substr(i + 1, end - i - 1));
      std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char ch) { return std::tolower(ch); });
      auto starts = [&](std::string_view p) { return tag.starts_with(p); };
      // Prefixes, so "br" also covers "br/" and "br /". The blank in "p " lets a paragraph with
      // attributes match but not "pre".
      if (starts("br") || starts("/p") || starts("/div") || starts("/li") || starts("/tr") || starts("p ") ||
          tag == "p" || starts("/h"))
        out += '\n';
      i = end + 1;
    } else if (c == '&') {
      // Decoded text is not scanned again, so "&lt;br&gt;" ends up as the visible text "<br>" and
      // not as a line break.
      size_t used = decodeEntity(html, i, out);
      if (used == 0) {
        out += '&';
        ++i;
      } else {
        i += used;
      }
    } else {
      out += c;
      ++i;
    }
  }
  // Fold blanks within lines, drop empty lines.
  std::string folded;
  folded.reserve(out.size());
  size_t start = 0;
  // The <= lets the last line through when no line break follows it; start then moves past the end
  // and the loop stops.
  while (start <= out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    std::string line = foldSpace(std::string_view(out).substr(start, nl - start));
    if (!line.empty()) {
      if (!folded.empty()) folded += '\n';
      folded += line;
    }
    start = nl + 1;
  }
  return folded;
}

// A run of blanks is only remembered and written as one space before the next character, so line
// breaks become spaces too.
std::string foldSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  for (char c : trim(text)) {
    if (isBlank(c)) {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

size_t lineAt(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// "gpx:wpt" gives "wpt". Text nodes have no name and give an empty view, so they match no element
// name.
std::string_view localName(const pugi::xml_node& node) {
  std::string_view n = node.name();
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(const pugi::xml_node& node, std::string_view name) {
  for (auto c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  return {};
}

// A missing and an empty element both give an empty string. Pieces around a child element are
// joined: "a<b>x</b>c" gives "ac".
std::string childText(const pugi::xml_node& node, std::string_view name) {
  auto c = child(node, name);
  if (!c) return {};
  // Only the element's own text and CDATA: the formats keep their values there, and
  // nothing below it is walked, however deep a hostile file nests.
  std::string out;
  for (auto t = c.first_child(); t; t = t.next_sibling())
    if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) out += t.value();
  return out;
}

Status loadXml(pugi::xml_document& doc, std::string& text) {
  // parse_doctype keeps the DOCTYPE as a node so it can be looked at; entities in it are
  // never expanded, unknown references stay as written.
  auto res = doc.load_buffer_inplace(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype,
                                     pugi::encoding_utf8);
  if (!res)
    return failf("kein gültiges XML (Zeile {}: {})", lineAt(text, static_cast<size_t>(res.offset)),
                 res.description());
  for (auto n = doc.first_child(); n; n = n.next_sibling()) {
    if (n.type() == pugi::node_doctype && std::string_view(n.value()).find("ENTITY") != std::string_view::npos)
      return fail("die Datei deklariert XML-Entitäten (DOCTYPE); solche Dateien werden nicht gelesen");
  }
  return {};
}

// pugixml reports a negative offset when it has no position for the node; the label then stands
// alone. Otherwise the result looks like "Zeile 12 (wpt)". text must be the buffer the document
// was parsed from.
std::string elementWhere(const pugi::xml_node& node, std::string_view text, std::string_view label) {
  auto off = node.offset_debug();
  if (off < 0) return std::string(label);
  return fmt::format("Zeile {} ({})", lineAt(text, static_cast<size_t>(off)), label);
}

}  // namespace quorvel::import
