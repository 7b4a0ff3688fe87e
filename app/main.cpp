// The executable's entry: everything happens in kelo::run().
#include "shell/run.h"

int main(int argc, char** argv) { return kelo::run(argc, argv); }
