// A small XML document writer for the export files, over pugixml (which stays out of
// every header).
//
// Output form: `<?xml version="1.0" encoding="UTF-8"?>` and a line feed, each element on
// its own line indented by two spaces per level (an element holding only text or CDATA
// stays on one line), empty elements as start and end tag, no line feed after the root's
// end tag. Text and attribute values escape & < > as entities and " ' tab LF CR as the
// character references &#34; &#39; &#x9; &#xA; &#xD;, so white space inside a value survives
// a reader's normalisation. Characters XML 1.0 cannot carry at all (control characters,
// invalid UTF-8) become U+FFFD everywhere, CDATA included, so the file is always
// well-formed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvel::xml {

// A handle to one element of a Document; valid while the Document lives.
class Element {
 public:
  // Appends a child element and returns it.
  Element child(std::string_view name);
  // Appends a child element holding escaped text (written also when empty).
  Element textChild(std::string_view name, std::string_view text);
  Element& attr(std::string_view name, std::string_view value);
  // Appends escaped text.
  Element& text(std::string_view value);
  // Appends a CDATA section with the content verbatim. A "]]>" inside is split across two
  // sections, so a reader gets the same text back and the section cannot end early.
  Element& cdata(std::string_view content);

 private:
  friend class Document;
  explicit Element(void* node) : node_(node) {}
  void* node_;  // pugi::xml_node_struct*
};

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Creates the root element; call once.
  Element root(std::string_view name);
  // The whole file's bytes in the form described above.
  Result<std::string> serialize() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Replaces what XML 1.0 cannot hold (invalid UTF-8, characters outside Char) with U+FFFD.
std::string sanitize(std::string_view text);

}  // namespace quorvel::xml
