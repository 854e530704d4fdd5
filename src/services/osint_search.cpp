/*
 * Finds abandoned places around a point, live from Overpass servers or offline from the
 * osint_cache table. A live search turns the chosen categories into one query, posts it to the
 * mirrors in turn, reads the first usable answer with a streaming parser that rates and describes
 * the elements it keeps, sorts them and stores them in the cache. An offline search reads that
 * table back through a coordinate box and measures the distances anew. Both share the point check,
 * the radius clamp and the sort order. ctxMu_ guards the context and the cancel token, through
 * which a change of context ends running requests.
 */
#include "services/osint_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "config/config.h"
#include "db/database.h"
#include "logger/logger.h"
#include "util/json_bounded.h"
#include "util/json_text.h"

namespace quorvel {
namespace {

// The texts are views of string literals, so they stay valid for the whole run. Each selector is a
// complete Overpass filter: brackets within one selector must all match, while the selectors of a
// category are alternatives.
struct CategoryDef {
  std::string_view id, label, description, hint;
  std::vector<std::string_view> selectors;
};

// Built on first use and shared from then on. Positions in this table are the indices that
// selectCategories returns and buildOverpassQuery takes. The ids must stay equal to the names
// matchCategory returns, since the offline search compares the requested ids with the stored
// category.
const std::array<CategoryDef, 6>& categoryTable() {
  static const std::array<CategoryDef, 6> table{{
      {"buildings",
       "Verlassene Gebäude",
       "Ruinen, leerstehende Häuser, verfallene Bauten",
       "Die ergiebigste Kategorie für den Einstieg",
       {R"(["building"="ruins"])", R"(["historic"="ruins"])", R"(["ruins"="yes"])", R"(["abandoned"="yes"])"}},
      {"industry",
       "Industrie & Gewerbe",
       "Stillgelegte Fabriken, Werke, Lagerhallen, Kraftwerke",
       "Klassisches Urbex-Terrain im Ruhrgebiet",
       {R"(["abandoned"="industrial"])", R"(["landuse"="industrial"]["abandoned"="yes"])",
        R"(["man_made"]["abandoned"="yes"])", R"(["man_made"]["disused"="yes"])", R"(["power"]["abandoned"="yes"])",
        R"(["power"]["disused"="yes"])"}},
      {"mining",
       "Bergbau",
       "Zechen, Stollen, Halden, Fördertürme",
       "Oft gesichert — Zustand vorab prüfen",
       {R"(["man_made"="mineshaft"])", R"(["man_made"="adit"])", R"(["historic"="mine"])",
        R"(["historic"="mine_shaft"])", R"(["disused:landuse"="quarry"])", R"(["abandoned:landuse"="quarry"])"}},
      {"military",
       "Militär (verlassen)",
       "Ehemalige Kasernen, Bunker, Anlagen",
       "Nur stillgelegte Objekte — aktive Anlagen sind ausgeschlossen",
       {R"(["abandoned:military"])", R"(["disused:military"])", R"(["military"]["abandoned"="yes"])",
        R"(["military"]["disused"="yes"])", R"(["military"]["ruins"="yes"])", R"(["historic"="bunker"])",
        R"(["historic"="battlefield"])"}},
      {"railway",
       "Bahnanlagen",
       "Stillgelegte Strecken, Bahnhöfe, Stellwerke",
       "Sehr viele Treffer — meist Trassen, keine Gebäude",
       {R"(["railway"="abandoned"])", R"(["railway"="disused"])", R"(["railway"="razed"])",
        R"(["abandoned:railway"])", R"(["disused:railway"])"}},
      {"public",
       "Öffentliche Gebäude",
       "Kliniken, Schulen, Hotels, Schwimmbäder, Kirchen",
       "Häufig übersehen, oft lohnend",
       {R"(["amenity"]["disused"="yes"])", R"(["amenity"]["abandoned"="yes"])", R"(["leisure"]["disused"="yes"])",
        R"(["leisure"]["abandoned"="yes"])", R"(["tourism"]["disused"="yes"])", R"(["tourism"]["abandoned"="yes"])"}},
  }};
  return table;
}

// Stands in for a radius that is zero, negative or not a number.
constexpr double kDefaultRadiusKm = 10;
constexpr double kMaxLiveRadiusKm = 50;
// Half the earth's circumference: every point is nearer, so a larger radius changes nothing.
constexpr double kMaxOfflineRadiusKm = 20038;

// Infinite and NaN values are tested first because NaN makes every range comparison false and
// would pass the other checks. The limits themselves are allowed, so 90 and -180 are valid.
Status checkPoint(double lat, double lon) {
  if (!std::isfinite(lat) || !std::isfinite(lon) || lat < -90 || lat > 90 || lon < -180 || lon > 180) {
    return fail("ungültiger Suchpunkt: Breite muss zwischen -90 und 90, Länge zwischen -180 und 180 Grad liegen");
  }
  return {};
}

// With the live limit of 50, a radius of 80 becomes 50, infinity becomes 50, and 0, -3 or NaN
// become 10. The caller thus gets a finite positive number to calculate with.
double clampRadius(double r, double max) {
  if (std::isnan(r) || r <= 0) return kDefaultRadiusKm;
  return r > max ? max : r;
}

// Only the first 64 bytes are looked at, enough to tell JSON from an error page and short enough
// for the log. An empty result means the body is empty or starts with 64 bytes of white space.
std::string mirrorHead(std::string_view body) {
  std::string_view head = body.substr(0, 64);
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = head.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = head.find_last_not_of(ws);
  return std::string(head.substr(b, e - b + 1));
}

// Both ends are cut in one substr; text of white space alone gives an empty string, which must
// return early because there is no first character to start from.
std::string trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// The address the result links start with, without a closing slash.
std::string osmWebBase() {
  // Every closing slash goes, since the link format puts its own slash between base, type and id.
  std::string base = config::OsmWebURL();
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// A coordinate column; a row written by hand with a text or NULL there reads as 0 or the
// number the text starts with.
double realOf(const db::RowCursor& row, std::size_t i) {
  // A whole number may come back as an integer instead of a double, so it has its own branch;
  // without it such a coordinate would read as 0.
  auto v = row.value(i);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* n = std::get_if<int64_t>(&v)) return static_cast<double>(*n);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

}  // namespace

// Found by the JSON library through the argument's type whenever a category is turned into JSON.
// The key names are what readers of that JSON depend on, so they do not follow a renamed field.
void to_json(nlohmann::json& j, const SearchCategory& c) {
  j = nlohmann::json{{"id", c.ID}, {"label", c.Label}, {"description", c.Description}, {"hint", c.Hint}};
}

// All fields are written every time, also those left at their defaults, so a reader can count on
// every key being there.
void to_json(nlohmann::json& j, const OSINTResult& r) {
  j = nlohmann::json{{"osm_type", r.OSMType},   {"osm_id", r.OSMID},
                     {"name", r.Name},          {"category", r.Category},
                     {"latitude", r.Latitude},  {"longitude", r.Longitude},
                     {"distance_km", r.DistanceKm}, {"tags", r.Tags},
                     {"reason", r.Reason},      {"osm_link", r.OSMLink},
                     {"score", r.Score},        {"from_cache", r.FromCache},
                     {"found_at", r.FoundAt}};
}

// Great-circle distance by the haversine formula, with 12742 km as the earth's diameter, twice the
// mean radius of 6371. One degree along a meridian gives 12742 * pi / 360, about 111.19 km.
// Arguments are degrees, and the two points may be swapped.
double haversineKm(double lat1, double lon1, double lat2, double lon2) {
  constexpr double rad = std::numbers::pi / 180;
  double dLat = (lat2 - lat1) * rad, dLon = (lon2 - lon1) * rad;
  double s1 = std::sin(dLat / 2), s2 = std::sin(dLon / 2);
  double a = s1 * s1 + std::cos(lat1 * rad) * std::cos(lat2 * rad) * s2 * s2;
  return 12742 * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

namespace osint {

// Puts one statement per selector into a union, so an element that matches several selectors comes
// back once. The indices must be positions in the category table; at() throws for any other. The
// point and radius are expected to be checked and clamped already.
std::string buildOverpassQuery(const std::vector<std::size_t>& categories, double lat, double lon,
                               double radiusKm) {
  // Overpass takes whole metres, and the cast cuts off the rest: 2.5 km becomes 2500. The
  // coordinates get six decimals, so the first filter may read (around:2500,51.500000,7.000000).
  auto metres = static_cast<long long>(radiusKm * 1000);
  std::string area = fmt::format("(around:{},{:.6f},{:.6f})", metres, lat, lon);
  std::string statements;
  for (auto idx : categories) {
    for (auto sel : categoryTable().at(idx).selectors) {
      if (!statements.empty()) statements += '\n';
      statements += fmt::format("nwr{}{};", sel, area);
    }
  }
  // "center" gives ways and relations a single point, which the reader picks up from their
  // "center" object. The server is asked to stop after 60 seconds.
  return fmt::format("[out:json][timeout:60];\n(\n{}\n);\nout center tags;", statements);
}

// Higher score first, then the shorter distance, then the former position: score 19 at 5 km comes
// before score 8 at 1 km.
void sortResults(std::vector<OSINTResult>& results) {
  // Sorted as small keys, then each result moved once: moving the results themselves
  // through the sort costs more than the comparisons.
  struct Key {
    int score;
    double distance;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(results.size());
  // The index leads from the small key back to its result and also breaks ties, so equal entries
  // keep their order although std::sort alone does not promise that.
  for (std::size_t i = 0; i < results.size(); ++i) keys.push_back({results[i].Score, results[i].DistanceKm, i});
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.index < b.index;
  });
  std::vector<OSINTResult> sorted;
  sorted.reserve(results.size());
  // The old entries are moved from here and hold nothing useful until the vector is replaced just
  // below.
  for (const Key& k : keys) sorted.push_back(std::move(results[k.index]));
  results = std::move(sorted);
}

namespace {

// Reads an Overpass answer as the parser streams it, without building the document: the
// answer may hold 100,000 elements, and a tree of them costs more than everything done with
// them afterwards. Only the parts the finder uses are kept; anything else, at any depth, is
// passed over. Errors are the same as a check of the whole document would give: the first
// wrong type ends the reading of elements (the parse goes on, so a broken text still reads
// as broken), an element's tags are only looked at when its position is kept.
class AnswerReader {
 public:
  using json = nlohmann::json;

  // The point is the search centre from which distances are measured; base is the start of the
  // result links and must come without a closing slash.
  AnswerReader(double lat, double lon, std::string base) : lat_(lat), lon_(lon), base_(std::move(base)) {}

  bool null() { return scalar(Value{Kind::Null}); }
  bool boolean(bool) { return scalar(Value{Kind::Other}); }
  // The parser uses this callback for negative numbers and number_unsigned for the others, so both
  // must produce the same kinds of value.
  bool number_integer(json::number_integer_t v) {
    Value x{Kind::Integer};
    x.integer = v;
    x.number = static_cast<double>(v);
    return scalar(x);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    // A number above the int64_t range is kept as Number: it still serves as a coordinate, but an
    // id accepts Integer alone and reports it as an error. The integer field is then not read.
    Value x{v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? Kind::Integer : Kind::Number};
    x.integer = static_cast<int64_t>(v);
    x.number = static_cast<double>(v);
    return scalar(x);
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    Value x{Kind::Number};
    x.number = v;
    return scalar(x);
  }
  // The text stays in the parser's buffer and is only pointed to; scalar moves it out when it is
  // wanted, which saves a copy for each tag. The pointer must not be kept beyond this call.
  bool string(json::string_t& s) {
    Value x{Kind::Text};
    x.text = &s;
    return scalar(x);
  }
  bool binary(json::binary_t&) { return scalar(Value{Kind::Other}); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k);
  // Returning false makes sax_parse fail; the message is not kept, as resultsFromBody words the
  // error itself.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool tooDeep() const { return tooDeep_; }
  Result<std::vector<OSINTResult>> finish();

 private:
  // Integer means the value fits int64_t, and Number is any other numeric value. Other stands for
  // values that no slot accepts, such as booleans.
  enum class Kind { Null, Integer, Number, Text, Other };
  // number is filled for Integer as well as Number, so a coordinate can read it without asking
  // which of the two came.
  struct Value {
    Kind kind;
    int64_t integer = 0;
    double number = 0;
    std::string* text = nullptr;
  };
  // What the next value is to the answer.
  enum class Slot { Root, Elements, Remark, Element, Type, Id, Lat, Lon, Center, CenterLat, CenterLon, Tags, Tag, Skip };
  // What an open container is.
  enum class Role { Answer, ElementList, Element, Center, Tags, Skip };

  bool scalar(const Value& v);
  bool open(bool object);
  bool close();
  // Sets what comes next once a value is complete. In the element list the next value is another
  // element; in an object key() names the next slot before its value arrives, and everything else
  // is passed over.
  void afterValue() {
    slot_ = roles_.empty() ? Slot::Skip : roles_.back() == Role::ElementList ? Slot::Element : Slot::Skip;
  }
  // The first error stays and later ones are dropped. Once it is set, endElement adds no further
  // results.
  void elementError(std::string message) {
    if (!elementError_) elementError_ = Error(std::move(message));
  }
  // Kept apart from elementError_ because bad tags count only if the element's position is kept;
  // endElement decides that after all its keys were read.
  void tagError(std::string message) {
    if (!tagError_) tagError_ = Error(std::move(message));
  }
  // The number of a coordinate slot, or an error naming it.
  void coordinate(const Value& v, double& into, const char* key, const char* where) {
    // A null coordinate becomes 0, and an element with both coordinates 0 is later dropped as
    // having no position.
    if (v.kind == Kind::Null) into = 0;
    else if (v.kind == Kind::Integer || v.kind == Kind::Number) into = v.number;
    else elementError(fmt::format("\"{}\" of {} is not a number", key, where));
  }
  // Clears whatever the former element left behind, including the fields moved out of current_;
  // without it a missing key would show the value of the element before.
  void beginElement() {
    current_ = OSINTResult{};
    hasCenter_ = false;
    centerLat_ = centerLon_ = 0;
    tagError_.reset();
  }
  void endElement();

  double lat_, lon_;
  std::string base_;
  // One entry for each open container, skipped ones included, so the top tells where the reader is
  // and the size is the nesting depth.
  std::vector<Role> roles_;
  // The meaning of the next value. key() sets it inside objects, open() and afterValue() set it
  // for lists and after a finished value.
  Slot slot_ = Slot::Root;
  bool tooDeep_ = false;

  // Faults of the answer as a whole are noted here and not returned at once; finish() decides
  // which one is reported.
  bool isNull_ = false, notObject_ = false, elementsNotList_ = false, remarkNotText_ = false;
  std::string remark_;
  // Counts every entry of the list, also wrong and dropped ones, so that finish() can tell an
  // empty answer from one whose elements were not kept.
  std::size_t count_ = 0;
  std::optional<Error> elementError_;
  std::vector<OSINTResult> results_;

  // The element being read. It is moved into results_ at its closing brace if it passes the
  // checks.
  OSINTResult current_;
  // While this is set the centre replaces the element's own coordinates, whichever of the keys
  // came first.
  bool hasCenter_ = false;
  double centerLat_ = 0, centerLon_ = 0;
  std::string tagKey_;
  std::optional<Error> tagError_;
};

bool AnswerReader::key(json::string_t& k) {
  // The same key means different things by container: "lat" belongs to the element or to its
  // centre, and inside the tags any key, even "type", is just a tag. The stack is not empty here,
  // since keys occur only in an open object.
  switch (roles_.back()) {
    case Role::Answer:
      if (k == "elements") {
        // A repeated key counts as its last value, as in a document.
        slot_ = Slot::Elements;
        count_ = 0;
        results_.clear();
        elementError_.reset();
        elementsNotList_ = false;
      } else if (k == "remark") {
        slot_ = Slot::Remark;
      } else {
        slot_ = Slot::Skip;
      }
      break;
    case Role::Element:
      slot_ = k == "type"     ? Slot::Type
              : k == "id"     ? Slot::Id
              : k == "lat"    ? Slot::Lat
              : k == "lon"    ? Slot::Lon
              : k == "center" ? Slot::Center
              : k == "tags"   ? Slot::Tags
                              : Slot::Skip;
      // A repeated "tags" replaces the earlier one, together with any error it caused.
      if (slot_ == Slot::Tags) {
        current_.Tags.clear();
        tagError_.reset();
      }
      break;
    case Role::Center:
      slot_ = k == "lat" ? Slot::CenterLat : k == "lon" ? Slot::CenterLon : Slot::Skip;
      break;
    case Role::Tags:
      slot_ = Slot::Tag;
      // Kept because the value arrives in a later call, which needs the name for the map entry or
      // the error message.
      tagKey_ = std::move(k);
      break;
    default:
      slot_ = Slot::Skip;
  }
  return true;
}

bool AnswerReader::scalar(const Value& v) {
  const bool absent = v.kind == Kind::Null;  // null reads as not there
  switch (slot_) {
    case Slot::Root:
      if (absent) isNull_ = true;
      else notObject_ = true;
      break;
    case Slot::Elements:
      // A null list is like a missing one and leaves no results, without an error.
      if (!absent) elementsNotList_ = true;
      break;
    case Slot::Remark:
      if (absent) remark_.clear();
      else if (v.kind == Kind::Text) remark_ = std::move(*v.text);
      else remarkNotText_ = true;
      break;
    case Slot::Element:
      // Counted even when null, so a list holding only nulls does not pass for an empty answer.
      ++count_;
      if (!absent) elementError("an element is not an object");
      break;
    case Slot::Type:
      if (absent) current_.OSMType.clear();
      else if (v.kind == Kind::Text) current_.OSMType = std::move(*v.text);
      else elementError("\"type\" of an element is not a text");
      break;
    case Slot::Id:
      if (absent) current_.OSMID = 0;
      else if (v.kind == Kind::Integer) current_.OSMID = v.integer;
      else elementError("\"id\" of an element is not a whole number");
      break;
    case Slot::Lat: coordinate(v, current_.Latitude, "lat", "an element"); break;
    case Slot::Lon: coordinate(v, current_.Longitude, "lon", "an element"); break;
    case Slot::Center:
      if (absent) hasCenter_ = false;
      else elementError("\"center\" of an element is not an object");
      break;
    case Slot::CenterLat: coordinate(v, centerLat_, "lat", "a centre"); break;
    case Slot::CenterLon: coordinate(v, centerLon_, "lon", "a centre"); break;
    case Slot::Tags:
      if (!absent) tagError("\"tags\" of an element is not an object");
      break;
    case Slot::Tag:
      // Here null is an error, unlike in the other slots. A tag given twice keeps its last value.
      if (v.kind == Kind::Text) current_.Tags.insert_or_assign(std::move(tagKey_), std::move(*v.text));
      else tagError(fmt::format("tag \"{}\" is not a text", tagKey_));
      break;
    case Slot::Skip: break;
  }
  afterValue();
  return true;
}

// Picks the role of the new container from the slot it stands in. One in a wrong place is noted as
// an error where it matters and still entered as Skip, so its closing bracket finds its entry and
// its content is ignored at any depth.
bool AnswerReader::open(bool object) {
  Role role = Role::Skip;
  switch (slot_) {
    case Slot::Root:
      if (object) role = Role::Answer;
      else notObject_ = true;
      break;
    case Slot::Elements:
      if (object) elementsNotList_ = true;
      else role = Role::ElementList;
      break;
    case Slot::Remark: remarkNotText_ = true; break;
    case Slot::Element:
      ++count_;
      if (object) {
        role = Role::Element;
        beginElement();
      } else {
        elementError("an element is not an object");
      }
      break;
    case Slot::Type: elementError("\"type\" of an element is not a text"); break;
    case Slot::Id: elementError("\"id\" of an element is not a whole number"); break;
    case Slot::Lat: elementError("\"lat\" of an element is not a number"); break;
    case Slot::Lon: elementError("\"lon\" of an element is not a number"); break;
    case Slot::Center:
      if (object) {
        role = Role::Center;
        hasCenter_ = true;
        // A repeated centre starts from zero, so it does not mix its values with those of the
        // earlier one.
        centerLat_ = centerLon_ = 0;
      } else {
        elementError("\"center\" of an element is not an object");
      }
      break;
    case Slot::CenterLat: elementError("\"lat\" of a centre is not a number"); break;
    case Slot::CenterLon: elementError("\"lon\" of a centre is not a number"); break;
    case Slot::Tags:
      if (object) role = Role::Tags;
      else tagError("\"tags\" of an element is not an object");
      break;
    case Slot::Tag: tagError(fmt::format("tag \"{}\" is not a text", tagKey_)); break;
    case Slot::Skip: break;
  }
  roles_.push_back(role);
  // Checked after the push, so exactly kMaxDepth open containers are still allowed. Returning
  // false ends the parse, and the flag tells resultsFromBody why.
  if (roles_.size() > jsonutil::kMaxDepth) {
    tooDeep_ = true;
    return false;
  }
  // A list expects elements at once; in an object the next key sets the slot.
  slot_ = role == Role::ElementList ? Slot::Element : Slot::Skip;
  return true;
}

bool AnswerReader::close() {
  Role role = roles_.back();
  roles_.pop_back();
  // The element is finished before the next slot is set, as only now are its position, centre and
  // tags all known.
  if (role == Role::Element) endElement();
  afterValue();
  return true;
}

void AnswerReader::endElement() {
  // After the first wrong type nothing more is collected, because finish() will return the error
  // instead of the list.
  if (elementError_) return;
  OSINTResult& r = current_;
  if (hasCenter_) {
    r.Latitude = centerLat_;
    r.Longitude = centerLon_;
  }
  // Latitude and longitude start at 0, so both being 0 means that no position was given. Such an
  // element is dropped before its tag error is looked at, so its bad tags do not spoil the answer.
  if (r.Latitude == 0 && r.Longitude == 0) return;
  // A position off the globe cannot be shown nor searched again.
  if (r.Latitude < -90 || r.Latitude > 90 || r.Longitude < -180 || r.Longitude > 180) return;
  if (tagError_) {
    // The element has a usable position, so its bad tags now become an error of the whole answer.
    elementError_ = std::move(tagError_);
    return;
  }
  auto name = r.Tags.find("name");
  // An empty name counts as none and is replaced by a label made from the other tags.
  r.Name = (name != r.Tags.end() && !name->second.empty()) ? name->second : describeUnnamed(r.Tags);
  r.Category = matchCategory(r.Tags);
  r.DistanceKm = haversineKm(lat_, lon_, r.Latitude, r.Longitude);
  r.Score = scoreResult(r.Tags);
  r.Reason = explainMatch(r.Tags);
  // For type "way" and id 42 the link is the base followed by /way/42.
  r.OSMLink = fmt::format("{}/{}/{}", base_, r.OSMType, r.OSMID);
  results_.push_back(std::move(r));
}

// Call it once after a complete parse, since it moves the results out. The order of the checks
// ranks the errors: faults of the whole answer come before a remark, and a remark before a faulty
// element.
Result<std::vector<OSINTResult>> AnswerReader::finish() {
  if (isNull_) return std::vector<OSINTResult>{};
  if (notObject_) return fail("the answer is not an object");
  if (remarkNotText_) return fail("\"remark\" is not a text");
  if (elementsNotList_) return fail("\"elements\" is not a list");
  // A remark counts as failure only if the list had no entries; with entries they are returned and
  // the remark is ignored.
  if (!remark_.empty() && count_ == 0) {
    log::warn("[OSINT] overpass returned a remark", {{"remark", remark_}});
    // SearchOSINT recognises this error by its opening words "Die Suche wurde" and passes it on
    // without a prefix, so both texts must be changed together.
    return failf(
        "Die Suche wurde vom Kartendienst abgebrochen ({}). Kleinerer Radius oder weniger Kategorien helfen meist",
        trimmed(remark_));
  }
  if (elementError_) return std::unexpected(*elementError_);
  sortResults(results_);
  return std::move(results_);
}

}  // namespace

Result<std::vector<OSINTResult>> resultsFromBody(std::string_view body, double lat, double lon) {
  AnswerReader reader(lat, lon, osmWebBase());
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &reader)) {
    // Deep text reads as deep even where it is also broken, as the depth is the worse fault.
    return fail(reader.tooDeep() || !jsonutil::depthWithin(body) ? "zu tief verschachtelt" : "kein gültiges JSON");
  }
  return reader.finish();
}

}  // namespace osint

