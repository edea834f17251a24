// Handler tests of the media library routes, called directly with a built context over a
// library whose file lives in a temporary data folder; a few requests go through the router.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/content/content_api.h"
#include "api/http/router.h"
#include "content/content.h"
#include "support/api_handler.h"
#include "support/temp_dir.h"

namespace ostrel::api {
namespace {

namespace fs = std::filesystem;

using test::answer_of;
using test::envelope;
using test::run_sync;
using test::upper;

content::ContentItem item(std::string title,
                          content::ContentType type = content::ContentType::PanoramicImage) {
  content::ContentItem i;
  i.id = Uuid::new_v4();
  i.type = type;
  i.title = std::move(title);
  i.tags = {"a", "b"};
  i.initial_yaw_offset = 12.5f;
  i.local_path = "/media/" + i.id.to_string() + ".jpg";
  i.file_size_bytes = 1234;
  i.width = 4096;
  i.height = 2048;
  i.added_at = parse_rfc3339("2025-05-01T09:30:00Z").value();
  return i;
}

struct Fixture : test::ApiFixture {
  test::TempDir tmp;
  Fixture() {
    state.with_write(
        [&](runtime::SharedState& s) { s.paths = config::DataPaths::from_data_dir(tmp.path() / "data"); });
  }
  fs::path library_file() const { return tmp.path() / "data" / "library.json"; }

  // Puts the items into the shared library and writes them to the file, as start-up would find them.
  void stock(std::vector<content::ContentItem> items) {
    state.with_write([&](runtime::SharedState& s) { s.library = std::move(items); });
    const auto lib = library();
    ASSERT_TRUE(content::save_media_library(tmp.path() / "data", lib).has_value());
  }
  std::vector<content::ContentItem> library() const {
    return state.with_read([](const runtime::SharedState& s) { return s.library; });
  }

  Response load(const std::string& body, std::string content_type = "application/json") {
    return call(post_content_load, "POST", "/api/v1/content/load", body, std::move(content_type));
  }
  Response put(const std::string& id, const std::string& body,
               std::string content_type = "application/json") {
    auto r = request("PUT", "/api/v1/content/" + id, body, std::move(content_type));
    r.params.emplace_back("id", id);
    return answer_of(run_sync(put_content(r)));
  }
};

// ---- GET /api/v1/content --------------------------------------------------------------------------

TEST(ContentList, EmptyLibraryIsAnObjectWithAnEmptyArray) {
  Fixture f;
  const Response res = f.call(get_content, "GET", "/api/v1/content");
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.headers.first("content-type").value_or(""), "application/json");
  EXPECT_EQ(res.body, R"({"items":[]})");
}

TEST(ContentList, EveryItemInLibraryOrderIncludingRepeatedIds) {
  Fixture f;
  auto first = item("First");
  auto second = item("Second", content::ContentType::Video360);
  second.duration_seconds = 61.0;
  second.source_id = "abc";
  auto twin = item("Twin");
  twin.id = first.id;  // a hand-edited file may repeat an id; both are listed
  f.stock({first, second, twin});
  const Response res = f.call(get_content, "GET", "/api/v1/content");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "{\"items\":[" + content::content_item_to_json(first) + "," +
                          content::content_item_to_json(second) + "," + content::content_item_to_json(twin) +
                          "]}");
  EXPECT_EQ(res.body.find(' '), std::string::npos) << "compact form";
  const auto doc = nlohmann::ordered_json::parse(res.body);
  ASSERT_EQ(doc["items"].size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["items"][1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "title", "tags", "initial_yaw_offset", "source_url",
                                            "local_path", "thumbnail_path", "file_size_bytes",
                                            "duration_seconds", "width", "height", "codec", "quality", "loop",
                                            "added_at", "source_id"}));
  EXPECT_EQ(doc["items"][1]["type"], "video360");
  EXPECT_EQ(doc["items"][1]["duration_seconds"], 61.0);
  EXPECT_NE(res.body.find(R"("duration_seconds":61.0,)"), std::string::npos);
}

// ---- POST /api/v1/content/load -----------------------------------------------------------------------

