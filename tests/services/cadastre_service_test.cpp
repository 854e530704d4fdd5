/*
 * Runs the cadastre lookup against a local HTTP server that plays the map service. The fixture
 * points the service at that server through an environment variable, records each request and
 * answers with a status and body the test can change first. The tests check the exact query sent,
 * the fields read from the XML, the difference between "no parcel" and an error, and the German
 * messages for failures. Some call the parser directly, without a request.
 */
#include "services/cadastre_service.h"

#include <gtest/gtest.h>

#include "support/local_http_server.h"
#include "support/test_env.h"

namespace quorvel {
namespace {

// Shaped like the ALKIS service's GetFeatureInfo answer.
constexpr const char* kParcelAnswer = R"(<?xml version="1.0" encoding="UTF-8"?>
<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs" xmlns:adv="http://www.adv-online.de/namespaces/adv/gid/7.1">
  <gml:featureMember xmlns:gml="http://www.opengis.net/gml">
    <adv:AX_Flurstueck gml:id="DENW36AL10000abcFL">
      <adv:gemarkungsnummer>3215</adv:gemarkungsnummer>
      <adv:flurnummer> 7 </adv:flurnummer>
      <adv:flurstueckskennzeichen>05321500700123______</adv:flurstueckskennzeichen>
      <adv:lagebezeichnung><adv:hausnummer>12a</adv:hausnummer></adv:lagebezeichnung>
    </adv:AX_Flurstueck>
  </gml:featureMember>
  <gml:featureMember xmlns:gml="http://www.opengis.net/gml">
    <adv:AX_Flurstueck><adv:flurstueckskennzeichen>0999999__</adv:flurstueckskennzeichen></adv:AX_Flurstueck>
  </gml:featureMember>
</wfs:FeatureCollection>)";

// A well-formed answer without any feature, which is how "nothing at this point" looks.
constexpr const char* kEmptyAnswer = R"(<?xml version="1.0" encoding="UTF-8"?>
<wfs:FeatureCollection xmlns:wfs="http://www.opengis.net/wfs"></wfs:FeatureCollection>)";

class CadastreServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on the server's thread, hence the lock around the recorded requests. It reads status
    // and body when a request arrives, so a test sets them before it calls the service.
    srv.server().Get("/geobasis/wms_nw_alkis", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      targets.push_back(req.target);
      agents.push_back(req.get_header_value("User-Agent"));
      res.status = status;
      res.set_content(body, "text/xml");
    });
    srv.start();
    setenv("QUORVEL_NRW_WMS_BASE", srv.url().c_str(), 1);
  }
  void TearDown() override { unsetenv("QUORVEL_NRW_WMS_BASE"); }

  testing::LocalHttpServer srv;
  std::mutex mu;
  int status = 200;
  std::string body = kParcelAnswer;
  std::vector<std::string> targets, agents;
};

TEST_F(CadastreServiceTest, SendsTheQueryBoxAndReadsTheFirstParcel) {
  testing::LogCapture logs;
  CadastreService svc;
  auto info = svc.LookupCadastre(51.5, 7.0);
  ASSERT_TRUE(info) << info.error().message;
  // The answer holds two parcels and the first one wins. Its identifier loses the underscores that
  // pad it, and the flur number " 7 " loses its spaces.
  EXPECT_EQ(info->ParcelID, "05321500700123");
  EXPECT_EQ(info->FlurNumber, "7");
  EXPECT_EQ(info->District, "3215");
  EXPECT_EQ(info->HouseNumber, "12a");
  EXPECT_FALSE(info->Empty);
  EXPECT_EQ(nlohmann::json(*info).dump(),
            R"({"district":"3215","empty":false,"flur_number":"7","house_number":"12a","parcel_id":"05321500700123"})");

  ASSERT_EQ(targets.size(), 1u);
  // The box reaches 0.001 degrees to each side of the point, longitude first: 7.0 gives 6.999 to
  // 7.001 and 51.5 gives 51.499 to 51.501. Pixel 128 of 256 is its middle, so the query hits the
  // point itself.
  EXPECT_EQ(targets[0],
            "/geobasis/wms_nw_alkis?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetFeatureInfo&LAYERS=adv_alkis_flurstuecke"
            "&QUERY_LAYERS=adv_alkis_flurstuecke&STYLES=&FORMAT=image/png&SRS=EPSG:4326"
            "&BBOX=6.999000,51.499000,7.001000,51.501000&WIDTH=256&HEIGHT=256&X=128&Y=128"
            "&INFO_FORMAT=text/xml&FEATURE_COUNT=3");
  EXPECT_FALSE(agents[0].empty());
  EXPECT_TRUE(logs.contains("[Cadastre] parcel found"));
}

TEST_F(CadastreServiceTest, NoParcelIsAnEmptyResultNotAnError) {
  body = kEmptyAnswer;
  testing::LogCapture logs;
  CadastreService svc;
  auto info = svc.LookupCadastre(51.5, 7.0);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(info->Empty);
  EXPECT_EQ(info->ParcelID + info->FlurNumber + info->District + info->HouseNumber, "");
  EXPECT_TRUE(logs.contains("[Cadastre] no parcel found"));
}

TEST_F(CadastreServiceTest, FieldsAreTrimmedThenUnderscoresRemoved) {
  // The order of the two steps shows here: the white space after the underscores has to go first,
  // or they would not be at the end. The underscore inside "0532_15" stays.
  auto a = CadastreService::parseAnswer("<adv:flurstueckskennzeichen>  0532_15__ \n</adv:flurstueckskennzeichen>");
  EXPECT_EQ(a.ParcelID, "0532_15");
  auto b = CadastreService::parseAnswer("<adv:flurstueckskennzeichen>____</adv:flurstueckskennzeichen>");
  EXPECT_EQ(b.ParcelID, "");
  // Padding alone is no identifier, so the answer counts as empty.
  EXPECT_TRUE(b.Empty);
  auto c = CadastreService::parseAnswer("<adv:hausnummer>3\xE9</adv:hausnummer>");  // stray Latin-1 byte
  EXPECT_EQ(c.HouseNumber, "3\xE9");
}

TEST_F(CadastreServiceTest, FailuresGiveTheUserMessages) {
  CadastreService svc;
  status = 500;
  auto bad = svc.LookupCadastre(51.5, 7.0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Katasterdienst antwortete mit HTTP 500");

  srv.stop();
  auto down = svc.LookupCadastre(51.5, 7.0);
  ASSERT_FALSE(down);
  // Just the beginning is compared, because the rest names the cause of the failed connection.
  EXPECT_TRUE(down.error().message.starts_with("Katasterdienst nicht erreichbar: ")) << down.error().message;
}

}  // namespace
}  // namespace quorvel
