// vopen's Qt part, which the front starts (vopen.h tells what it does).
//
// Exit status: 1 when the URL was opened (or is empty), 0 otherwise.

#include "opener/vopen.h"

int main(int argc, char** argv) { return vopen::runVopen(argc, argv); }