TEST(ContentLoad, RefusalsNeverReachTheRuntimeLoop) {
  Fixture f;
  const auto known = item("Known");
  f.stock({known});
  const auto unknown = Uuid::new_v4();
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
    std::string body_start;
  };
  const std::vector<Case> cases = {
      {R"({"id":")" + known.id.to_string() + R"("})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"id":)", "application/json", 400, "Failed to parse the request body as JSON: "},
      {R"({})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `id`"},
      {R"({"id":null})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: null"},
      {R"({"id":7})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `7`"},
      {R"({"id":"abc"})", "application/json", 404, envelope("CONTENT_NOT_FOUND", "Invalid content ID")},
      {R"({"id":")" + known.id.to_string() + R"( "})", "application/json", 404,
       envelope("CONTENT_NOT_FOUND", "Invalid content ID")},
      {R"({"id":")" + upper(unknown.to_string()) + R"("})", "application/json", 404,
       envelope("CONTENT_NOT_FOUND", "Content " + unknown.to_string() + " not found")},
  };
  for (const auto& c : cases) {
    const Response res = f.load(c.body, c.content_type);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body.rfind(c.body_start, 0), 0u) << c.body << ": " << res.body;
    EXPECT_TRUE(f.sent().empty()) << c.body;
  }
}

TEST(ContentLoad, AnyUuidFormFindsTheFirstItemAndSendsTheLoad) {
  Fixture f;
  const auto wanted = item("Wanted");
  auto twin = item("Twin");
  twin.id = wanted.id;
  f.stock({item("Other"), wanted, twin});
  const std::string id = wanted.id.to_string();
  std::string simple = id;
  simple.erase(std::remove(simple.begin(), simple.end(), '-'), simple.end());
  for (const std::string& form :
       {id, upper(id), "{" + id + "}", "{" + upper(id) + "}", "urn:uuid:" + id, simple}) {
    const Response res = f.load(R"({"id":")" + form + R"(","extra":true})");
    ASSERT_EQ(res.status, 200u) << form;
    EXPECT_EQ(res.headers.first("content-type").value_or(""), "application/json");
    EXPECT_EQ(res.body, content::content_item_to_json(wanted)) << form;
    const auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u) << form;
    ASSERT_TRUE(sent[0].is<runtime::RuntimeCommand::LoadContent>());
    EXPECT_EQ(sent[0].get_if<runtime::RuntimeCommand::LoadContent>()->content_id, wanted.id);
  }
  // The handler itself changes nothing; what is shown is the runtime loop's business.
  EXPECT_FALSE(
      f.state.with_read([](const runtime::SharedState& s) { return s.current_content.has_value(); }));
  { auto gone = std::move(f.inbox); }
  EXPECT_EQ(f.load(R"({"id":")" + id + R"("})").status, 200u);
}

// ---- PUT /api/v1/content/{id} ----------------------------------------------------------------------

TEST(ContentUpdate, EditsApplyInPlaceAndEverySaveRewritesTheFile) {
  Fixture f;
  const auto before = item("Before");
  const auto neighbour = item("Neighbour");
  f.stock({before, neighbour});
  const std::string id = before.id.to_string();
  struct Step {
    std::string body;
    std::string title;
    std::vector<std::string> tags;
    float yaw;
    bool loop;
  };
  const std::vector<Step> steps = {
      {R"({})", "Before", {"a", "b"}, 12.5f, false},
      {R"({"title":null,"loop":true})", "Before", {"a", "b"}, 12.5f, true},
      {R"({"tags":[]})", "Before", {}, 12.5f, true},
      {R"({"tags":["only"],"unknown":{"x":1}})", "Before", {"only"}, 12.5f, true},
      {R"({"initial_yaw_offset":450})", "Before", {"only"}, 450.0f, true},
      {R"({"initial_yaw_offset":-0.1,"title":""})", "", {"only"}, -0.1f, true},
      {R"({"title":"Dôme ☀","tags":null,"initial_yaw_offset":null,"loop":false})",
       "Dôme ☀",
       {"only"},
       -0.1f,
       false},
      {R"(["Array form", ["t"]])", "Array form", {"t"}, -0.1f, false},
  };
  for (const auto& step : steps) {
    // The file is written even when the body changes nothing.
    fs::remove(f.library_file());
    const Response res = f.put(id, step.body);
    ASSERT_EQ(res.status, 200u) << step.body << ": " << res.body;
    auto expected = before;
    expected.title = step.title;
    expected.tags = step.tags;
    expected.initial_yaw_offset = step.yaw;
    expected.loop = step.loop;
    EXPECT_EQ(res.body, content::content_item_to_json(expected)) << step.body;
    EXPECT_EQ(f.library(), (std::vector<content::ContentItem>{expected, neighbour})) << step.body;
    const auto on_disk = content::media_library_from_text(test::read_text(f.library_file()));
    ASSERT_TRUE(on_disk.has_value()) << step.body;
    EXPECT_EQ(on_disk->items, f.library()) << step.body;
  }
  EXPECT_NE(f.put(id, R"({"initial_yaw_offset":450})").body.find(R"("initial_yaw_offset":450.0,)"),
            std::string::npos);
  EXPECT_TRUE(f.sent().empty());
}

