/*
 * Checks qmz::OSDWindowBounds: after 200 is taken from each side and 50 from the top and bottom,
 * the window covers the user area's lowest quarter, and widths and heights below zero become zero.
 */
#include <gtest/gtest.h>

#include "PivaloAgent/Source/osd_window.h"

namespace {

// For 1040 high, the reduced height is 940 and its three quarters are 705, giving a top of 0 + 50
// + 705 = 755 and a height of 235. For 105 high, 5 gives 3, so the top is 53 and the height 2.
TEST(OSDWindowBoundsTest, LowestQuarterOfTheReducedUserArea) {
  struct Case {
    const char* what;
    juce::Rectangle<int> userArea;
    juce::Rectangle<int> bounds;
  } cases[] = {
      {"full HD less a task bar", {0, 0, 1920, 1040}, {200, 755, 1520, 235}},
      {"full HD", {0, 0, 1920, 1080}, {200, 785, 1520, 245}},
      {"display right of another", {1920, 0, 1280, 984}, {2120, 713, 880, 221}},
      {"display above and left of the origin", {-1280, -200, 1280, 1024}, {-1080, 543, 880, 231}},
      {"no main display", {}, {200, 50, 0, 0}},
      {"100 high: no height left", {0, 0, 800, 100}, {200, 50, 400, 0}},
      {"less than 100 high", {0, 0, 800, 60}, {200, 50, 400, 0}},
      {"400 wide: no width left", {0, 0, 400, 600}, {200, 425, 0, 125}},
      {"less than 400 wide", {10, 0, 250, 600}, {210, 425, 0, 125}},
      {"reduced height 1", {0, 0, 800, 101}, {200, 50, 400, 1}},
      {"reduced height 2", {0, 0, 800, 102}, {200, 51, 400, 1}},
      {"reduced height 3", {0, 0, 800, 103}, {200, 52, 400, 1}},
      {"reduced height 4", {0, 0, 800, 104}, {200, 53, 400, 1}},
      {"reduced height 5: three quarters truncated", {0, 0, 800, 105}, {200, 53, 400, 2}},
      {"4K", {0, 0, 3840, 2160}, {200, 1595, 3440, 515}},
  };
  for (const auto& c : cases) {
    const auto bounds = qmz::OSDWindowBounds(c.userArea);
    EXPECT_EQ(c.bounds, bounds) << c.what << ": got " << bounds.toString();
    // The window never reaches into the 50 at the bottom of a user area that has room for it.
    if (c.userArea.getHeight() > 100) {
      EXPECT_EQ(c.userArea.getBottom() - 50, bounds.getBottom()) << c.what;
    }
  }
}

}  // namespace
