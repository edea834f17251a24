// Handler tests of the playlist routes, called directly with a built context over a library and
// a playlist file in a temporary data folder.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/playlists/playlists_api.h"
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
using RC = runtime::RuntimeCommand;

content::ContentItem item(content::ContentType type) {
  content::ContentItem i;
  i.id = Uuid::new_v4();
  i.type = type;
  i.title = "item";
  i.local_path = "/media/" + i.id.to_string();
  return i;
}

struct Fixture : test::ApiFixture {
  test::TempDir tmp;
  content::ContentItem image = item(content::ContentType::PanoramicImage);
  content::ContentItem video = item(content::ContentType::Video360);

  Fixture() {
    state.with_write([&](runtime::SharedState& s) {
      s.paths = config::DataPaths::from_data_dir(tmp.path() / "data");
      s.library = {image, video};
    });
  }
  fs::path file() const { return tmp.path() / "data" / "playlists.json"; }
  std::vector<playlist::Playlist> playlists() const {
    return state.with_read([](const runtime::SharedState& s) { return s.playlists; });
  }

  Response post(const std::string& body) { return call(post_playlists, "POST", "/api/v1/playlists", body); }
  Response with_id(test::AsyncHandler h, std::string method, const std::string& path, const std::string& id,
                   const std::string& body = {}) {
    auto r = request(std::move(method), path, body);
    r.params.emplace_back("id", id);
    return answer_of(run_sync(h(r)));
  }
  Response put(const std::string& id, const std::string& body) {
    return with_id(put_playlist, "PUT", "/api/v1/playlists/" + id, id, body);
  }
  // Creates a playlist through the route and gives its stored record.
  playlist::Playlist create(const std::string& body) {
    const Response res = post(body);
    EXPECT_EQ(res.status, 201u) << res.body;
    return playlists().back();
  }
  std::string items_of(const content::ContentItem& c, const std::string& extra = {}) const {
    return R"([{"content_id":")" + c.id.to_string() + "\"" + extra + "}]";
  }
};

TEST(PlaylistCreate, ChecksItemsInOrderAndFillsTheDefaults) {
  Fixture f;
  const std::string missing = Uuid::new_v4().to_string();
  struct Case {
    std::string body;
    unsigned status;
    std::string answer_start;
  };
  const std::vector<Case> cases = {
      {R"({"name":"A","items":)" + f.items_of(f.image) + "}", 400,
       envelope("INVALID_REQUEST", "Image playlist items require duration_seconds")},
      {R"({"name":"A","items":[{"content_id":")" + missing + R"("},{"content_id":")" +
           f.image.id.to_string() + R"("}]})",
       404, envelope("CONTENT_NOT_FOUND", "Playlist item content not found")},
      {R"({"name":"A","items":)" + f.items_of(f.image, R"(,"duration_seconds":0)") + "}", 400,
       envelope("INVALID_REQUEST", "Playlist item duration_seconds must be a positive number of seconds")},
      {R"({"name":"A","items":)" + f.items_of(f.video, R"(,"duration_seconds":-1)") + "}", 400,
       envelope("INVALID_REQUEST", "Playlist item duration_seconds must be a positive number of seconds")},
      {R"({"name":"A","items":)" + f.items_of(f.image, R"(,"duration_seconds":-0.0)") + "}", 400,
       envelope("INVALID_REQUEST", "Playlist item duration_seconds must be a positive number of seconds")},
      {R"({"name":"A","items":[],"loop_mode":"forever"})", 422,
       "Failed to deserialize the JSON body into the target type: unknown variant `forever`"},
      {R"({"items":[]})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {R"({"name":"A","items":[)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const Case& c : cases) {
    const Response res = f.post(c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body.substr(0, c.answer_start.size()), c.answer_start) << res.body;
  }
  EXPECT_TRUE(f.playlists().empty());
  EXPECT_FALSE(fs::exists(f.file()));

  // A video may leave its duration out; an integer duration reads as a float; `id` and the
  // times of the body are ignored.
  const std::string body = R"({"name":"A","id":"x","created_at":5,"items":[{"content_id":")" +
                           upper(f.video.id.to_string()) + R"("},{"content_id":")" + f.image.id.to_string() +
                           R"(","duration_seconds":10}]})";
  const Response res = f.post(body);
  ASSERT_EQ(res.status, 201u) << res.body;
  const auto doc = nlohmann::json::parse(res.body);
  EXPECT_EQ(doc["items"][0]["content_id"], f.video.id.to_string());
  EXPECT_TRUE(doc["items"][0]["duration_seconds"].is_null());
  EXPECT_EQ(doc["items"][0]["transition"], "cut");
  EXPECT_NE(res.body.find(R"("duration_seconds":10.0,"transition":"cut")"), std::string::npos) << res.body;
  EXPECT_EQ(doc["loop_mode"], "none");
  EXPECT_EQ(doc["created_at"], doc["updated_at"]);
  ASSERT_EQ(f.playlists().size(), 1u);
  EXPECT_EQ(res.body, playlist::playlist_to_json(f.playlists()[0]));
  EXPECT_EQ(test::read_text(f.file()), playlist::playlists_to_text(f.playlists()));
  EXPECT_TRUE(f.sent().empty());  // creating does not start it

  const Response list = f.call(get_playlists, "GET", "/api/v1/playlists");
  EXPECT_EQ(list.body, "{\"playlists\":[" + res.body + "]}");
}

