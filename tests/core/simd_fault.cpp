// A variant file that breaks the rule simd_variants_keep_to_their_files
// checks: an inline function compiled out of line is a weak symbol.
inline __attribute__((noinline)) int scaled(int x) { return 3 * x; }

int simd_fault_entry(int x) { return scaled(x); }
