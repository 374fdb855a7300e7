// The installer of the benchmarks' packaged runners: it exits at once, so that timing root mode
// measures the runner and not the program it starts. bench/compare pads copies of it to the
// payload sizes it needs; the bytes after the ELF image are never loaded.
int main() {
    return 0;
}
