// The tavro tool, run as a process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exitCode;
  std::string output;  // standard output and error
};

Outcome runTool(const std::string& args) {
  const std::string command = std::string(TAVRO_CLI_PATH) + " " + args + " 2>&1";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class TavroTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavro-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  fs::path dir_;
};

TEST_F(TavroTool, EnhanceRefusesBadInput) {
  write("garbage.pgm", "not an image at all");
  write("cut.pgm", std::string("P5\n64 64\n255\n") + std::string(100, '\x80'));
  write("small.pgm", std::string("P5\n3 3\n255\n") + std::string(9, '\x80'));
  write("deep.pgm", std::string("P5\n8 8\n65535\n") + std::string(128, '\x80'));
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {{"missing.pgm", "cannot open"},
                        {"garbage.pgm", "not a binary PGM"},
                        {"cut.pgm", "ends before"},
                        {"small.pgm", "too small or too large"},
                        {"deep.pgm", "8-bit"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome o = runTool("enhance " + (dir_ / c.file).string());
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_NE(o.output.find(c.message), std::string::npos) << o.output;
  }
  EXPECT_EQ(runTool("enhance").exitCode, 2);
  EXPECT_EQ(runTool("frobnicate").exitCode, 2);
}

TEST_F(TavroTool, EnhanceWritesEveryDumpTheSameEachRun) {
  const fs::path print = fs::path(TAVRO_SHARED_DIR) / "data" / "fvc2002-db1b" / "pgm" / "101_1.pgm";
  if (!fs::exists(print)) GTEST_SKIP() << "no shared prints";
  for (const char* run : {"a", "b"}) {
    const Outcome o = runTool("enhance " + print.string() + " --dump-stages " + (dir_ / run).string());
    ASSERT_EQ(o.exitCode, 0) << o.output;
    EXPECT_NE(o.output.find("result 0"), std::string::npos);
  }
  int dumps = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "a")) {
    ++dumps;
    auto bytes = [](const fs::path& p) {
      std::ifstream in(p, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(bytes(entry.path()), bytes(dir_ / "b" / entry.path().filename())) << entry.path();
  }
  EXPECT_EQ(dumps, 24);
}

TEST_F(TavroTool, DemoRunsOnTheSamplePrints) {
  const Outcome o = runTool("demo -o " + (dir_ / "records").string());
  ASSERT_EQ(o.exitCode, 0) << o.output;
  EXPECT_NE(o.output.find("101_1 vs 101_2 (same finger): score 99180, match"), std::string::npos) << o.output;
  EXPECT_NE(o.output.find("101_1 vs 102_1 (different fingers): score 40, no match"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "records" / "102_1.iso"));
  EXPECT_EQ(runTool("demo --examples " + (dir_ / "nowhere").string()).exitCode, 1);
}

TEST_F(TavroTool, DetectWritesDumpsToTwentyFour) {
  const fs::path print = fs::path(TAVRO_SHARED_DIR) / "data" / "fvc2004-db1b" / "pgm" / "102_1.pgm";
  if (!fs::exists(print)) GTEST_SKIP() << "no shared prints";
  const Outcome o = runTool("detect " + print.string() + " --dump-stages " + (dir_ / "d").string());
  ASSERT_EQ(o.exitCode, 0) << o.output;
  EXPECT_NE(o.output.find("detection result 0, 18 minutiae"), std::string::npos) << o.output;
  int dumps = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "d")) dumps += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(dumps, 37);
}

}  // namespace
