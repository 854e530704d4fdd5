// How a found OpenStreetMap element is ranked and described: pure functions of its tags.
// They hold the knowledge of which tags point to an abandoned place, and how strongly.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorvel::osint {

// Keys in byte order, so anything that walks the keys does so in the same order each time.
// Looked up by string_view: the scoring asks a dozen keys per element, most too long to be
// built as a string without an allocation.
using Tags = std::map<std::string, std::string, std::less<>>;

inline constexpr int kMaxScore = 40;

// 0 to 40; higher means the tags show the abandoned state more clearly.
int scoreResult(const Tags& tags);

// One of "railway", "military", "mining", "industry", "public", "buildings". The selected
// categories do not change the answer: the tags alone decide.
std::string matchCategory(const Tags& tags, const std::vector<std::string>& selected = {});

// A short German line telling the user why the element was found.
std::string explainMatch(const Tags& tags);

// A German name for an element that has no "name" tag.
std::string describeUnnamed(const Tags& tags);

}  // namespace quorvel::osint
