/*
 * Prints a greeting with HELLO_VERSION, which must be a string literal.
 */
#include <stdio.h>

#include "version.h"

int main(void) {
  printf("Hello, world! (hello " HELLO_VERSION ")\n");
  return 0;
}
