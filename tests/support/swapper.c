// Swaps two entries of a folder, over and over, as fast as it can: the other
// side of a check-then-use race. Run as another user; ends on a signal.
//   test-swapper A B
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: test-swapper A B\n");
    return 2;
  }
  for (;;) renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE);
}
