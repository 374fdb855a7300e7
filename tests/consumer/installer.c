/* A vendor's installer in C: says who it is and what it was given. */
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
    printf("c installer, uid %d\n", (int)getuid());
    for (int i = 0; i < argc; ++i) printf("argv[%d]: [%s]\n", i, argv[i]);
    return 0;
}
