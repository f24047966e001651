// winctl audio: the default capture device as people and scripts see and change it.
#include <gtest/gtest.h>

#include <string>

#include "testing/scoped_machine.h"

namespace {

TEST(AudioVerbsTest, EachVerbChangesTheDeviceAsItSays) {
  winstandin::testing::ScopedMachine machine;
  struct Step {
    const char* words;
    int exitCode;
    const char* statusAfter;
  } steps[] = {
      {"audio status", 0, "capture: present unmuted\n"},
      {"audio mute", 0, "capture: present muted\n"},
      {"audio mute", 0, "capture: present muted\n"},
      {"audio unmute", 0, "capture: present unmuted\n"},
      {"audio mute", 0, "capture: present muted\n"},
      {"audio add", 0, "capture: present unmuted\n"},  // a new device starts unmuted
      {"audio remove", 0, "capture: none\n"},
      {"audio remove", 1, "capture: none\n"},
      {"audio mute", 1, "capture: none\n"},
      {"audio unmute", 1, "capture: none\n"},
      {"audio add", 0, "capture: present unmuted\n"},
      {"audio", 2, "capture: present unmuted\n"},
      {"audio louder", 2, "capture: present unmuted\n"},
      {"audio mute now", 2, "capture: present unmuted\n"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.words);
    EXPECT_EQ(s.exitCode, machine.Winctl(s.words));
    std::string status;
    EXPECT_EQ(0, machine.Winctl("audio status", &status));
    EXPECT_EQ(s.statusAfter, status);
  }
}

}  // namespace