// A refused request changes nothing: neither the library in memory nor a byte of its file.
TEST(ContentUpdate, RefusalsChangeNothing) {
  Fixture f;
  const auto kept = item("Kept");
  f.stock({kept});
  const std::string id = kept.id.to_string();
  const std::string file_before = test::read_text(f.library_file());
  struct Case {
    std::string path_id;
    std::string body;
    std::string content_type;
    unsigned status;
    std::string body_start;
  };
  const std::string data = "Failed to deserialize the JSON body into the target type: ";
  const std::vector<Case> cases = {
      {id, R"({"initial_yaw_offset":"90"})", "application/json", 422,
       data + "invalid type: string \"90\", expected f32"},
      {id, R"({"initial_yaw_offset":1e39})", "application/json", 422,
       data + "invalid value: floating point `1e39`, expected a finite f32"},
      {id, R"({"initial_yaw_offset":-1e39})", "application/json", 422,
       data + "invalid value: floating point `-1e39`"},
      {id, R"({"title":5})", "application/json", 422, data + "invalid type: integer `5`, expected a string"},
      {id, R"({"tags":"a"})", "application/json", 422,
       data + "invalid type: string \"a\", expected a sequence"},
      {id, R"({"tags":["a",1]})", "application/json", 422,
       data + "invalid type: integer `1`, expected a string"},
      {id, R"({"loop":"yes"})", "application/json", 422,
       data + "invalid type: string \"yes\", expected a boolean"},
      {id, R"({"title":"x","title":"y"})", "application/json", 422, data + "duplicate field `title`"},
      {id, R"("just text")", "application/json", 422, data + "invalid type: string \"just text\""},
      {id, R"(null)", "application/json", 422, data + "invalid type: null"},
      {id, R"({"title":"x"} trailing)", "application/json", 400,
       "Failed to parse the request body as JSON: "},
      {id, R"({"title":"x"})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"not-a-uuid", R"({"title":"x"})", "application/json", 404,
       envelope("CONTENT_NOT_FOUND", "Invalid content ID")},
      {"not-a-uuid", R"({"title":5})", "application/json", 422, data + "invalid type: integer `5`"},
      {Uuid::new_v4().to_string(), R"({"title":"x"})", "application/json", 404,
       envelope("CONTENT_NOT_FOUND", "Content not found")},
  };
  for (const auto& c : cases) {
    const Response res = f.put(c.path_id, c.body, c.content_type);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body.rfind(c.body_start, 0), 0u) << c.body << ": " << res.body;
    EXPECT_EQ(f.library(), std::vector<content::ContentItem>{kept}) << c.body;
    EXPECT_EQ(test::read_text(f.library_file()), file_before) << c.body;
  }
}

TEST(ContentUpdate, IdInBracesAndUpperCaseAnsweredInLowerCase) {
  Fixture f;
  const auto it = item("Braced");
  f.stock({it});
  const Response res = f.put("{" + upper(it.id.to_string()) + "}", R"({"loop":true})");
  ASSERT_EQ(res.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(res.body)["id"], it.id.to_string());
  EXPECT_TRUE(f.library()[0].loop);
}

