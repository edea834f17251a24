// Live scenes: the staged SuperSplat or Matterport scene shown in the room.
#pragma once
#include <string>

namespace ostrel::scenes {

struct LiveSceneInfo {
  std::string sid;
  std::string title;
};

}  // namespace ostrel::scenes
