/*
 * A full or read-only disk without a mount: preloaded (LD_PRELOAD), it makes
 * write() fail and rename() fail for files whose path contains a given text.
 *   KV6420_FAULT_WRITE=ENOSPC:TEXT   write() to such a file fails with ENOSPC
 *   KV6420_FAULT_RENAME=EROFS:TEXT   rename() to or from such a path fails with EROFS
 * Error names: ENOSPC, EROFS, EIO, EACCES. Unset: everything passes through.
 * The variables are read on every call, so a test may set them as it goes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int ErrorNamed(const char* name, size_t n) {
  static const struct {
    const char* name;
    int code;
  } kNames[] = {{"ENOSPC", ENOSPC}, {"EROFS", EROFS}, {"EIO", EIO}, {"EACCES", EACCES}};
  for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i)
    if (strlen(kNames[i].name) == n && strncmp(kNames[i].name, name, n) == 0) return kNames[i].code;
  return EIO;
}

/* The error to fail with when `path` matches the variable's text; 0 otherwise. */
static int Fault(const char* variable, const char* path) {
  const char* rule = getenv(variable);
  if (rule == NULL || path == NULL) return 0;
  const char* colon = strchr(rule, ':');
  if (colon == NULL || strstr(path, colon + 1) == NULL) return 0;
  return ErrorNamed(rule, (size_t)(colon - rule));
}

ssize_t write(int fd, const void* buffer, size_t count) {
  static ssize_t (*real)(int, const void*, size_t);
  if (real == NULL) real = (ssize_t (*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  if (getenv("KV6420_FAULT_WRITE") != NULL) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      const int error = Fault("KV6420_FAULT_WRITE", path);
      if (error != 0) {
        errno = error;
        return -1;
      }
    }
  }
  return real(fd, buffer, count);
}

static int RenameFault(const char* from, const char* to) {
  int error = Fault("KV6420_FAULT_RENAME", from);
  return error != 0 ? error : Fault("KV6420_FAULT_RENAME", to);
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  const int error = RenameFault(from, to);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  if (real == NULL) real = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  const int error = RenameFault(from, to);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  static int (*real)(int, const char*, int, const char*, unsigned int);
  if (real == NULL) real = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  const int error = RenameFault(from, to);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "link");
  const int error = RenameFault(from, to);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return real(from, to);
}
