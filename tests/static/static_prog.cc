// A statically linked program: vornex-run must refuse it, because the
// dynamic loader never loads a preloaded library into it.

int main() { return 0; }