// A null client is replaced by a service client made with 90 seconds, longer than the 60 the query
// grants the server, so the server's own answer can still arrive.
OSINTSearchService::OSINTSearchService(std::shared_ptr<http::Client> client)
    : client_(client ? std::move(client) : http::makeServiceClient(std::chrono::seconds(90))) {}

// Running requests hold their own shared pointer to the token, so cancelling it reaches them.
OSINTSearchService::~OSINTSearchService() {
  std::lock_guard lock(ctxMu_);
  cancel_->cancel();
}

void OSINTSearchService::SetContext(WindowContextPtr ctx) {
  std::lock_guard lock(ctxMu_);
  // Requests belong to the context they started under: when it goes, they end.
  if (ctx_ && ctx_ != ctx) {
    cancel_->cancel();
    cancel_ = std::make_shared<http::CancelToken>();
  }
  ctx_ = std::move(ctx);
}

// Copies the texts into owned strings in table order and leaves the selectors out.
std::vector<SearchCategory> OSINTSearchService::GetSearchCategories() const {
  std::vector<SearchCategory> out;
  for (const auto& c : categoryTable()) {
    out.push_back({std::string(c.id), std::string(c.label), std::string(c.description), std::string(c.hint)});
  }
  return out;
}

// Tries the mirrors in the configured order and returns the first body that has status 200 and
// begins with a brace. Any other outcome is logged and kept in last, so the final error names the
// failure of the mirror tried last.
Result<std::string> OSINTSearchService::postWithFallback(const std::string& query) {
  std::shared_ptr<http::CancelToken> cancel;
  {
    // The lock covers only the copying of the token; held during the requests it would make
    // SetContext wait for the network. All mirrors of one search share this token.
    std::lock_guard lock(ctxMu_);
    cancel = cancel_;
  }
  const std::string body = "data=" + http::queryEscape(query);
  // Stays the reported reason if the list of mirrors is empty.
  Error last("keine Kartendienst-Adresse eingestellt");
  for (const auto& mirror : config::OverpassURLs()) {
    http::Request req;
    req.method = "POST";
    req.url = mirror;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", config::UserAgent()}};
    req.body = body;
    req.maxBodyBytes = osint::kMaxAnswerBytes;
    req.cancel = cancel;
    auto resp = client_->send(std::move(req));
    if (!resp) {
      log::warn("[OSINT] mirror unreachable", {{"mirror", mirror}, {"err", resp.error().message}});
      last = resp.error();
      // A cancelled request fails like an unreachable mirror, but trying the next one would be
      // pointless, so the loop ends.
      if (cancel->cancelled()) break;
      continue;
    }
    if (resp->status == 429) {
      log::warn("[OSINT] mirror rate-limited", {{"mirror", mirror}});
      last = Error("Kartendienst ist ausgelastet (HTTP 429)");
      continue;
    }
    if (resp->status == 200) {
      // Status 200 alone is not enough, as a busy server may send an error page with it. Whether
      // the text is valid JSON is found out later by resultsFromBody.
      std::string head = mirrorHead(resp->body);
      if (!head.empty() && head.front() == '{') return std::move(resp->body);
      log::warn("[OSINT] mirror returned non-JSON", {{"mirror", mirror}, {"head", head}});
      last = Error("Kartendienst ist überlastet");
      continue;
    }
    log::warn("[OSINT] mirror returned error", {{"mirror", mirror}, {"status", resp->status}});
    last = Error(fmt::format("Kartendienst antwortete mit HTTP {}", resp->status));
  }
  return wrap("kein Kartendienst erreichbar", last);
}

