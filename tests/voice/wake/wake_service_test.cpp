// The voice files' download against a local HTTP server, and the detector's loader, through the
// service the shell calls. Real files, real HTTP on 127.0.0.1, the fake speech runtime; the
// clock is faked where a stall or a retry wait is the point.
#include "voice/wake_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "state/app_state.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/fake_subsystems.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/log.h"
#include "wake_support.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// How the server answers for one file.
struct Serving {
  enum class How { Whole, Chunked, StallHalfway, Truncated, SlowThirds, Missing };
  How how = How::Whole;
  std::string body;
};

class FileServer {
 public:
  FileServer() {
    port_ = http_.bind_to_any_port("127.0.0.1");
    for (const char* name : {"runtime", "model"}) {
      http_.Get(
          std::string("/") + name + ".zip",
          [this, name](const httplib::Request&, httplib::Response& res) { answer(name, res); });
    }
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::yield();
  }
  ~FileServer() {
    release();
    http_.stop();
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void serve(const std::string& name, Serving s) {
    std::lock_guard lock(mutex_);
    files_[name] = std::move(s);
  }
  int requests(const std::string& name) {
    std::lock_guard lock(mutex_);
    return counts_[name];
  }
  // Lets a stalled or slow answer go on.
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }

 private:
  void answer(const std::string& name, httplib::Response& res) {
    Serving s;
    {
      std::lock_guard lock(mutex_);
      ++counts_[name];
      s = files_[name];
    }
    auto body = std::make_shared<std::string>(s.body);
    const std::size_t half = body->size() / 2;
    switch (s.how) {
      case Serving::How::Missing:
        res.status = 404;
        return;
      case Serving::How::Whole:
        res.set_content(*body, "application/zip");
        return;
      case Serving::How::Chunked:
        res.set_chunked_content_provider("application/zip", [body](std::size_t offset,
                                                                   httplib::DataSink& sink) {
          if (offset < body->size())
            sink.write(body->data() + offset, std::min<std::size_t>(4096, body->size() - offset));
          else
            sink.done();
          return true;
        });
        return;
      case Serving::How::Truncated:
        res.set_content_provider(
            body->size(), "application/zip",
            [body, half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset >= half) return false;  // hang up early
              sink.write(body->data(), half);
              return true;
            });
        return;
      case Serving::How::StallHalfway:
      case Serving::How::SlowThirds: {
        const int pieces = s.how == Serving::How::StallHalfway ? 2 : 3;
        const int start = released_snapshot();
        res.set_content_provider(
            body->size(), "application/zip",
            [this, body, pieces, start](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              const std::size_t piece = body->size() / pieces + 1;
              const int index = static_cast<int>(offset / piece);
              // Each piece after the first waits for the test to let it go.
              if (index > 0 && !wait_released(start + index)) return false;
              sink.write(body->data() + offset, std::min(piece, body->size() - offset));
              return true;
            });
        return;
      }
    }
  }
  int released_snapshot() {
    std::lock_guard lock(mutex_);
    return released_;
  }
  bool wait_released(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return released_ >= count; });
  }

  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int released_ = 0;
  std::map<std::string, Serving> files_;
  std::map<std::string, int> counts_;
};

class WakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_zip_ = testing::runtime_archive(testing::fake_runtime());
    model_zip_ = testing::make_zip({{"vosk-model-test/", "", std::nullopt, true},
                                    {"vosk-model-test/words.txt", "hey\nkelo\n"},
                                    {"vosk-model-test/conf/model.conf", "--rate=16000"}});
    server_.serve("runtime", {Serving::How::Whole, runtime_zip_});
    server_.serve("model", {Serving::How::Whole, model_zip_});
    state_ =
        std::make_shared<AppState>(app_, dir_ / "state.json", prefs::Prefs{}, std::nullopt, parts_);
    use_manifest(testing::manifest_for(runtime_zip_, model_zip_, server_.base()));
  }

  void use_manifest(assets::Manifest manifest) {
    wake::Options options;
    options.manifest = std::move(manifest);
    options.hand_over = [this](platform::App&, std::unique_ptr<kws::Kws> detector) {
      std::lock_guard lock(mutex_);
      handed_over_.push_back(std::move(detector));
    };
    service_ = std::make_shared<wake::WakeService>(std::move(options));
    service_->install(app_, *state_);
    parts_->wake = service_;  // the state holds the record: swap its member
  }

  AppState& state() { return *state_; }
  fs::path root() const { return dir_ / "vosk"; }

  // "stage pct" for each "voice-assets" event.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& e : app_.emitted("voice-assets"))
      out.push_back(e.payload["stage"].get<std::string>() + " " +
                    std::to_string(e.payload["pct"].get<int>()));
    return out;
  }
  void wait_for_progress(std::size_t n) {
    for (int i = 0; i < 2000 && app_.emitted("voice-assets").size() < n; ++i)
      std::this_thread::sleep_for(5ms);
    ASSERT_GE(app_.emitted("voice-assets").size(), n);
  }

  TempDir dir_;
  // Outlives the platform: tasks its runtime drains at the end may still use it.
  std::shared_ptr<AppState> state_;
  testing::FakePlatform app_{dir_.path()};
  FileServer server_;
  std::string runtime_zip_;
  std::string model_zip_;
  std::shared_ptr<wake::WakeService> service_;
  std::shared_ptr<Subsystems> parts_ = testing::FakeSubsystems{}.record();
  std::mutex mutex_;
  std::vector<std::unique_ptr<kws::Kws>> handed_over_;
};

