// The grid runner with the smoke routine, whatever routine gxgrove-rank runs.
#include "runner/rank.h"
#include "runner/smoke.h"

int main(int argc, char** argv) { return runner::run_rank(argc, argv, runner::smoke_routine); }