namespace {

// Indices into the table, in table order; all six for an empty request.
std::vector<std::size_t> selectCategories(const std::vector<std::string>& ids) {
  std::vector<std::size_t> out;
  // The set holds views into ids, which outlive it. Unknown ids match nothing and repeated ones
  // count once: {"railway", "x", "mining"} gives 2 and 4. If only unknown ids were given the
  // result is empty, which SearchOSINT reports as an error.
  std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  for (std::size_t i = 0; i < categoryTable().size(); ++i) {
    if (ids.empty() || wanted.contains(categoryTable()[i].id)) out.push_back(i);
  }
  return out;
}

}  // namespace

// Point and categories are checked before any request goes out. The results are returned whether
// or not caching them succeeds.
Result<std::vector<OSINTResult>> OSINTSearchService::SearchOSINT(double lat, double lon, double radiusKm,
                                                                 const std::vector<std::string>& categories) {
  if (auto ok = checkPoint(lat, lon); !ok) return std::unexpected(ok.error());
  radiusKm = clampRadius(radiusKm, kMaxLiveRadiusKm);
  auto selected = selectCategories(categories);
  if (selected.empty()) return fail("keine gültige Kategorie ausgewählt");

  auto body = postWithFallback(osint::buildOverpassQuery(selected, lat, lon, radiusKm));
  if (!body) return std::unexpected(body.error());

  auto results = osint::resultsFromBody(*body, lat, lon);
  // The results own their strings, so the body, which may be large, is released before the cache
  // is written. clear alone would keep the memory.
  body->clear();
  body->shrink_to_fit();
  if (!results) {
    // This message already explains itself to the user; calling the answer unreadable would be
    // wrong for it.
    if (results.error().message.starts_with("Die Suche wurde")) return std::unexpected(results.error());
    return wrap("Antwort des Kartendienstes war unlesbar", results.error());
  }
  log::info("[OSINT] search completed", {{"lat", lat},
                                         {"lon", lon},
                                         {"radius_km", radiusKm},
                                         {"categories", static_cast<unsigned long>(selected.size())},
                                         {"results", static_cast<unsigned long>(results->size())}});
  cacheResults(*results);
  return results;
}

