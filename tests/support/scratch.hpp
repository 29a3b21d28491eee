#pragma once
// A folder of its own for each test and small helpers to fill and read it; a scoped file-size
// limit to make writes fail. Header-only, so every test binary can include it as it is.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestov::testing {

// An empty folder for the running test; the path is canonical. Named after the test, because
// CTest runs tests side by side, and after the process, because other checkouts may run the
// same suite in the same temporary folder at once. What a crashed earlier run left is removed.
inline std::filesystem::path test_folder() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto folder = std::filesystem::path(::testing::TempDir()) /
                      fmt::format("{}.{}.{}", test->test_suite_name(), test->name(), ::getpid());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return std::filesystem::canonical(folder);
}

// A test's own folder for a test without a fixture, removed when the test ends.
struct OwnFolder {
  std::filesystem::path path = test_folder();
  OwnFolder() = default;
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;
  ~OwnFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// A test folder per test, always removed. `folder_` is the test's folder; `root_` is where
// `write` puts relative paths: the folder itself unless a fixture points it below.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = root_ = test_folder(); }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Writes `text` to `file`, making the folders on the way; returns the path written.
  static std::filesystem::path write_file(const std::filesystem::path& file,
                                          std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  // The same for `relative` under `root_`; an absolute path stays as it is.
  std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) {
    return write_file(root_ / relative, text);
  }
  // The whole file; empty when it cannot be read.
  static std::string content(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every name in the folder in byte order, so a leftover temporary file shows up.
  static std::vector<std::string> names(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path folder_;
  std::filesystem::path root_;
};

// A collection folder as `root_`, with a folder "outside" beside it in `folder_`, for paths
// and links that must not lead out of the collection.
class CollectionScratch : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    root_ = folder_ / "collection";
    std::filesystem::create_directories(root_);
    std::filesystem::create_directories(folder_ / "outside");
  }
};

// Lowers the file-size limit for one scope: writes past it fail with EFBIG, as on a full disk,
// even for root, who ignores permission bits. SIGXFSZ is ignored meanwhile so the write fails
// instead of killing the test.
class SizeLimit {
 public:
  explicit SizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) ADD_FAILURE() << "getrlimit failed";
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ADD_FAILURE() << "setrlimit failed";
  }
  ~SizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  SizeLimit(const SizeLimit&) = delete;
  SizeLimit& operator=(const SizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace kestov::testing
