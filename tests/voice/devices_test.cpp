#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "sound_server.h"
#include "voice/audio.h"

namespace kelo::audio {
namespace {

using testing::SoundServerTest;

std::vector<DeviceInfo> named(const std::vector<DeviceInfo>& list, const std::string& name) {
  std::vector<DeviceInfo> out;
  std::copy_if(list.begin(), list.end(), std::back_inserter(out),
               [&](const DeviceInfo& d) { return d.name == name; });
  return out;
}

class Devices : public SoundServerTest {};

TEST_F(Devices, ListsInputsAndOutputsByTheirNamesWithoutMonitors) {
  DeviceList list = list_devices();

  EXPECT_EQ(named(list.inputs, testing::kLoopbackMic),
            (std::vector<DeviceInfo>{{testing::kLoopbackMic, true}}));
  EXPECT_EQ(named(list.inputs, testing::kPipeMic),
            (std::vector<DeviceInfo>{{testing::kPipeMic, false}}));
  EXPECT_EQ(named(list.inputs, testing::kSineMic),
            (std::vector<DeviceInfo>{{testing::kSineMic, false}}));
  for (const auto& in : list.inputs)
    EXPECT_EQ(in.name.rfind("Monitor of", 0), std::string::npos) << in.name;

  EXPECT_EQ(named(list.outputs, testing::kSpeakers),
            (std::vector<DeviceInfo>{{testing::kSpeakers, true}}));
  EXPECT_EQ(named(list.outputs, testing::kHeadset),
            (std::vector<DeviceInfo>{{testing::kHeadset, false}}));
  EXPECT_EQ(
      std::count_if(list.inputs.begin(), list.inputs.end(), [](auto& d) { return d.is_default; }),
      1);
  EXPECT_EQ(
      std::count_if(list.outputs.begin(), list.outputs.end(), [](auto& d) { return d.is_default; }),
      1);

  EXPECT_EQ(default_input_name(), testing::kLoopbackMic);
}

TEST_F(Devices, EveryDeviceNamedLikeTheDefaultIsMarked) {
  testing::PulseModule twin(
      {"module-null-sink", "sink_name=kelo_twin_" + std::to_string(getpid()),
       std::string("sink_properties='device.description=\"") + testing::kSpeakers + "\"'"});
  DeviceList list = list_devices();
  EXPECT_EQ(named(list.outputs, testing::kSpeakers),
            (std::vector<DeviceInfo>{{testing::kSpeakers, true}, {testing::kSpeakers, true}}));
  EXPECT_EQ(named(list.outputs, testing::kHeadset),
            (std::vector<DeviceInfo>{{testing::kHeadset, false}}));
}

TEST(DevicesWithoutServer, ListsNothingAndFindsNoMicrophone) {
  // Another process's server address that nobody listens on.
  const char* before = std::getenv("PULSE_SERVER");
  std::string saved = before != nullptr ? before : "";
  setenv("PULSE_SERVER", "unix:/nonexistent/kelo-no-sound-server", 1);

  DeviceList list = list_devices();
  EXPECT_TRUE(list.inputs.empty());
  EXPECT_TRUE(list.outputs.empty());
  EXPECT_EQ(default_input_name(), std::nullopt);

  auto [tx, rx] = voice::channel<Frame>();
  auto capture = Capture::open(tx, kFrameSamples, std::nullopt);
  ASSERT_FALSE(capture.ok());
  EXPECT_EQ(capture.error().sentence, "No microphone found.");

  if (before != nullptr)
    setenv("PULSE_SERVER", saved.c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace kelo::audio
