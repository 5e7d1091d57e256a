/*
 * Entry point: runs lib::run on the arguments and returns its status.
 */
#include "lib/lib.h"

int main(int argc, char** argv) { return lib::run(argc, argv); }