TEST(PlaylistUpdate, TakesOnlyWhatReadsAndAlwaysRefreshesUpdatedAt) {
  Fixture f;
  const auto before = f.create(R"({"name":"A","loop_mode":"entire_playlist","items":)" +
                               f.items_of(f.image, R"(,"duration_seconds":5)") + "}");
  const std::string id = before.id.to_string();
  for (const std::string& body : {std::string("42"), std::string(R"({"name":5})"),
                                  std::string(R"({"loop_mode":"forever","items":"x"})")}) {
    const auto old = f.playlists()[0];
    const Response res = f.put(id, body);
    ASSERT_EQ(res.status, 200u) << body << res.body;
    auto now = f.playlists()[0];
    EXPECT_GE(now.updated_at, old.updated_at);
    EXPECT_EQ(now.created_at, before.created_at);
    now.updated_at = old.updated_at;
    EXPECT_EQ(now, old) << body << ": only updated_at changes";
  }
  // Braced upper-case id; a new name, items and loop mode.
  const Response changed = f.put(
      "{" + upper(id) + "}", R"({"name":"B","loop_mode":"single_item","items":)" + f.items_of(f.video) + "}");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  const auto after = f.playlists()[0];
  EXPECT_EQ(after.name, "B");
  EXPECT_EQ(after.loop_mode, playlist::PlaylistLoopMode::SingleItem);
  ASSERT_EQ(after.items.size(), 1u);
  EXPECT_EQ(after.items[0].content_id, f.video.id);
  EXPECT_EQ(test::read_text(f.file()), playlist::playlists_to_text(f.playlists()));

  // Id, then items, then existence.
  EXPECT_EQ(f.put("abc", "{}").body, envelope("CONTENT_NOT_FOUND", "Invalid playlist ID"));
  const std::string unknown = Uuid::new_v4().to_string();
  EXPECT_EQ(f.put(unknown, R"({"items":)" + f.items_of(f.image) + "}").body,
            envelope("INVALID_REQUEST", "Image playlist items require duration_seconds"));
  EXPECT_EQ(f.put(unknown, "{}").body, envelope("CONTENT_NOT_FOUND", "Playlist not found"));
  // A duration that is not positive replaces nothing.
  EXPECT_EQ(
      f.put(id, R"({"items":)" + f.items_of(f.image, R"(,"duration_seconds":0)") + "}").body,
      envelope("INVALID_REQUEST", "Playlist item duration_seconds must be a positive number of seconds"));
  EXPECT_EQ(f.playlists()[0].items[0].content_id, f.video.id);
}

