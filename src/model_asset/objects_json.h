// The JSON reading of an object transform, for code that reads one inside records of its own
// (the bodies of the object routes): an object with "position_m" (3 numbers),
// "rotation_degrees" (3 numbers) and "scale" (a number), all required and none given twice,
// other members ignored; or an array of those three values in that order. Ranges and
// non-finite values are left to sanitize_object_transform.
#pragma once
#include <optional>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "model_asset/model_asset.h"

namespace ostrel::json {

template <>
struct Describe<model_asset::ObjectTransform> {
  static const Record<model_asset::ObjectTransform>& record();  // "ObjectTransform"
};

}  // namespace ostrel::json

namespace ostrel::model_asset {

// A transform from a generic JSON value: null means none; anything that does not fit is the
// reader's error ("missing field `scale`", "invalid length 2, expected an array of length 3").
json::Result<std::optional<ObjectTransform>> read_object_transform(const nlohmann::json& value);

}  // namespace ostrel::model_asset
