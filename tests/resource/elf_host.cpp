// The executable that the payload tests attach archives to; it never runs.
int main() {
    return 0;
}
