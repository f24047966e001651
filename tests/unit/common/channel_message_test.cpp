#include <gtest/gtest.h>

#include <string>

#include "Common/channel_message.h"
#include "support/small_stack_thread.h"

namespace {

using qmz::ChannelCommand;
using qmz::ChannelMessage;

TEST(ChannelMessageTest, WritesTheMultiLineJsonText) {
  const juce::String json = ChannelMessage(ChannelCommand::MicrophoneChanged, "1").ToJson();
  EXPECT_EQ(juce::String("{\r\n  \"Command\": 105,\r\n  \"Data\": \"1\"\r\n}"), json);
  EXPECT_EQ(38u, json.toStdString().size());

  const juce::String uuid = juce::Uuid().toDashedString();
  EXPECT_EQ(71u, ChannelMessage(ChannelCommand::Hello, uuid).ToJson().toStdString().size());
}

TEST(ChannelMessageTest, ReadsBackWhatItWrote) {
  for (int command : {0, 1, 101, 102, 103, 105, 106, 107, 255}) {
    const ChannelMessage written(static_cast<uint8_t>(command), "text \"with\" \\ escapes");
    const ChannelMessage read = ChannelMessage::FromJson(written.ToJson());
    EXPECT_EQ(command, read.Command);
    EXPECT_EQ(written.Data, read.Data);
  }
}

TEST(ChannelMessageTest, UnreadableTextIsTheInvalidMessage) {
  const char* texts[] = {
      "",
      "   ",
      "not json",
      "[1, 2]",
      "{\"Command\": 105}",
      "{\"Data\": \"1\"}",
      "{\"command\": 105, \"Data\": \"1\"}",
      "{\"Command\": 105, \"Data\": \"1\"",
      "105",
  };
  for (const char* text : texts) {
    const ChannelMessage message = ChannelMessage::FromJson(text);
    EXPECT_EQ(255, message.Command) << text;
    EXPECT_TRUE(message.Data.isEmpty()) << text;
  }
}

TEST(ChannelMessageTest, ConvertsCommandAndDataMembers) {
  struct Case {
    const char* json;
    int command;
    const char* data;
  } cases[] = {
      {R"({"Command": "105", "Data": "x"})", 105, "x"},
      {R"({"Command": " -3", "Data": "x"})", 253, "x"},
      {R"({"Command": 361, "Data": "x"})", 105, "x"},
      {R"({"Command": 256, "Data": "x"})", 0, "x"},
      {R"({"Command": 3.9, "Data": "x"})", 3, "x"},
      {R"({"Command": -1, "Data": "x"})", 255, "x"},
      {R"({"Command": true, "Data": "x"})", 1, "x"},
      {R"({"Command": false, "Data": "x"})", 0, "x"},
      {R"({"Command": null, "Data": "x"})", 0, "x"},
      {R"({"Command": [], "Data": "x"})", 0, "x"},
      {R"({"Command": 4294967397, "Data": "x"})", 101, "x"},
      {R"({"Command": 1e2, "Data": "x"})", 100, "x"},
      // A number with a fraction or an exponent beyond the int range clamps to it.
      {R"({"Command": 1e300, "Data": "x"})", 255, "x"},
      {R"({"Command": 1e999, "Data": "x"})", 255, "x"},
      {R"({"Command": 2147483648.0, "Data": "x"})", 255, "x"},
      {R"({"Command": 2147483647.5, "Data": "x"})", 255, "x"},
      {R"({"Command": -1e300, "Data": "x"})", 0, "x"},
      {R"({"Command": -2147483649.5, "Data": "x"})", 0, "x"},
      {R"({"Command": -2147483391.5, "Data": "x"})", 1, "x"},
      {R"({"Command": 102, "Data": 1})", 102, "1"},
      {R"({"Command": 102, "Data": null})", 102, ""},
      {R"({"Command": 102, "Data": true})", 102, "1"},
      {R"({"Command": 102, "Data": false})", 102, "0"},
  };
  for (const auto& c : cases) {
    const ChannelMessage message = ChannelMessage::FromJson(c.json);
    EXPECT_EQ(c.command, message.Command) << c.json;
    EXPECT_EQ(juce::String(c.data), message.Data) << c.json;
  }
}

TEST(ChannelMessageTest, KeepsExtraMembersAndIgnoresTrailingText) {
  const ChannelMessage message =
      ChannelMessage::FromJson(R"({"Extra": [1], "Command": 106, "Data": "0", "More": "m"} trailing text)");
  EXPECT_EQ(106, message.Command);
  EXPECT_EQ(juce::String("0"), message.Data);
  auto* payload = message.Payload.getDynamicObject();
  ASSERT_NE(nullptr, payload);
  EXPECT_TRUE(payload->hasProperty("Extra"));
  EXPECT_EQ(juce::String("m"), payload->getProperty("More").toString());
  // Written back with every member, in the parsed order.
  EXPECT_EQ(juce::String("{\r\n  \"Extra\": [\r\n    1\r\n  ],\r\n  \"Command\": 106,\r\n  \"Data\": \"0\",\r\n"
                         "  \"More\": \"m\"\r\n}"),
            message.ToJson());
}

std::string Repeated(const std::string& piece, size_t times) {
  std::string text;
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// Arrays nested to the depth, closed again.
std::string Nested(size_t depth) { return Repeated("[", depth) + Repeated("]", depth); }

// A message whose member "Extra" holds the text.
std::string WithExtra(const std::string& extra) {
  return R"({"Command": 102, "Data": "1", "Extra": )" + extra + "}";
}

// Each text is read on the 1 MiB stack that Windows gives a JUCE thread, which a parser recursion per
// level overflows after a few thousand levels.
TEST(ChannelMessageTest, TextNestedDeeperThanTheChannelNeedsIsInvalid) {
  const std::string deep = Nested(8000);  // 16000 bytes, under the frame limit of 16384
  const std::string open = Repeated("[", 16000);
  struct Case {
    std::string text;
    int command;
  } cases[] = {
      {WithExtra(Nested(15)), 102},  // sixteen levels in all
      {WithExtra(Nested(16)), 255},
      {WithExtra(deep), 255},
      {deep, 255},
      {open, 255},
      // Brackets inside strings, in double or single quotes and after escaped quotes, do not count.
      {WithExtra(R"(")" + open + R"(")"), 102},
      {WithExtra(R"("\")" + open + R"(")"), 102},
      {WithExtra("'" + open + "'"), 102},
      {R"({"Command": 102, "Data": "1", ")" + open + R"(": 1})", 102},
      // A quote where no value begins opens no string for the parser, and none for the count.
      {WithExtra(R"([1")" + open), 255},
      // The parser takes the character after a leading minus sign as a digit, even a quote or a bracket.
      {R"([-")" + open, 255},
      {"[- ]," + open, 255},
      // What follows the first value is not read.
      {R"({"Command": 102, "Data": "1"})" + open, 102},
  };
  for (const auto& c : cases) {
    int command = -1;
    juce::String data = "unread";
    qmz::testing::RunOnWindowsSizedStack([&] {
      const ChannelMessage message =
          ChannelMessage::FromJson(juce::String::fromUTF8(c.text.data(), static_cast<int>(c.text.size())));
      command = message.Command;
      data = message.Data;
    });
    EXPECT_EQ(c.command, command) << c.text.substr(0, 60);
    EXPECT_EQ(juce::String(c.command == 255 ? "" : "1"), data) << c.text.substr(0, 60);
  }
}

// The parser would take the end of the text as the digit after the sign and read on past it.
TEST(ChannelMessageTest, TextEndingInsideAValueIsInvalid) {
  // Of "[ -" and the last text, the end is the last byte of the text's storage.
  for (const char* text : {"[ -", "[1, -", "{\"Command\": - \t", "{\"Command\":   -"}) {
    EXPECT_EQ(255, ChannelMessage::FromJson(text).Command) << text;
  }
  // An escape before a broken multi-byte character at the end: the string is not closed.
  const char* brokenEscape = "{\"Command\": 102, \"Data\": \"\\\xF2" "8 ";
  EXPECT_EQ(255, ChannelMessage::FromJson(juce::String::fromUTF8(brokenEscape)).Command);
  EXPECT_EQ(255, ChannelMessage::FromJson(R"({"Command": -1, "Data": "x"})").Command);
  EXPECT_EQ(253, ChannelMessage::FromJson(R"({"Command": - 3, "Data": "x"})").Command);
}

TEST(ChannelMessageTest, CopiesShareThePayloadButNotTheFields) {
  ChannelMessage original(ChannelCommand::FanChanged, "1");
  ChannelMessage copy = original;
  copy.Data = "0";
  EXPECT_EQ(juce::String("1"), original.Data);
  EXPECT_EQ(original.Payload.getDynamicObject(), copy.Payload.getDynamicObject());
}

TEST(ExitEventNameTest, PrefixFollowedByTheUnsignedSessionId) {
  const std::wstring prefix = L"Global\\{5284CC0A-2A38-4F23-9FC0-7547A5B2FBF8}-";
  EXPECT_EQ(46u, prefix.size());
  EXPECT_EQ(prefix + L"0", qmz::GetUserProcessExitEventName(0));
  EXPECT_EQ(prefix + L"1", qmz::GetUserProcessExitEventName(1));
  EXPECT_EQ(prefix + L"4294967295", qmz::GetUserProcessExitEventName(0xFFFFFFFFu));
}

}  // namespace
