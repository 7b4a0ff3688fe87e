#include "audio_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace kelo::testing {

int run_program(const std::vector<std::string>& argv, std::string* out,
                const std::optional<std::filesystem::path>& home) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (home && std::strncmp(*e, "HOME=", 5) == 0) continue;
    env_text.emplace_back(*e);
  }
  if (home) env_text.push_back("HOME=" + home->string());
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out != nullptr) {
    if (pipe(pipe_fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) {
    close(pipe_fds[1]);
    if (rc == 0) {
      char buf[4096];
      ssize_t n;
      while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0)
        out->append(buf, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string all(path);
  for (std::size_t start = 0; start <= all.size();) {
    auto end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::filesystem::path candidate = std::filesystem::path(all.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

namespace {
void must(int rc, const std::string& what) {
  if (rc != 0) throw std::runtime_error(what + " failed");
}
}  // namespace

std::filesystem::path speak(const std::filesystem::path& dir, const std::string& name,
                            const std::string& text) {
  auto out = dir / (name + ".wav");
  must(run_program({"espeak-ng", "-w", out.string(), text}, nullptr, dir), "espeak-ng");
  return out;
}

void sox(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"sox"};
  argv.insert(argv.end(), args.begin(), args.end());
  must(run_program(argv, nullptr, dir), "sox");
}

std::filesystem::path to_mp3(const std::filesystem::path& dir, const std::filesystem::path& wav) {
  auto out = wav;
  out.replace_extension(".mp3");
  must(run_program({"lame", "--quiet", wav.string(), out.string()}, nullptr, dir), "lame");
  return out;
}

std::vector<float> read_f32(const std::filesystem::path& dir, const std::filesystem::path& in,
                            int rate, int channels) {
  auto raw = dir / (in.stem().string() + "-" + std::to_string(rate) + "-" +
                    std::to_string(channels) + ".f32");
  must(run_program({"sox", in.string(), "-t", "raw", "-e", "floating-point", "-b", "32", "-r",
                    std::to_string(rate), "-c", std::to_string(channels), raw.string()},
                   nullptr, dir),
       "sox");
  auto bytes = read_bytes(raw);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kelo::testing
