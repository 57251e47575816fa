// A program linked statically, so that running it opens no other file: when
// it runs from a file on no watched mount, nothing the kernel tells names it.
//
//   qm-static-sleeper [SECONDS]
#include <cstdlib>
#include <unistd.h>

int main(int argc, char **argv) {
  ::sleep(argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 600);
  return 0;
}
