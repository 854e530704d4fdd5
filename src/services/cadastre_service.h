// Cadastre lookup: asks NRW's ALKIS parcel WMS (GetFeatureInfo) for the parcel at a point
// and reads four fields out of the XML answer with fixed patterns.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/http_client.h"
#include "services/window_context.h"
#include "util/error.h"

namespace quorvel {

struct CadastreInfo {
  std::string ParcelID;     // flurstueckskennzeichen, padding underscores removed
  std::string FlurNumber;
  std::string District;     // gemarkungsnummer
  std::string HouseNumber;
  bool Empty = false;       // no parcel at the point
};

void to_json(nlohmann::json& j, const CadastreInfo& c);  // parcel_id, flur_number, district, house_number, empty

class CadastreService {
 public:
  // Default: a service client with a 45 s time-out.
  explicit CadastreService(std::shared_ptr<http::Client> client = nullptr);

  void SetContext(WindowContextPtr ctx);

  // The parcel at the point; finding none is not an error (Empty is set).
  Result<CadastreInfo> LookupCadastre(double lat, double lon);

  // The GetFeatureInfo query for a point (box of 0.001 degrees around it).
  static std::string queryString(double lat, double lon);
  // The four fields read from an answer.
  static CadastreInfo parseAnswer(std::string_view body);

 private:
  std::shared_ptr<http::Client> client_;
  std::mutex ctxMu_;
  WindowContextPtr ctx_;  // guarded by ctxMu_
};

}  // namespace quorvel