TEST_F(WakeServiceTest, InstallsBothFilesWithProgressThenNeverAgain) {
  auto done = service_->prepare_voice(app_);
  ASSERT_TRUE(done) << done.error().sentence;

  auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().rfind("speech engine ", 0), 0u) << events.front();
  EXPECT_NE(std::find(events.begin(), events.end(), "speech engine 100"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "unpacking the speech engine 100"),
            events.end());
  EXPECT_EQ(events.back(), "unpacking the speech model 100");
  EXPECT_LE(events.size(), 2u * 102);

  EXPECT_EQ(read_file(root() / "runtime/libvosk.so"), read_file(testing::fake_runtime()));
  EXPECT_FALSE(fs::exists(root() / "runtime/vosk_api.h"));  // only the libraries are unpacked
  EXPECT_EQ(read_file(root() / "runtime-verified.zip"), runtime_zip_);
  EXPECT_EQ(read_file(root() / ".runtime.ok"), assets::sha256_hex(runtime_zip_));
  EXPECT_EQ(read_file(root() / ".model.ok"), assets::sha256_hex(model_zip_));
  EXPECT_EQ(read_file(root() / "model/conf/model.conf"), "--rate=16000");
  EXPECT_TRUE(service_->assets_ready(root()));

  const auto status = state().voice_status.get();
  EXPECT_FALSE(status.downloading);
  EXPECT_TRUE(status.assets_ready);
  EXPECT_FALSE(status.reason.has_value());
  // The status was published while downloading and again at the end.
  auto statuses = app_.emitted("voice-status");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_TRUE(statuses.front().payload["downloading"].get<bool>());
  EXPECT_FALSE(statuses.back().payload["downloading"].get<bool>());

  app_.clear_records();
  ASSERT_TRUE(service_->prepare_voice(app_));
  EXPECT_TRUE(app_.emitted("voice-assets").empty());
  EXPECT_EQ(server_.requests("runtime"), 1);
  EXPECT_EQ(server_.requests("model"), 1);
}

TEST_F(WakeServiceTest, AnAlteredLibraryBringsBackOnlyTheRuntime) {
  ASSERT_TRUE(service_->prepare_voice(app_));
  write_file(root() / "runtime/libvosk.so", "changed");
  write_file(root() / "model/mine.txt", "the model is not touched");
  ASSERT_TRUE(service_->prepare_voice(app_));
  EXPECT_EQ(server_.requests("runtime"), 2);
  EXPECT_EQ(server_.requests("model"), 1);
  EXPECT_EQ(read_file(root() / "runtime/libvosk.so"), read_file(testing::fake_runtime()));
  EXPECT_TRUE(fs::exists(root() / "model/mine.txt"));
  EXPECT_TRUE(
      assets::verify_runtime(root() / "runtime", testing::manifest_for(runtime_zip_, model_zip_)));
}

TEST_F(WakeServiceTest, WithoutALengthOnlyTheUnpackingStageIsShown) {
  server_.serve("runtime", {Serving::How::Chunked, runtime_zip_});
  server_.serve("model", {Serving::How::Chunked, model_zip_});
  ASSERT_TRUE(service_->prepare_voice(app_));
  EXPECT_EQ(progress(), (std::vector<std::string>{"unpacking the speech engine 100",
                                                  "unpacking the speech model 100"}));
}

