/* An overflow of a dynamically-sized local buffer, built as the programs
 * are (the stack protector among their flags):
 *   stack_overflow BYTES
 * copies BYTES more than its 16-byte buffer holds into it, and says
 * "unseen" where nothing caught it. 16 bytes more reach what lies beyond
 * the buffer's own rounding: the stack protector must catch them before the
 * function returns, as a compiler with the fix of CVE-2023-4039 places its
 * guard (Debian 12's cross GCC for arm64 let them overwrite the saved
 * return address instead). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((noinline)) static void copy(size_t size, const char* from, size_t length) {
  char buffer[size];
  memcpy(buffer, from, length);
  __asm__ volatile("" : : "r"(buffer) : "memory");
}

int main(int argc, char** argv) {
  size_t beyond = argc > 1 ? strtoul(argv[1], NULL, 10) : 16;
  char from[1024];
  memset(from, 'x', sizeof from);
  /* Read at run time: a size that the compiler knows makes no VLA. */
  volatile size_t size = 16;
  if (size + beyond > sizeof from) return 2;
  copy(size, from, size + beyond);
  puts("unseen");
  return 0;
}
