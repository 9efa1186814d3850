// tarvend-mkproject: writes a project image and the stored files from a JSON
// description (see tools/description.h).

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/description.h"

namespace {

// Returns the exit status for a bad command line, 2, which keeps it distinct from the 1 main gives
// when the run fails.
int usage() {
  std::fprintf(stderr,
               "usage: tarvend-mkproject [-o IMAGE] [-d DIR] DESCRIPTION.json\n"
               "  -o IMAGE  write the image there (in place of the description's \"image\")\n"
               "  -d DIR    write the stored files fl1012.bin, fl1014.bin, fl1017.bin there\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string image_path, stored_dir, json_path;
  for (int i = 1; i < argc; ++i) {
    // An option given last, without its value, fails the i + 1 test and falls through to the usage
    // branch. A repeated option keeps its last value.
    if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      image_path = argv[++i];
    } else if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
      stored_dir = argv[++i];
    } else if (argv[i][0] == '-' || !json_path.empty()) {
      return usage();
    } else {
      json_path = argv[i];
    }
  }
  // Paths left empty here tell mk_description_run to keep the description's own.
  if (json_path.empty()) return usage();
  std::string error;
  if (!mk_description_run(json_path, image_path, stored_dir, &error)) {
    std::fprintf(stderr, "tarvend-mkproject: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