// Stores the results in one transaction. Failures are only logged, because the search itself has
// succeeded by then; without a database nothing is done.
void OSINTSearchService::cacheResults(const std::vector<OSINTResult>& results) {
  db::Database* db = db::instance();
  if (!db || results.empty()) return;
  auto tx = db->begin();
  if (!tx) {
    log::warn("[OSINT] cache transaction failed", {{"err", tx.error().message}});
    return;
  }
  // A place seen again where it was leaves the coordinate index alone (the DO UPDATE's
  // condition); only one that moved is written with its new position. Upkeep of that index
  // is a third of the time of caching a repeated search.
  static constexpr std::string_view kInsert =
      "\n\t\tINSERT INTO osint_cache\n\t\t\t(osm_key, osm_type, osm_id, name, category, latitude, "
      "longitude, tags, reason, score, found_at)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)"
      " ON CONFLICT(osm_key) DO UPDATE SET osm_type = excluded.osm_type, osm_id = excluded.osm_id, name = excluded.name,"
      " category = excluded.category, tags = excluded.tags, reason = excluded.reason, score = excluded.score,"
      " found_at = excluded.found_at WHERE latitude = excluded.latitude AND longitude = excluded.longitude";
  // Used when the insert changed no row, which means the key exists with another position. The key
  // is the last parameter here, but the first in kInsert.
  static constexpr std::string_view kMoved =
      "UPDATE osint_cache SET osm_type = ?, osm_id = ?, name = ?, category = ?, latitude = ?, longitude = ?,"
      " tags = ?, reason = ?, score = ?, found_at = CURRENT_TIMESTAMP WHERE osm_key = ?";
  // Written in the order of the key's index: a search's places are spread over the whole
  // cache, and visiting the index (and the rows, which were first written in the same order)
  // front to back reads each page once instead of once per place.
  std::vector<std::string> keys;
  keys.reserve(results.size());
  // Type and id together form the key, for example node:42, because nodes, ways and relations are
  // numbered separately.
  for (const auto& r : results) keys.push_back(fmt::format("{}:{}", r.OSMType, r.OSMID));
  std::vector<std::size_t> order(results.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions and leaves the results in the caller's order, which is the order the user
  // sees. The keys compare as text, so node:10 comes before node:9.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  unsigned long written = 0;
  std::string tags;
  for (std::size_t i : order) {
    const OSINTResult& r = results[i];
    const std::string& key = keys[i];
    // The tag map as the JSON writer prints it; tags that are not UTF-8 cannot be written
    // as JSON, so their row is left out.
    tags.assign(1, '{');
    bool utf8 = true;
    for (const auto& [k, v] : r.Tags) {
      if (tags.size() > 1) tags += ',';
      utf8 = jsonutil::appendString(tags, k);
      tags += ':';
      utf8 = utf8 && jsonutil::appendString(tags, v);
      if (!utf8) break;
    }
    if (!utf8) continue;
    tags += '}';
    auto res = db->run(kInsert, {key, r.OSMType, r.OSMID, r.Name, r.Category, r.Latitude, r.Longitude, tags,
                                 r.Reason, r.Score});
    // An update whose condition is false is no error and reports 0 changes, so this count is what
    // tells a moved place from a stored one.
    if (res && res->changes == 0) {
      res = db->run(kMoved, {r.OSMType, r.OSMID, r.Name, r.Category, r.Latitude, r.Longitude, tags, r.Reason,
                             r.Score, key});
    }
    // One failed row does not stop the others; it is missing from the count, and the rest is still
    // committed.
    if (!res) {
      log::debug("[OSINT] caching one result failed", {{"key", key}, {"err", res.error().message}});
      continue;
    }
    ++written;
  }
  if (auto c = tx->commit(); !c) {
    log::warn("[OSINT] cache commit failed", {{"err", c.error().message}});
    return;
  }
  log::info("[OSINT] results cached", {{"count", written}});
}

// Works from the database alone. Unknown category ids are not refused here; they simply match no
// row.
Result<std::vector<OSINTResult>> OSINTSearchService::SearchOSINTOffline(double lat, double lon, double radiusKm,
                                                                        const std::vector<std::string>& categories) {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  if (auto ok = checkPoint(lat, lon); !ok) return std::unexpected(ok.error());
  radiusKm = clampRadius(radiusKm, kMaxOfflineRadiusKm);

  constexpr double kmPerDegree = 111;
  // A box in degrees narrows the rows before the distance is calculated. A degree of longitude
  // shrinks with the cosine of the latitude: for 10 km at 60 degrees, dLat is about 0.09 and dLon
  // about 0.18.
  double dLat = radiusKm / kmPerDegree;
  double dLon = radiusKm / (std::cos(lat * std::numbers::pi / 180) * kmPerDegree);
  std::unordered_set<std::string> wanted(categories.begin(), categories.end());
  const std::string base = osmWebBase();

  std::vector<OSINTResult> results;
  auto st = (*db)->each(
      "\n\t\tSELECT osm_type, osm_id, name, category, latitude, longitude, tags, reason, score, found_at\n\t\tFROM "
      "osint_cache\n\t\tWHERE latitude BETWEEN ? AND ? AND longitude BETWEEN ? AND ?",
      {lat - dLat, lat + dLat, lon - dLon, lon + dLon}, [&](const db::RowCursor& row) {
        // Compares with the category that matchCategory gave the place when it was stored, not
        // with the selector that found it.
        if (!wanted.empty() && !wanted.contains(std::string(row.text(3)))) return true;
        double rlat = realOf(row, 4), rlon = realOf(row, 5);
        double dist = haversineKm(lat, lon, rlat, rlon);
        // Corners of the box lie farther away than the radius and are dropped here. Written as a
        // negation so that a distance that is not a number is dropped too.
        if (!(dist <= radiusKm)) return true;
        OSINTResult r;
        r.OSMType = std::string(row.text(0));
        r.OSMID = row.int64(1);
        r.Name = std::string(row.text(2));
        r.Category = std::string(row.text(3));
        r.Latitude = rlat;
        r.Longitude = rlon;
        r.DistanceKm = dist;
        auto tags = jsonutil::parseBounded(row.text(6));
        if (tags.is_object()) {
          for (const auto& [k, v] : tags.items()) {
            // One value that is not a text discards all tags of the row; the place itself is still
            // returned.
            if (!v.is_string()) {
              r.Tags.clear();
              break;
            }
            // The JSON object and the tag map sort their keys alike, so each new entry belongs at
            // the end and the hint spares the search.
            r.Tags.emplace_hint(r.Tags.end(), k, v.get<std::string>());
          }
        }
        // Reason and score are taken as stored, so a change of the scoring rules shows up here
        // only after the place was found and cached again. The link is built anew from the current
        // base address.
        r.Reason = std::string(row.text(7));
        r.Score = static_cast<int>(row.int64(8));
        r.OSMLink = fmt::format("{}/{}/{}", base, r.OSMType, r.OSMID);
        r.FromCache = true;
        auto found = row.value(9);
        if (auto* s = std::get_if<std::string>(&found)) r.FoundAt = std::move(*s);
        results.push_back(std::move(r));
        return true;
      });
  if (!st) return wrap("failed to query osint cache", st.error());
  osint::sortResults(results);
  return results;
}

// Without a database the answer has only "count"; "newest" is missing. A failed query is not
// reported and leaves count 0 and an empty "newest".
nlohmann::json OSINTSearchService::GetOfflineStats() {
  db::Database* db = db::instance();
  if (!db) return nlohmann::json{{"count", 0}};
  int64_t count = 0;
  std::string newest;
  (void)db->each("SELECT COUNT(*), MAX(found_at) FROM osint_cache", {}, [&](const db::RowCursor& row) {
    count = row.int64(0);
    newest = std::string(row.text(1));
    return false;
  });
  return nlohmann::json{{"count", count}, {"newest", newest}};
}

// Deletes the rows and keeps the table, so later searches can fill it again. Unlike the
// statistics, it reports a missing database as an error.
Status OSINTSearchService::ClearOfflineCache() {
  auto db = db::require();
  if (!db) return std::unexpected(db.error());
  auto res = (*db)->run("DELETE FROM osint_cache");
  if (!res) return std::unexpected(res.error());
  return {};
}

}  // namespace quorvel