TEST(PlaylistDelete, LastDeleteLeavesAnEmptyFileAndStopsThePlayingOne) {
  Fixture f;
  const auto p = f.create(R"({"name":"A","items":[]})");
  const std::string id = p.id.to_string();
  f.state.with_write([&](runtime::SharedState& s) { s.active_playlist = playlist::ActivePlaylist{p.id}; });
  EXPECT_EQ(f.with_id(delete_playlist, "DELETE", "/api/v1/playlists/abc", "abc").body,
            envelope("CONTENT_NOT_FOUND", "Invalid ID"));
  const Response res = f.with_id(delete_playlist, "DELETE", "/api/v1/playlists/" + id, id);
  EXPECT_EQ(res.status, 204u);
  EXPECT_TRUE(res.body.empty());
  EXPECT_TRUE(
      f.state.with_read([](const runtime::SharedState& s) { return !s.active_playlist.has_value(); }));
  EXPECT_EQ(test::read_text(f.file()), "[]");
  EXPECT_EQ(f.with_id(post_playlist_stop, "POST", "/api/v1/playlists/" + id + "/stop", id).body,
            envelope("CONTENT_NOT_FOUND", "Playlist not found"));
}

TEST(PlaylistDelete, FailedSaveIsReportedAndChangesNothing) {
  Fixture f;
  const auto p = f.create(R"({"name":"A","items":[]})");
  fs::remove(f.file());
  fs::create_directory(f.file());  // the file's place is taken: no save can succeed
  const std::string id = p.id.to_string();
  const Response res = f.with_id(delete_playlist, "DELETE", "/api/v1/playlists/" + id, id);
  EXPECT_EQ(res.status, 500u);
  EXPECT_NE(res.body.find("DISK_FULL"), std::string::npos) << res.body;
  EXPECT_EQ(f.playlists().size(), 1u);
}

TEST(PlaylistStartStop, SendTheCommandsOnlyForTheRightPlaylist) {
  Fixture f;
  const auto p = f.create(R"({"name":"A","items":[]})");
  const auto other = f.create(R"({"name":"B","items":[]})");
  const std::string id = p.id.to_string();
  const auto start = [&](const std::string& x) {
    return f.with_id(post_playlist_start, "POST", "/api/v1/playlists/" + x + "/start", x);
  };
  const auto stop = [&](const std::string& x) {
    return f.with_id(post_playlist_stop, "POST", "/api/v1/playlists/" + x + "/stop", x);
  };
  EXPECT_EQ(start("urn:uuid:" + upper(id)).status, 204u);
  EXPECT_EQ(start("nope").body, envelope("CONTENT_NOT_FOUND", "Invalid ID"));
  EXPECT_EQ(start(Uuid::new_v4().to_string()).body, envelope("CONTENT_NOT_FOUND", "Playlist not found"));
  EXPECT_EQ(stop(id).body, envelope("NOT_PLAYING", "Requested playlist is not currently playing"));
  EXPECT_EQ(stop(id).status, 409u);
  f.state.with_write(
      [&](runtime::SharedState& s) { s.active_playlist = playlist::ActivePlaylist{other.id}; });
  EXPECT_EQ(stop(id).status, 409u);
  EXPECT_EQ(stop(other.id.to_string()).status, 204u);
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[0].is<RC::StartPlaylist>());
  EXPECT_EQ(sent[0].get_if<RC::StartPlaylist>()->playlist_id, p.id);
  ASSERT_TRUE(sent[1].is<RC::StopPlaylist>());
  EXPECT_EQ(sent[1].get_if<RC::StopPlaylist>()->playlist_id, other.id);
}

}  // namespace
}  // namespace ostrel::api