TEST_F(WakeServiceTest, FailuresEndTheCommandWithTheirSentenceAndWriteNothing) {
  std::string off_by_one = assets::sha256_hex(runtime_zip_);
  off_by_one[10] = off_by_one[10] == 'a' ? 'b' : 'a';
  const std::string unsafe =
      testing::make_zip({{"top/libvosk.so", "lib"}, {"top/../../x.so", "x"}});
  struct Case {
    const char* what;
    Serving runtime;
    std::optional<std::string> digest;  // of the runtime in the manifest; none: the served file's
    std::string sentence;               // "" for a sentence that starts with `prefix`
    std::string prefix;
  };
  const Case cases[] = {
      {"not found",
       {Serving::How::Missing, ""},
       std::nullopt,
       "Couldn't download the speech engine: HTTP 404 Not Found",
       ""},
      {"digest one character off",
       {Serving::How::Whole, runtime_zip_},
       off_by_one,
       "The downloaded speech engine didn't pass its integrity check, so Kelo won't use it.",
       ""},
      {"body cut short",
       {Serving::How::Truncated, runtime_zip_},
       std::nullopt,
       "Download of the speech engine stopped: the connection broke off.",
       ""},
      {"unsafe entry",
       {Serving::How::Whole, unsafe},
       assets::sha256_hex(unsafe),
       "unsafe path in archive: top/../../x.so",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root());
    app_.clear_records();
    server_.serve("runtime", c.runtime);
    auto manifest = testing::manifest_for(runtime_zip_, model_zip_, server_.base());
    if (c.digest) manifest[0].sha256 = *c.digest;
    use_manifest(manifest);

    auto done = service_->prepare_voice(app_);
    ASSERT_FALSE(done);
    const std::string& sentence = done.error().sentence;
    if (c.sentence.empty())
      EXPECT_EQ(sentence.rfind(c.prefix, 0), 0u) << sentence;
    else
      EXPECT_EQ(sentence, c.sentence);
    // Nothing half-made is left, the model was not tried, and the status tells the user.
    EXPECT_FALSE(fs::exists(root() / "runtime"));
    EXPECT_FALSE(fs::exists(root() / ".runtime.ok"));
    EXPECT_FALSE(fs::exists(root() / "runtime-verified.zip"));
    EXPECT_FALSE(fs::exists(root() / "model"));
    for (const auto& left : fs::directory_iterator(root()))
      EXPECT_NE(left.path().filename().string().rfind(".download-", 0), 0u) << left.path();
    EXPECT_FALSE(state().voice_status.get().downloading);
    ASSERT_FALSE(app_.emitted("voice-status").empty());
    EXPECT_FALSE(app_.emitted("voice-status").back().payload["downloading"].get<bool>());
  }
  EXPECT_EQ(server_.requests("model"), 0);
}

TEST_F(WakeServiceTest, NoServerIsASendFailure) {
  auto manifest = testing::manifest_for(runtime_zip_, model_zip_, "http://127.0.0.1:1");
  use_manifest(manifest);
  auto done = service_->prepare_voice(app_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().sentence,
            "Couldn't download the speech engine: the server couldn't be reached.");
}

TEST_F(WakeServiceTest, AStalledBodyEndsTheDownloadAndASecondCommandWaitsForNothing) {
  FakeClock clock;
  app_.use_clock(clock);
  server_.serve("runtime", {Serving::How::StallHalfway, runtime_zip_});
  std::optional<Status> result;
  std::atomic<bool> ended{false};
  std::thread first([&] {
    result.emplace(service_->prepare_voice(app_));
    ended = true;
  });
  wait_for_progress(1);

  // A second download while one runs answers at once and fetches nothing.
  EXPECT_TRUE(service_->prepare_voice(app_));
  EXPECT_EQ(server_.requests("runtime"), 1);
  EXPECT_TRUE(state().voice_status.get().downloading);

  // The transfer may not have taken note of the first piece yet (it would count the stall
  // from the advanced time): time moves on until the stall is seen, well before the server
  // gives up on the test.
  EXPECT_TRUE(testing::eventually([&] {
    clock.advance(46s);
    return ended.load();
  }));
  first.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().sentence,
            "Download of the speech engine stalled. Check your connection and try again.");
  EXPECT_FALSE(state().voice_status.get().downloading);
}

TEST_F(WakeServiceTest, QuittingEndsADownloadAtOnce) {
  FakeClock clock;  // never advanced: only the stop can end the wait for the next piece
  app_.use_clock(clock);
  server_.serve("runtime", {Serving::How::StallHalfway, runtime_zip_});
  std::optional<Status> result;
  std::thread first([&] { result.emplace(service_->prepare_voice(app_)); });
  wait_for_progress(1);
  service_->shut_down();
  first.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_FALSE(fs::exists(root() / ".runtime.ok"));
  EXPECT_FALSE(state().voice_status.get().downloading);
}

TEST_F(WakeServiceTest, ASlowBodyThatKeepsComingGoesOn) {
  FakeClock clock;
  app_.use_clock(clock);
  server_.serve("runtime", {Serving::How::SlowThirds, runtime_zip_});
  std::optional<Status> result;
  std::thread first([&] { result.emplace(service_->prepare_voice(app_)); });
  for (std::size_t piece = 1; piece <= 2; ++piece) {
    wait_for_progress(piece);
    clock.advance(40s);  // within the limit each time, 80 s in all
    server_.release();
  }
  first.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().sentence;
}

