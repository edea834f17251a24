// The object state document byte for byte, and the reading of a transform in both forms with
// the reader's refusals.
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "model_asset/model_asset.h"
#include "model_asset/objects_json.h"

namespace ostrel::model_asset {
namespace {

// The document with every object id written as the given placeholder.
std::string with_placeholder(std::string text, const Uuid& id, std::string_view placeholder) {
  const std::string real = id.to_string();
  for (auto at = text.find(real); at != std::string::npos; at = text.find(real, at))
    text.replace(at, real.size(), placeholder);
  return text;
}

TEST(ObjectsState, EmptySceneDocument) {
  EXPECT_EQ(serialize_objects_state(objects_state(ObjectScene{})),
            R"({"instances":[],"selected_instance_id":null,"environment":null,)"
            R"("limits":{"max_instances_v1":16,"min_scale":0.01,"max_scale":100.0}})");
}

TEST(ObjectsState, TheCubeDocumentOfTheExample) {
  ObjectScene scene;
  const auto cube = add_primitive_cube(scene, std::nullopt);
  const std::string text = serialize_objects_state(objects_state(scene));
  EXPECT_EQ(
      with_placeholder(text, cube.id, "00000000-0000-4000-8000-000000000001"),
      R"({"instances":[{"id":"00000000-0000-4000-8000-000000000001","title":"Primitive Cube","visible":true,)"
      R"("selected":true,"transform":{"position_m":[0.0,1.4,-2.0],"rotation_degrees":[0.0,0.0,0.0],)"
      R"("scale":0.5},"color":[0.1,0.85,1.0,0.92],"asset":{"kind":"primitive_cube","source_name":)"
      R"("local test asset","creator":"Ostrel Runtime","vertex_count":8,"triangle_count":12,)"
      R"("diagnostics":[]}}],"selected_instance_id":"00000000-0000-4000-8000-000000000001",)"
      R"("environment":null,"limits":{"max_instances_v1":16,"min_scale":0.01,"max_scale":100.0}})");
  EXPECT_TRUE(json::parse_value(text).has_value());
}

TEST(ObjectsState, HiddenObjectsAbsentMembersTextsAndTheEnvironment) {
  ObjectScene scene;
  ModelMetadata m;
  m.kind = "local_obj";
  m.source_name = "say \"hi\"\n.obj";
  m.license = "CC-BY";
  m.diagnostics = {"one", "two"};
  const auto o = add_model_object(scene, std::nullopt, m, nullptr);
  ASSERT_TRUE(set_scene_object_visible(scene, o.id, false));
  WalkableEnvironment env;
  env.id = Uuid::new_v4();
  env.title = "Hall";
  env.asset.kind = "sample_environment";
  env.asset.source_name = "built in";
  scene.environment = env;
  const std::string text = serialize_objects_state(objects_state(scene));
  EXPECT_NE(text.find(R"("visible":false,"selected":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"kind":"local_obj","source_name":"say \"hi\"\n.obj","license":"CC-BY",)"
                      R"("vertex_count":0,"triangle_count":0,"diagnostics":["one","two"]})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("creator"), std::string::npos);
  EXPECT_NE(text.find(R"("environment":{"id":")" + env.id.to_string() +
                      R"(","title":"Hall","visible":true,"transform":{"position_m":[0.0,0.0,0.0],)"
                      R"("rotation_degrees":[0.0,0.0,0.0],"scale":8.0},"asset":{"kind":"sample_environment",)"
                      R"("source_name":"built in","vertex_count":0,"triangle_count":0,"diagnostics":[]},)"
                      R"("camera_position_m":[0.0,1.6,0.0],"start_position_m":[0.0,1.6,0.0]})"),
            std::string::npos)
      << text;
}

struct ReadCase {
  const char* body;
  // The transform read, or the error's text (with its position).
  std::optional<ObjectTransform> transform;
  const char* error = "";
};

TEST(ObjectTransformReading, BothFormsAndTheRefusals) {
  const ReadCase cases[] = {
      {R"({"position_m":[1,2,3],"rotation_degrees":[4,5,6],"scale":2})",
       ObjectTransform{{1, 2, 3}, {4, 5, 6}, 2}},
      {R"({"scale":1.5,"extra":{"x":1},"rotation_degrees":[0,0,0],"position_m":[0,0,0]})",
       ObjectTransform{{0, 0, 0}, {0, 0, 0}, 1.5f}},
      {R"([[1,2,3],[-90,0,450],0.25])", ObjectTransform{{1, 2, 3}, {-90, 0, 450}, 0.25f}},
      {R"({"position_m":[1e39,0,0],"rotation_degrees":[0,0,0],"scale":1})",
       ObjectTransform{{std::numeric_limits<float>::infinity(), 0, 0}, {0, 0, 0}, 1}},
      {R"({"position_m":[0,0,0],"rotation_degrees":[0,0,0]})", std::nullopt,
       "missing field `scale` at line 1 column 49"},
      {R"({"position_m":[0,0],"rotation_degrees":[0,0,0],"scale":1})", std::nullopt,
       "invalid length 2, expected an array of length 3 at line 1 column 19"},
      {R"({"position_m":[0,0,0,0],"rotation_degrees":[0,0,0],"scale":1})", std::nullopt,
       "trailing characters at line 1 column 22"},
      {R"({"position_m":[0,0,0],"position_m":[0,0,0],"rotation_degrees":[0,0,0],"scale":1})", std::nullopt,
       "duplicate field `position_m` at line 1 column 34"},
      {R"([[0,0,0],[0,0,0]])", std::nullopt,
       "invalid length 2, expected struct ObjectTransform with 3 elements at line 1 column 17"},
      {R"({"position_m":[0,"0",0],"rotation_degrees":[0,0,0],"scale":1})", std::nullopt,
       "invalid type: string \"0\", expected f32 at line 1 column 20"},
  };
  for (const auto& c : cases) {
    const auto read = json::from_str<ObjectTransform>(c.body);
    if (c.transform) {
      ASSERT_TRUE(read) << c.body << ": " << read.error().to_string();
      EXPECT_EQ(*read, *c.transform) << c.body;
    } else {
      ASSERT_FALSE(read) << c.body;
      EXPECT_EQ(read.error().to_string(), c.error) << c.body;
    }
  }
}

TEST(ObjectTransformReading, AGenericValueNullIsNoTransform) {
  EXPECT_EQ(read_object_transform(nullptr).value(), std::nullopt);
  const auto t = read_object_transform(nlohmann::json::parse(R"([[0,1,0],[0,0,0],3])"));
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(**t, (ObjectTransform{{0, 1, 0}, {0, 0, 0}, 3}));
  const auto refused = read_object_transform(nlohmann::json::parse(R"({"position_m":[0,0,0]})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "missing field `rotation_degrees`");
}

}  // namespace
}  // namespace ostrel::model_asset
