#include "util/xml_writer.h"

#include <cstdint>

#include <pugixml.hpp>

namespace quorvel::xml {
namespace {

// pugixml writes tab, LF and CR in text raw, the quotes raw or as named entities, and ">"
// raw in attributes. To get the forms we want, these characters travel through the tree as
// control characters that sanitize() has ruled out of every value; pugixml writes those as
// "&#0N;", which the pass after saving turns into the references.
constexpr char kMarkTab = '\x01';
constexpr char kMarkLF = '\x02';
constexpr char kMarkCR = '\x03';
constexpr char kMarkQuot = '\x04';
constexpr char kMarkApos = '\x05';
constexpr char kMarkGt = '\x06';  // pugixml leaves ">" bare in attribute values

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of the valid UTF-8 sequence at s[i] and its code point; 0 when invalid.
size_t decodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  size_t len;
  uint32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool plainAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r')) return false;
  return true;
}

// sanitize() plus the markers for the characters that must become references.
std::string escapedValue(std::string_view text) {
  std::string out = sanitize(text);
  for (char& c : out) {
    switch (c) {
      case '\t': c = kMarkTab; break;
      case '\n': c = kMarkLF; break;
      case '\r': c = kMarkCR; break;
      case '"': c = kMarkQuot; break;
      case '\'': c = kMarkApos; break;
      case '>': c = kMarkGt; break;
      default: break;
    }
  }
  return out;
}

std::string_view referenceFor(char digit) {
  switch (digit) {
    case '1': return "&#x9;";
    case '2': return "&#xA;";
    case '3': return "&#xD;";
    case '4': return "&#34;";
    case '5': return "&#39;";
    case '6': return "&gt;";
    default: return {};
  }
}

// Turns the markers' "&#0N;" into references. CDATA sections are copied untouched: their
// content is verbatim and may itself spell "&#01;".
std::string replaceMarkers(std::string_view in) {
  constexpr std::string_view kOpen = "<![CDATA[";
  constexpr std::string_view kClose = "]]>";
  std::string out;
  out.reserve(in.size() + in.size() / 16);
  size_t i = 0;
  while (i < in.size()) {
    size_t next = in.find_first_of("&<", i);
    if (next == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, next - i));
    i = next;
    if (in[i] == '<' && in.substr(i, kOpen.size()) == kOpen) {
      size_t end = in.find(kClose, i + kOpen.size());
      end = end == std::string_view::npos ? in.size() : end + kClose.size();
      out.append(in.substr(i, end - i));
      i = end;
      continue;
    }
    if (in[i] == '&' && i + 5 <= in.size() && in[i + 1] == '#' && in[i + 2] == '0' && in[i + 4] == ';') {
      std::string_view ref = referenceFor(in[i + 3]);
      if (!ref.empty()) {
        out.append(ref);
        i += 5;
        continue;
      }
    }
    out.push_back(in[i]);
    ++i;
  }
  return out;
}

pugi::xml_node nodeOf(void* p) { return pugi::xml_node(static_cast<pugi::xml_node_struct*>(p)); }

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

std::string sanitize(std::string_view text) {
  if (plainAscii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      out.append(kReplacement);  // one per invalid byte
      ++i;
      continue;
    }
    if (isXmlChar(cp))
      out.append(text.substr(i, len));
    else
      out.append(kReplacement);
    i += len;
  }
  return out;
}

Element Element::child(std::string_view name) {
  pugi::xml_node n = nodeOf(node_).append_child(std::string(name).c_str());
  return Element(n.internal_object());
}

Element Element::textChild(std::string_view name, std::string_view text) {
  Element e = child(name);
  e.text(text);
  return e;
}

Element& Element::attr(std::string_view name, std::string_view value) {
  nodeOf(node_).append_attribute(std::string(name).c_str()).set_value(escapedValue(value).c_str());
  return *this;
}

Element& Element::text(std::string_view value) {
  if (!value.empty()) nodeOf(node_).append_child(pugi::node_pcdata).set_value(escapedValue(value).c_str());
  return *this;
}

Element& Element::cdata(std::string_view content) {
  // pugixml splits the section at every "]]>" when it writes it.
  nodeOf(node_).append_child(pugi::node_cdata).set_value(sanitize(content).c_str());
  return *this;
}

struct Document::Impl {
  pugi::xml_document doc;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;

Element Document::root(std::string_view name) {
  pugi::xml_node n = impl_->doc.append_child(std::string(name).c_str());
  return Element(n.internal_object());
}

Result<std::string> Document::serialize() const {
  if (!impl_->doc.document_element()) return fail("xml: document has no root element");
  StringWriter w;
  impl_->doc.save(w, "  ", pugi::format_indent | pugi::format_no_declaration | pugi::format_no_empty_element_tags,
                  pugi::encoding_utf8);
  std::string body = replaceMarkers(w.out);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  std::string out;
  out.reserve(body.size() + 40);
  out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n").append(body);
  return out;
}

}  // namespace quorvel::xml
