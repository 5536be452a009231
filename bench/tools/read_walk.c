// The reading limit of the benchmark: reads every file of a list with N threads and
// throws the bytes away. Whatever an archiver does, it cannot be faster than reading
// its input once.
//
// Usage: read_walk THREADS LIST   (LIST: file paths separated by NUL bytes)
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kBufferBytes = 4 << 20 };

static char** paths;
static size_t pathCount;
static atomic_size_t nextPath;
static atomic_ullong totalBytes;
static atomic_int failures;

static void* ReadFiles(void* unused) {
  (void)unused;
  char* buffer = malloc(kBufferBytes);
  if (buffer == NULL) {
    atomic_fetch_add(&failures, 1);
    return NULL;
  }
  unsigned long long bytes = 0;
  for (;;) {
    const size_t index = atomic_fetch_add(&nextPath, 1);
    if (index >= pathCount) break;
    const int fd = open(paths[index], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      atomic_fetch_add(&failures, 1);
      continue;
    }
    ssize_t count;
    while ((count = read(fd, buffer, kBufferBytes)) > 0) bytes += (unsigned long long)count;
    if (count < 0) atomic_fetch_add(&failures, 1);
    close(fd);
  }
  free(buffer);
  atomic_fetch_add(&totalBytes, bytes);
  return NULL;
}

static char* ReadList(const char* listPath, size_t* size) {
  FILE* list = fopen(listPath, "rb");
  if (list == NULL) return NULL;
  size_t capacity = 1 << 20;
  char* text = malloc(capacity + 1);
  *size = 0;
  size_t got;
  while (text != NULL && (got = fread(text + *size, 1, capacity - *size, list)) > 0) {
    *size += got;
    if (*size == capacity) {
      capacity *= 2;
      char* grown = realloc(text, capacity + 1);
      if (grown == NULL) free(text);
      text = grown;
    }
  }
  fclose(list);
  if (text != NULL) text[*size] = 0;
  return text;
}

int main(int argc, char** argv) {
  if (argc != 3 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: read_walk THREADS LIST\n");
    return 2;
  }
  const int threadCount = atoi(argv[1]);
  size_t size = 0;
  char* text = ReadList(argv[2], &size);
  if (text == NULL) {
    perror(argv[2]);
    return 1;
  }
  for (size_t i = 0; i < size; ++i) pathCount += text[i] == 0 || i + 1 == size;
  paths = malloc((pathCount + 1) * sizeof(char*));
  pthread_t* threads = malloc((size_t)threadCount * sizeof(pthread_t));
  if (paths == NULL || threads == NULL) return 1;
  pathCount = 0;
  for (size_t start = 0; start < size;) {
    paths[pathCount++] = text + start;
    start += strlen(text + start) + 1;
  }
  for (int i = 0; i < threadCount; ++i) pthread_create(&threads[i], NULL, ReadFiles, NULL);
  for (int i = 0; i < threadCount; ++i) pthread_join(threads[i], NULL);
  printf("%zu files, %llu bytes\n", pathCount, (unsigned long long)atomic_load(&totalBytes));
  return atomic_load(&failures) == 0 ? 0 : 1;
}
