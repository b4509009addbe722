/* Loaded with LD_PRELOAD into the program by the quit-loop test: when the process
 * exits (after main has returned and the program's own static objects are gone), it
 * says so on standard error and holds the process for VOXHAVEN_EXIT_HOLD_MS
 * milliseconds, as a slow or loaded machine would. Any thread of the program still
 * running then runs against freed objects, which the sanitizers and the crash hook
 * make visible. Child processes that inherit the preload say so too, with their pid. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

__attribute__((destructor)) static void hold_the_exit(void) {
  const char* value = getenv("VOXHAVEN_EXIT_HOLD_MS");
  long ms = value ? atol(value) : 0;
  fprintf(stderr, "exit-hold: main has returned (pid %ld)\n", (long)getpid());
  fflush(stderr);
  if (ms <= 0) return;
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0) {
  }
}
