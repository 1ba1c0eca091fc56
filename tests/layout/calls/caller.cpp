// The caller of the planted calls: needs what the callee defines.
int layout_planted_callee(int x);

int layout_planted_caller(int x) { return layout_planted_callee(x) + 1; }