// A save that fails is answered as a failure naming the save, and changes nothing: memory keeps
// the item as it was, and the next good save writes only what was acknowledged.
TEST(ContentUpdate, FailedSaveIsAnsweredAsAFailureAndChangesNothing) {
  Fixture f;
  const auto it = item("Original");
  f.state.with_write([&](runtime::SharedState& s) {
    s.library = {it};
    s.paths.data_dir = f.tmp.path() / "blocked" / "data";  // under a plain file: no folder can be made
  });
  test::write_text(f.tmp.path() / "blocked", "a file, not a folder");
  const Response first = f.put(it.id.to_string(), R"({"title":"Edited while the disk refused"})");
  EXPECT_EQ(first.status, 500u);
  const auto envelope = nlohmann::json::parse(first.body);
  EXPECT_EQ(envelope["error"]["code"], "DISK_FULL");
  EXPECT_EQ(std::string(envelope["error"]["message"]).rfind("Could not save the media library: ", 0), 0u)
      << first.body;
  EXPECT_EQ(f.library()[0], it);

  f.state.with_write([&](runtime::SharedState& s) { s.paths.data_dir = f.tmp.path() / "data"; });
  ASSERT_EQ(f.put(it.id.to_string(), R"({"loop":true})").status, 200u);
  const auto on_disk = content::media_library_from_text(test::read_text(f.library_file()));
  ASSERT_TRUE(on_disk.has_value());
  ASSERT_EQ(on_disk->items.size(), 1u);
  EXPECT_EQ(on_disk->items[0].title, "Original");
  EXPECT_TRUE(on_disk->items[0].loop);
  for (const auto& entry : fs::directory_iterator(f.tmp.path() / "data")) {
    EXPECT_EQ(entry.path().filename(), "library.json") << "left behind: " << entry.path();
  }
}

// While the runtime loop holds the write lock, the edit waits on the blocking pool: the
// server thread keeps serving, and the answer shows the edit made after the writer was done.
TEST(ContentUpdate, WaitingForTheLockDoesNotHoldUpTheServerThread) {
  Fixture f;
  const auto it = item("Waiting");
  f.stock({it});
  auto r = f.request("PUT", "/api/v1/content/" + it.id.to_string(), R"({"title":"After the loop"})");
  r.params.emplace_back("id", it.id.to_string());
  const auto answer = f.answer_behind_writer(
      put_content(r), [](runtime::SharedState& s) { s.library[0].tags = {"from the loop"}; });
  ASSERT_TRUE(answer.has_value());
  const auto doc = nlohmann::json::parse(answer->body);
  EXPECT_EQ(doc["title"], "After the loop");
  EXPECT_EQ(doc["tags"], nlohmann::json::array({"from the loop"}));
}

// ---- Through the program's router ------------------------------------------------------------------

TEST(ContentRoutes, MountedUnderTheApiWithThePathIdDecoded) {
  Fixture f;
  const auto it = item("Routed");
  f.stock({it});
  const auto router = build_router(f.context);
  auto send = [&](std::string method, std::string target, std::string body = {}) {
    ApiRequest r;
    r.method = std::move(method);
    r.set_target(std::move(target));
    r.peer = Peer{boost::asio::ip::make_address("127.0.0.1"), 50000};
    r.headers.add("host", "127.0.0.1");
    r.headers.add("content-type", "application/json");
    r.body = std::move(body);
    return run_sync([&]() -> boost::asio::awaitable<Reply> { co_return co_await router->handle(r); }())
        .response;
  };
  EXPECT_EQ(send("GET", "/api/v1/content").body, "{\"items\":[" + content::content_item_to_json(it) + "]}");
  // A braced id arrives percent-encoded in the path.
  const Response put =
      send("PUT", "/api/v1/content/%7B" + upper(it.id.to_string()) + "%7D", R"({"title":"Renamed"})");
  EXPECT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(f.library()[0].title, "Renamed");
  // "load" is its own route, never an id.
  EXPECT_EQ(send("PUT", "/api/v1/content/load", R"({"title":"x"})").status, 405u);
  EXPECT_EQ(send("POST", "/api/v1/content/load", R"({"id":")" + it.id.to_string() + R"("})").status, 200u);
  EXPECT_EQ(f.sent().size(), 1u);
  // The profile and calibration routes sit in the same table.
  EXPECT_EQ(send("GET", "/api/v1/profiles").body, R"({"profiles":[]})");
  EXPECT_EQ(send("GET", "/api/v1/profiles/active").status, 404u);
  EXPECT_EQ(send("POST", "/api/v1/profiles/activate", R"({"id":"abc"})").status, 404u);
  EXPECT_EQ(send("POST", "/api/v1/calibration/wizard").status, 202u);
}

}  // namespace
}  // namespace ostrel::api
