// The callee of the planted calls: defines what the caller needs.
int layout_planted_callee(int x) { return 2 * x + 1; }
