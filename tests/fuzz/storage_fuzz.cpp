// Stored slot and project files as they may lie on a device: any bytes.
// A read must never report more than the file holds, and what it reads is
// the file's own prefix.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/storage.h"

namespace {

// The stored files live in a directory of their own; libFuzzer's corpus paths
// are relative to the directory it was started in.
int g_home = -1;
int g_work = -1;

bool put(const char* name, const uint8_t* data, size_t size) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, data, size) == static_cast<ssize_t>(size);
  return ::close(fd) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char dir[] = "/tmp/tarvend_storage_fuzz_XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  g_home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_work = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_home < 0 || g_work < 0) std::abort();
  storage_mutex_init();
  return 0;
}

static int one_input(const uint8_t* data, size_t size) {
  if (!put("fl1014.bin", data, size) || !put("project.bin", data, size)) return 0;

  uint32_t image_size = 0;
  if (file_read_data(3, &image_size, nullptr) == 0) {
    if (image_size > size) std::abort();
    std::unique_ptr<uint8_t[]> buf(new uint8_t[image_size]);
    uint32_t again = image_size;  // the room the buffer offers
    if (file_read_data(3, &again, buf.get()) != 0 || again != image_size) std::abort();
    if (std::memcmp(buf.get(), data, image_size) != 0) std::abort();
  }

  uint32_t file_size = 0;
  std::unique_ptr<uint8_t[]> image = project_file_read("project.bin", &file_size);
  if (image) {
    if (file_size != image_size || std::memcmp(image.get(), data, file_size) != 0) std::abort();
  } else if (image_size != 0) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (::fchdir(g_work) != 0) std::abort();
  one_input(data, size);
  if (::fchdir(g_home) != 0) std::abort();
  return 0;
}
