/*
 * Pins the XML writer's exact output and its replacement of characters that XML cannot hold. The
 * first test builds a small document, compares the serialised text byte for byte, then parses it
 * with pugixml to show that the values survive. The second feeds sanitize() valid, forbidden and
 * malformed UTF-8.
 */
#include "util/xml_writer.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

namespace quorvel::xml {
namespace {

TEST(XmlWriterTest, EscapesEveryValueAndKeepsCdataVerbatim) {
  const std::string special = "a&b<c>d\"e'f\tg\nh\ri";
  Document doc;
  Element root = doc.root("r");
  root.attr("v", special);
  root.textChild("t", special);
  root.child("empty");
  // Literal reference text inside CDATA must survive the writer's own reference pass.
  root.child("c").cdata("x ]]> y &#01; &#04; ]]>");
  Element nested = root.child("n");
  // Empty text still gives a start and end tag, and the nesting shows two spaces of indent per
  // level.
  nested.child("m").textChild("k", "");

  auto out = doc.serialize();
  ASSERT_TRUE(out.has_value());
  // Tab and line breaks must be references, since a parser turns raw ones in attributes into
  // spaces. Each "]]>" is split between two CDATA sections, as it would otherwise end the section
  // early.
  EXPECT_EQ(*out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<r v=\"a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i\">\n"
            "  <t>a&amp;b&lt;c&gt;d&#34;e&#39;f&#x9;g&#xA;h&#xD;i</t>\n"
            "  <empty></empty>\n"
            "  <c><![CDATA[x ]]]]><![CDATA[> y &#01; &#04; ]]]]><![CDATA[>]]></c>\n"
            "  <n>\n"
            "    <m>\n"
            "      <k></k>\n"
            "    </m>\n"
            "  </n>\n"
            "</r>");

  // A parser gets every value back exactly.
  pugi::xml_document parsed;
  ASSERT_TRUE(parsed.load_string(out->c_str(), pugi::parse_default | pugi::parse_ws_pcdata));
  pugi::xml_node r = parsed.child("r");
  EXPECT_EQ(std::string(r.attribute("v").value()), special);
  EXPECT_EQ(std::string(r.child_value("t")), special);
  std::string cdata;
  // The two splits leave three CDATA nodes, "x ]]", "> y &#01; &#04; ]]" and ">", which join to
  // the original text.
  for (auto c : r.child("c").children()) cdata += c.value();
  EXPECT_EQ(cdata, "x ]]> y &#01; &#04; ]]>");
}

TEST(XmlWriterTest, SanitizeReplacesWhatXmlCannotCarry) {
  struct Case {
    std::string in, want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Malformed input costs one U+FFFD per byte, so the three-byte surrogate gives three, whereas
  // the well-formed U+FFFE gives one for the whole character. The NUL case passes its length
  // because a plain literal would stop at "a".
  const Case cases[] = {
      {"plain\t\n\r text", "plain\t\n\r text"},
      {"Lücke €  𝄞", "Lücke €  𝄞"},
      {std::string("a\0b", 3), "a" + fffd + "b"},
      {"bell\x07", "bell" + fffd},
      {"\x7f ok", "\x7f ok"},                        // DEL is a valid XML character
      {"bad \xFF\xFE end", "bad " + fffd + fffd + " end"},  // one per invalid byte
      {"\xC3", fffd},                                // truncated sequence
      {"\xC0\xAF", fffd + fffd},                     // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},          // encoded surrogate
      {"\xEF\xBF\xBE", fffd},                        // U+FFFE is no XML character
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorvel::xml