TEST_F(WakeServiceTest, WithoutADataFolderNothingHappens) {
  testing::FakePlatform bare;
  auto done = service_->prepare_voice(bare);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().sentence, "No app data folder.");
  EXPECT_TRUE(bare.emitted().empty());
}

// ---- the loader ---------------------------------------------------------------------------------

class LoadWakeTest : public WakeServiceTest {
 protected:
  void SetUp() override {
    WakeServiceTest::SetUp();
    use_manifest(testing::install_voice_files(root(), testing::fake_runtime(), "hey\nkelo\nada\n"));
  }
  void set_mode(modes::VoiceMode mode) {
    state().update_prefs([&](prefs::Prefs& p) { p.voice_mode = mode; });
  }
  std::size_t handed_over() {
    std::lock_guard lock(mutex_);
    return handed_over_.size();
  }
};

TEST_F(LoadWakeTest, LoadsForWakeAndHandsFreeModesOnly) {
  service_->load_wake();
  EXPECT_EQ(handed_over(), 0u);  // push-to-talk needs no detector

  set_mode(modes::VoiceMode::Wake);
  state().update_prefs([](prefs::Prefs& p) { p.agent_name = "Ada"; });
  service_->load_wake();
  ASSERT_EQ(handed_over(), 1u);
  EXPECT_EQ(state().wake.get(), (LoadedWake{"Ada", "Hey Ada", std::nullopt}));
  const auto status = state().voice_status.get();
  EXPECT_TRUE(status.wake_ready);
  EXPECT_EQ(status.wake_phrase, "Hey Ada");
  EXPECT_FALSE(status.reason.has_value());
  EXPECT_FALSE(state().wake_loading.load());

  // Loaded for this name already: nothing to do. A new name loads again.
  service_->load_wake();
  EXPECT_EQ(handed_over(), 1u);
  set_mode(modes::VoiceMode::Handsfree);
  state().update_prefs([](prefs::Prefs& p) { p.agent_name = "Kelo"; });
  service_->load_wake();
  EXPECT_EQ(handed_over(), 2u);
  EXPECT_EQ(state().wake.get()->phrase_text, "Hey Kelo");
}

TEST_F(LoadWakeTest, ASecondLoadReturnsAtOnceWithoutPublishing) {
  set_mode(modes::VoiceMode::Wake);
  app_.clear_records();
  state().wake_loading.store(true);
  service_->load_wake();
  EXPECT_EQ(handed_over(), 0u);
  EXPECT_TRUE(app_.emitted("voice-status").empty());
  EXPECT_TRUE(state().wake_loading.load());
}

TEST_F(LoadWakeTest, ThreeFailuresFiveSecondsApartLeaveTheLastSentence) {
  FakeClock clock;
  app_.use_clock(clock);
  set_mode(modes::VoiceMode::Wake);
  fs::remove(root() / "model/words.txt");  // the model no longer loads
  struct Lines final : log::Sink {
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(log::Level, std::string_view, std::string_view message) override {
      std::lock_guard lock(mutex);
      if (message.starts_with("voice: wake word failed to load: ")) ++failures;
    }
    std::mutex mutex;
    int failures = 0;
  };
  auto lines = std::make_shared<Lines>();
  log::set_sink_for_testing(lines);
  auto failures = [&] {
    std::lock_guard lock(lines->mutex);
    return lines->failures;
  };
  // The first attempt runs here; each retry waits 5 s on this clock, on a timer.
  service_->load_wake();
  for (int failed = 1; failed < 3; ++failed) {
    ASSERT_EQ(failures(), failed);
    clock.wait_for_sleepers(1);
    clock.advance(5s - 1ms);
    EXPECT_EQ(failures(), failed) << "tried again too soon";
    clock.advance(1ms);
    ASSERT_TRUE(testing::eventually([&] { return failures() == failed + 1; }));
  }
  ASSERT_TRUE(testing::eventually([&] { return !state().wake_loading.load(); }));
  app_.runtime().drain();
  log::set_sink_for_testing(nullptr);
  EXPECT_EQ(lines->failures, 3);
  EXPECT_EQ(handed_over(), 0u);
  EXPECT_FALSE(state().wake_loading.load());
  const auto status = state().voice_status.get();
  EXPECT_FALSE(status.wake_ready);
  EXPECT_EQ(status.reason,
            std::optional<std::string>(
                "The speech model didn't load — try downloading the voice files again."));
}

TEST_F(LoadWakeTest, QuittingEndsTheRetryWait) {
  FakeClock clock;  // never advanced: only the stop can end the wait
  app_.use_clock(clock);
  set_mode(modes::VoiceMode::Wake);
  fs::remove(root() / "model/words.txt");
  std::thread loader([&] { service_->load_wake(); });
  clock.wait_for_sleepers(1);
  service_->shut_down();
  loader.join();
  EXPECT_FALSE(state().wake_loading.load());
}

}  // namespace
}  // namespace kelo
