// main.cpp - the program's entry; everything else lives in the library so
// that the tests can link it.
#include "run.h"

int main(int argc, char **argv)
{
    return run_program(argc, argv);
}
