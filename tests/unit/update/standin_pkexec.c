/* A stand-in for pkexec, for the tests of the privileged install. A test that runs as root makes a
 * copy of it set-user-id root; started by another account, it runs its program as root the way
 * pkexec does (argv[1] must be an absolute path, standard input passed on, an environment of its
 * own), after doing what PELMORA_STANDIN_PKEXEC says:
 *   "grant" (or unset)  run the program as root
 *   "dismiss"           exit 126, as when the person closes the prompt
 *   "refuse"            exit 127 with pkexec's words, as when the rights are not given
 *   "tamper"            run the program with one byte of its input changed, 200 bytes after the
 *                       first line, as a process of the person's could do to what it hands over
 * Each call's arguments are appended to the file PELMORA_STANDIN_LOG, one a line, then "--"; with
 * PELMORA_STANDIN_DURING set, that shell command runs first, while "the prompt is open".
 * PELMORA_TEST_KILL_AT is passed on to the program. */

#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static int run_tampered(char** argv, char** env) {
  int fds[2];
  if (pipe(fds) != 0) return 127;
  pid_t child = fork();
  if (child < 0) return 127;
  if (child == 0) {
    dup2(fds[0], 0);
    close(fds[0]);
    close(fds[1]);
    execve(argv[0], argv, env);
    _exit(127);
  }
  close(fds[0]);
  char buffer[65536];
  long at = 0, line_end = -1;
  for (;;) {
    ssize_t n = read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (line_end < 0 && buffer[i] == '\n') line_end = at + i;
      if (line_end >= 0 && at + i == line_end + 200) buffer[i] ^= 0x01;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(fds[1], buffer + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    at += n;
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char** argv) {
  const char* mode = getenv("PELMORA_STANDIN_PKEXEC");
  const char* log = getenv("PELMORA_STANDIN_LOG");
  const char* during = getenv("PELMORA_STANDIN_DURING");
  const char* kill_at = getenv("PELMORA_TEST_KILL_AT");
  if (mode == NULL) mode = "grant";
  if (log != NULL) {
    FILE* out = fopen(log, "a");
    if (out != NULL) {
      for (int i = 1; i < argc; ++i)
        fprintf(out, "%s\n", argv[i]);
      fprintf(out, "--\n");
      fclose(out);
    }
  }
  if (argc < 2 || argv[1][0] != '/') {
    fprintf(stderr, "standin pkexec: the program must be given by its absolute path\n");
    return 127;
  }
  if (during != NULL && system(during) != 0) fprintf(stderr, "standin pkexec: the hook failed\n");
  if (strcmp(mode, "dismiss") == 0) return 126;
  if (strcmp(mode, "refuse") == 0) {
    fprintf(stderr, "Error executing command as another user: Not authorized\n");
    return 127;
  }
  if (setgid(0) != 0 || setuid(0) != 0) {
    fprintf(stderr, "standin pkexec: cannot become root\n");
    return 127;
  }
  static char kill_env[256];
  char* env[3] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", NULL, NULL};
  if (kill_at != NULL) {
    snprintf(kill_env, sizeof kill_env, "PELMORA_TEST_KILL_AT=%s", kill_at);
    env[1] = kill_env;
  }
  if (strcmp(mode, "tamper") == 0) return run_tampered(argv + 1, env);
  execve(argv[1], argv + 1, env);
  fprintf(stderr, "standin pkexec: %s: %s\n", argv[1], strerror(errno));
  return 127;
}
