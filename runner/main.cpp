// gxgrove-rank: one process of a grid (see runner/rank.h).
#include "runner/rank.h"
#include "runner/smoke.h"

int main(int argc, char** argv) { return runner::run_rank(argc, argv, runner::smoke_routine); }
