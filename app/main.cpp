// The executable's entry: everything happens in kelo::run().
#include <cstdio>

#if KELO_HAVE_SHELL
#include "shell/run.h"
int main(int argc, char** argv) { return kelo::run(argc, argv); }
#else
int main() {
  std::puts("Kelo 0.2.41: the desktop shell is not in this build yet; nothing to show.");
  return 0;
}
#endif
