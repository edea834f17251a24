// Sets or removes environment variables of this process for one test, and puts them back when
// it ends.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"

namespace ostrel::test {

class EnvOverride {
 public:
  EnvOverride() = default;
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, platform::get_env(name));
    if (value)
      EXPECT_TRUE(platform::set_env(name, *value));
    else
      platform::unset_env(name);
  }
  ~EnvOverride() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        (void)platform::set_env(it->first, *it->second);
      else
        platform::unset_env(it->first);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ostrel::test
