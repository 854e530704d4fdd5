// The KML reading that the KML and KMZ readers share.
#pragma once

#include <string>
#include <vector>

#include "services/import/import_reader.h"

namespace quorvel::import {

// Placemarks of a KML document (parsed in place, so bytes changes).
Result<std::vector<Candidate>> readKml(std::string& bytes);

}  // namespace quorvel::import
