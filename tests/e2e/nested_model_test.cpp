// Deeply nested model files through the real program: each one uploaded to the local import, and
// one published on the Sketchfab fake (over TLS) and spawned, is answered 400 INVALID_REQUEST
// naming the file and the reason, and the program goes on answering after every one.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fakes/sketchfab_server.h"
#include "support/loopback_http.h"
#include "support/model_fixtures.h"
#include "support/room_program.h"
#include "support/splat_formats.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

class NestedModels : public RoomProgramTest {
 protected:
  NestedModels() {
    config["sketchfab_api_url"] = fake.api_base();
    config["sketchfab_site_url"] = fake.site();
    config["sketchfab_api_token"] = "nested-token";
    config["test_ca_file"] = fake.ca_file().string();
    config["test_resolve_overrides"] = fake.resolve_overrides();
  }

  // The file as the one "file" part of a multipart form.
  HttpAnswer upload(const std::string& name, const std::string& bytes) {
    const std::string boundary = "nEsTeDbOuNdArY";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                             "\"\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
    const util::HttpClient client(program_client_options(60s));
    util::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("http://127.0.0.1:{}/api/v1/objects/import-local", port);
    request.headers = {{"Authorization", "Bearer " + key},
                       {"Content-Type", "multipart/form-data; boundary=" + boundary}};
    request.body = body;
    auto response = client.send(request);
    if (!response) return {};
    return {static_cast<unsigned>(response->status), "", response->body};
  }
  // The program still serves its API.
  void expect_answering() {
    const auto state = http_call(port, "GET", "/api/v1/objects/state", key);
    EXPECT_EQ(state.status, 200u) << rt->console();
  }

  SketchfabServer fake{true};
};

std::string error_code(const std::string& body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  return doc.is_object() ? doc["error"].value("code", "") : "";
}

TEST_F(NestedModels, EveryDeepDocumentIsRefusedAndTheProgramGoesOn) {
  for (const NestedModelCase& c : nested_model_cases()) {
    SCOPED_TRACE(c.name);
    const auto answer = upload(c.name, c.bytes);
    ASSERT_EQ(answer.status, 400u) << answer.body << rt->console();
    EXPECT_EQ(error_code(answer.body), "INVALID_REQUEST");
    // The file as the user named it and the reason, and nothing of where it was stored here.
    EXPECT_NE(answer.body.find("Import failed: the JSON of " + c.name + " nests 128 or more levels deep"),
              std::string::npos)
        << answer.body;
    EXPECT_EQ(answer.body.find(data.string()), std::string::npos) << answer.body;
    expect_answering();
  }

  fake.add_model("deepglb1", {{"name", "Deep Box"}}, glb_file_text(nested_gltf_text(200000), {}));
  const auto spawned = http_call(port, "POST", "/api/v1/sketchfab/spawn", key, R"({"uid":"deepglb1"})", 60s);
  ASSERT_EQ(spawned.status, 400u) << spawned.body << rt->console();
  EXPECT_EQ(error_code(spawned.body), "INVALID_REQUEST");
  EXPECT_NE(
      spawned.body.find("Sketchfab import failed: the JSON of Deep Box.glb nests 128 or more levels deep"),
      std::string::npos)
      << spawned.body;
  expect_answering();
  shut_down();
}

}  // namespace
}  // namespace ostrel::test
