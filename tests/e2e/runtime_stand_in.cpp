// The runtime library stand-in of the end-to-end tests (see CMakeLists.txt).
int runtime_stand_in() {
    return 0;
}
