#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "voice/audio.h"

namespace kelo::audio {
namespace {

TEST(DeviceNames, StripsOnlyALeadingNumberAndDash) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"2- USB Microphone", "USB Microphone"},
                        Case{"12- Desk Mic", "Desk Mic"}, Case{"USB Microphone", "USB Microphone"},
                        Case{"- Mic", "- Mic"},       // no number before the dash
                        Case{"2a- Mic", "2a- Mic"},   // not only digits
                        Case{"2 - Mic", "2 - Mic"},   // a space before the dash
                        Case{"2-Mic", "2-Mic"},       // no space after it
                        Case{"3- 4- Mic", "4- Mic"},  // only the first one goes
                        Case{"Mic 2- Left", "Mic 2- Left"}, Case{"", ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_device_number(c.in), c.out);
  }
}

TEST(DeviceNames, PicksExactThenWithoutNumber) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    Names names;
    std::optional<std::string> wanted;
    std::optional<std::size_t> picked;
  };
  for (const Case& c : {
           Case{"exact after trimming wins over a number match",
                {"Built-in Microphone", "3- Built-in Microphone"},
                " 3- Built-in Microphone ",
                1},
           Case{"number on the present device",
                {"Speakers", "2- Built-in Microphone"},
                "Built-in Microphone",
                1},
           Case{"numbers on both sides", {"3- Desk Mic"}, "12- Desk Mic", 0},
           Case{"the first of several matches", {"1- Mic", "2- Mic"}, "Mic", 0},
           Case{"empty number part is compared as it is", {"Mic"}, "- Mic", std::nullopt},
           Case{"empty number part matches itself", {"Mic", "- Mic"}, "- Mic", 1},
           Case{"nothing matches", {"Speakers"}, "Headset", std::nullopt},
           Case{"nothing wanted", {"Speakers"}, std::nullopt, std::nullopt},
           Case{"only white space wanted", {"", " "}, " \t", std::nullopt},
           Case{"no devices", {}, "Mic", std::nullopt},
           Case{"case matters", {"usb mic"}, "USB Mic", std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_device(c.names, c.wanted), c.picked);
  }
}

TEST(DeviceNames, DeviceListIsWrittenAsTheCommandAnswers) {
  DeviceList list{{{"Mic", true}}, {{"Speakers", false}, {"Headset", true}}};
  EXPECT_EQ(json::write_text(list), R"({"inputs":[{"name":"Mic","is_default":true}],)"
                                    R"("outputs":[{"name":"Speakers","is_default":false},)"
                                    R"({"name":"Headset","is_default":true}]})");
}

}  // namespace
}  // namespace kelo::audio
