/*
 * Runs the tarvend-mkproject program as a child process on JSON descriptions and checks its exit
 * status and the files it leaves behind. Each test writes d.json into a temporary directory of its
 * own, runs the tool on it, then reads the output back as raw bytes. The image is taken apart with
 * the project image functions, so the tool's output is checked against the code that parses it.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/project_image.h"
#include "support/process.h"
#include "tools/composer.h"

namespace {

// Runs tarvend-mkproject with the arguments; answers its exit status, or -1
// when it had to be killed after the time limit.
int run_mkproject(const std::vector<std::string>& args) {
  // Without TARVEND_BIN_DIR the tool is looked for in the current directory.
  const char* bin_dir = std::getenv("TARVEND_BIN_DIR");
  std::string bin = std::string(bin_dir ? bin_dir : ".") + "/tarvend-mkproject";
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = support::spawn(argv, support::SpawnIo{.out = 1, .err = 2});
  if (pid < 0) return -1;
  const int status = support::finish_pid(pid, 5000);
  // A failed spawn and a death by signal both end as -1, which no exit status can equal, since
  // those are 0 to 255.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

// A file that can't be opened reads as empty, not as an error.
MkBytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return MkBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class MkProjectCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/tarvend_mkcli_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const char* f : {"/d.json", "/p.bin", "/o.bin", "/fl1012.bin", "/fl1014.bin", "/fl1017.bin"})
      std::remove((dir_ + f).c_str());
    // Removes the directory only once it is empty, so a test that creates another file must add
    // its name to the list above.
    std::remove(dir_.c_str());
  }
  void write_json(const std::string& text) {
    std::ofstream out(dir_ + "/d.json");
    out << text;
  }
  std::string dir_;
};

TEST_F(MkProjectCli, WritesImageAndStoredFiles) {
  write_json(R"({
    "image": ")" + dir_ + R"(/p.bin",
    "info": {"target": {"id": 65538, "name": "KESTRELBASE"}},
    "stream": [
      {"tags": [{"type": 111, "id": 1, "period": 100, "settings": [{"u8": 0}]},
                {"type": 5, "id": 2, "settings": [{"text": "sum"}]}]},
      {"links": [{"id": 1, "src": 1, "out": 1, "dst": 2, "in": 1}]},
      {"constants": [{"id": 1, "tag": 2, "number": 2, "type": "float", "value": 1.25}]}
    ],
    "stored": {"dir": ")" + dir_ + R"(", "state": 1, "slots": [1014, 1017]}
  })");
  ASSERT_EQ(run_mkproject({dir_ + "/d.json"}), 0);

  MkBytes image = read_file(dir_ + "/p.bin");
  ProjectParts parts{};
  ASSERT_EQ(project_image_split(image, &parts), 0);
  ProjectTarget target = project_target_read(parts.info);
  ASSERT_TRUE(target.present);
  EXPECT_TRUE(project_target_matches(target, "KESTRELBASE", 65538));
  ByteCursor c = byte_cursor_make(parts.stream);
  std::vector<uint8_t> codes;
  // Collects the section codes in stream order; a malformed record ends the test here.
  while (!byte_cursor_at_end(c)) {
    ImageRecord rec{};
    ASSERT_TRUE(image_record_next(c, &rec));
    codes.push_back(rec.code);
  }
  EXPECT_EQ(codes, (std::vector<uint8_t>{kSectionTagList, kSectionLinkList, kSectionParamList}));

  EXPECT_EQ(read_file(dir_ + "/fl1012.bin"), mk_flash_state(1));
  // Both listed slots must hold the same bytes as the image file.
  EXPECT_EQ(read_file(dir_ + "/fl1014.bin"), image);
  EXPECT_EQ(read_file(dir_ + "/fl1017.bin"), image);
}

TEST_F(MkProjectCli, OptionsOverrideAndErrorsFail) {
  write_json(R"({"image": "/nonexistent/dir/p.bin", "stream": [{"code": 66, "bytes": [1]}]})");
  // The image's directory doesn't exist, so writing fails with 1; the same description succeeds
  // once -o names a writable path.
  EXPECT_EQ(run_mkproject({dir_ + "/d.json"}), 1);
  EXPECT_EQ(run_mkproject({"-o", dir_ + "/o.bin", dir_ + "/d.json"}), 0);
  MkBytes image = read_file(dir_ + "/o.bin");
  EXPECT_EQ(project_image_check(image), 0);

  // Wrong usage, such as no arguments or an unknown option, gives 2, while an unreadable or
  // invalid description gives 1.
  EXPECT_EQ(run_mkproject({}), 2);
  EXPECT_EQ(run_mkproject({"-x", dir_ + "/d.json"}), 2);
  EXPECT_EQ(run_mkproject({dir_ + "/missing.json"}), 1);
  write_json(R"({"stream": [{"tags": [{"type": 5}]}], "image": "x"})");
  EXPECT_EQ(run_mkproject({dir_ + "/d.json"}), 1);
}

}  // namespace
