#include "app/cli.h"

int main(int argc, char** argv) { return mirelund::run_main(argc, argv); }
